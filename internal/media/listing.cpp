// The media listing: a user's images and videos, newest first, a page at a
// time, each dated by its capture time when one is known.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/auth/identity.h"
#include "internal/http/json.h"
#include "internal/media/handler.h"
#include "internal/media/numbers.h"

namespace orventa::media {

namespace {

constexpr std::int64_t kDefaultMediaPage = 90;
constexpr std::int64_t kMaxMediaPage = 200;

// The effective time of an item: its recorded capture time, else the
// earliest capture time of completed backups stored at its path, else the
// file's modification time. A capture time beyond the date functions'
// range (after year 9999) gives no date and falls through to the next.
constexpr const char* kMediaPageQuery =
    "SELECT m.id, m.name, m.path, m.size, m.kind, "
    "CASE WHEN m.original_time <> '' THEN m.original_time "
    "ELSE COALESCE(CASE WHEN b.captured_at > 0 THEN "
    "strftime('%Y-%m-%dT%H:%M:%SZ', b.captured_at / 1000, 'unixepoch') END, m.mod_time) END AS effective_time, "
    "m.thumbnail_status "
    "FROM media_assets m "
    "LEFT JOIN (SELECT user_id, target_path, MIN(captured_at) AS captured_at FROM backup_assets "
    "WHERE user_id = ?1 AND status = 'completed' GROUP BY user_id, target_path) b "
    "ON b.user_id = m.user_id AND b.target_path = m.path "
    "WHERE m.user_id = ?1 "
    "ORDER BY effective_time DESC, m.id DESC "
    "LIMIT ?2 OFFSET ?3";

// One item of the listing, members in record order.
boost::json::object mediaEntry(const meta::Row& row) {
  boost::json::object o;
  o["id"] = row.Int64(0);
  o["name"] = row.Text(1);
  o["path"] = row.Text(2);
  o["size"] = row.Int64(3);
  o["kind"] = row.Text(4);
  o["mod_time"] = row.Text(5);
  o["thumbnail_status"] = row.Text(6);
  return o;
}

}  // namespace

void Handler::Media(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::int64_t limit = parseDecimal(c.DefaultQuery("limit", "90")).value_or(0);
  if (limit < 1 || limit > kMaxMediaPage) limit = kDefaultMediaPage;
  std::int64_t cursor = parseDecimal(c.DefaultQuery("cursor", "0")).value_or(0);
  if (cursor < 0) cursor = 0;

  // One row past the page tells whether another page follows.
  boost::json::array items;
  bool more = false;
  auto st = db.Query(kMediaPageQuery, {meta::Arg(user), meta::Arg(limit + 1), meta::Arg(cursor)},
                     [&](const meta::Row& row) {
                       if (static_cast<std::int64_t>(items.size()) == limit) {
                         more = true;
                         return false;
                       }
                       items.push_back(mediaEntry(row));
                       return true;
                     });
  if (!st) return c.Error(500, st.error().message());

  const std::string next = more ? std::to_string(cursor + limit) : std::string();
  c.JSON(200, http::Obj({{"indexing", indexer->isScanning(user)},
                         {"media", boost::json::value(std::move(items))},
                         {"next_cursor", boost::json::value(next)}}));
}

}  // namespace orventa::media
