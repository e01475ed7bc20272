/*
 * Measures each account's storage and removes accounts. Measure lists user ids, adds note counts
 * per user from the database, then walks each user's file tree for file counts and byte sizes.
 * Remove deletes the rows through the repository before clearing each configured backend's folder
 * for the id.
 */
#include "internal/user/account_data.h"

#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/common/log.h"

namespace orventa::user {

namespace json = boost::json;

json::value ToJSON(const Usage& u) {
  json::object o;
  o["user_id"] = u.UserID;
  o["bytes"] = u.Bytes;
  o["files"] = u.Files;
  o["notes"] = u.Notes;
  return o;
}

json::value ToJSON(const std::vector<Usage>& usage) {
  json::array a;
  a.reserve(usage.size());
  for (const auto& u : usage) a.push_back(ToJSON(u));
  return a;
}

Result<std::vector<Usage>> AccountData::Measure(const orventa::Context& ctx) {
  std::vector<Usage> out;
  // index maps a user id to its slot in out, so note counts for ids with no user row are dropped.
  std::map<std::int64_t, std::size_t> index;
  auto st = db_.Query("SELECT id FROM users ORDER BY id", {}, [&](const meta::Row& row) {
    index[row.Int64(0)] = out.size();
    out.push_back(Usage{.UserID = row.Int64(0)});
    return true;
  });
  if (!st) return std::unexpected(st.error());
  st = db_.Query("SELECT user_id, COUNT(*) FROM notes WHERE deleted_at IS NULL GROUP BY user_id", {},
                 [&](const meta::Row& row) {
                   if (auto it = index.find(row.Int64(0)); it != index.end()) out[it->second].Notes = row.Int64(1);
                   return true;
                 });
  if (!st) return std::unexpected(st.error());
  for (Usage& u : out) {
    storage::Tree tree = files_.ListRecursive(ctx, u.UserID);
    // One failed or cancelled walk fails the whole measurement; no partial usage is returned.
    if (!tree.Err) return std::unexpected(tree.Err.error());
    for (const auto& e : tree.Entries) {
      if (e.Info.IsDir) continue;
      u.Bytes += e.Info.Size;
      ++u.Files;
    }
  }
  return out;
}

Status AccountData::Remove(const orventa::Context& ctx, std::int64_t id) {
  if (auto st = users_.Delete(id); !st) return st;
  // The id is never given out again (AUTOINCREMENT), so a folder left
  // behind by a failure here can never show up in another account.
  Status first = Ok();
  for (storage::StorageBackend* tree : trees_) {
    if (auto st = tree->Delete(ctx, id, ""); !st) {
      log::Printf("failed to remove a folder of deleted user {}: {}", id, st.error());
      // Only the first failure sets the result; later ones are logged and the loop goes on.
      if (first) first = Fail(ErrFoldersLeft);
    }
  }
  return first;
}

}  // namespace orventa::user
