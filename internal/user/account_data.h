// What an account keeps besides its rows: the trees of folders named after
// the account id below the file, note and thumbnail roots. AccountData
// measures an account's storage and removes an account with everything it
// holds.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/context.h"
#include "internal/storage/storage.h"
#include "internal/user/repository.h"

namespace orventa::user {

// The account's rows are gone but a folder of it could not be removed.
inline const Error ErrFoldersLeft("failed to remove the account's folders");

// The storage one account uses.
struct Usage {
  std::int64_t UserID = 0;
  std::int64_t Bytes = 0;  // sizes of the files in the account's file tree
  std::int64_t Files = 0;  // files in that tree (folders not counted)
  std::int64_t Notes = 0;  // notes that are not deleted
};

// user_id, bytes, files, notes.
boost::json::value ToJSON(const Usage& u);
boost::json::value ToJSON(const std::vector<Usage>& usage);

class AccountData {
 public:
  // files: the users' file trees, which Usage measures. trees: every
  // backend whose per-user folder belongs to the account (the file trees
  // among them); Remove clears each.
  AccountData(Repository& users, meta::DB& db, storage::StorageBackend& files,
              std::vector<storage::StorageBackend*> trees)
      : users_(users), db_(db), files_(files), trees_(std::move(trees)) {}
  AccountData(const AccountData&) = delete;
  AccountData& operator=(const AccountData&) = delete;

  // Every account's usage by ascending id. The walks of the file trees stop
  // when ctx ends, and so does this with ctx's error.
  Result<std::vector<Usage>> Measure(const orventa::Context& ctx);

  // Deletes the account's rows (Repository::Delete, with its guard and
  // errors), then its folders. The account is gone once the rows are; a
  // folder that cannot be removed is reported as the error, after the
  // others have been tried.
  Status Remove(const orventa::Context& ctx, std::int64_t id);

 private:
  Repository& users_;
  meta::DB& db_;
  storage::StorageBackend& files_;
  std::vector<storage::StorageBackend*> trees_;
};

}  // namespace orventa::user
