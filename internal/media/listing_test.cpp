/*
 * Tests the media listing handler through the shared handler fixture, inserting rows straight into
 * media_assets and backup_assets. The checks cover the exact JSON of an empty reply and a one-item
 * reply. They cover each item's date, taken from its original time, else from the earliest
 * completed backup capture at its path, else from its file time. They cover ordering by that date
 * and then by id, and paging by limit and cursor, including bad and out-of-range values. The items
 * helper reduces a reply to path@mod_time strings, where mod_time carries the effective date
 * rather than the file's own time.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/media/handler_fixture_test.h"

namespace orventa::media {
namespace {

using handlertest::answer;

class MediaListTest : public handlertest::HandlerTest {
 protected:
  // A media row of user with the given times; returns its id.
  std::int64_t addRow(std::int64_t user, const std::string& path, const std::string& modTime,
                      const std::string& originalTime = "") {
    // The name is the part after the last slash. With no slash, rfind gives npos, and npos + 1
    // wraps to 0, so the whole path is used.
    auto r = db_->Exec(
        "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, original_time, version_key, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, 10, 'image', ?4, ?5, '10:1', '2025-01-01T00:00:00Z', "
        "'2025-01-01T00:00:00Z')",
        {meta::Arg(user), meta::Arg(path), meta::Arg(path.substr(path.rfind('/') + 1)), meta::Arg(modTime),
         meta::Arg(originalTime)});
    EXPECT_TRUE(r.has_value());
    // Gives 0 when the insert failed, which has already failed the test.
    return r ? r->last_insert_id : 0;
  }
  void addBackup(std::int64_t user, const std::string& source, const std::string& target, std::int64_t capturedAt,
                 const std::string& status) {
    // captured_at and modified_at both take capturedAt, in milliseconds.
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO backup_assets (user_id, device_id, source_asset_id, original_name, kind, size, content_hash, "
        "captured_at, modified_at, target_path, status, created_at, updated_at) VALUES (?1, 'phone', ?2, 'x.jpg', "
        "'image', 10, 'h', ?3, ?3, ?4, ?5, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
        {meta::Arg(user), meta::Arg(source), meta::Arg(capturedAt), meta::Arg(target), meta::Arg(status)}));
  }
  answer media(const std::string& query = "") {
    // Always asks as user 1.
    return call(&Handler::Media, 1, "GET", "/api/files/media" + query);
  }
  // "path@mod_time" of each item, in order.
  std::vector<std::string> items(const answer& a) {
    std::vector<std::string> out;
    const boost::json::value body = a.json();
    for (const auto& v : body.at("media").as_array()) {
      out.push_back(std::string(v.at("path").as_string()) + "@" + std::string(v.at("mod_time").as_string()));
    }
    return out;
  }
};

TEST_F(MediaListTest, EmptyLibrary) {
  const answer a = media();
  EXPECT_EQ(a.status, 200);
  // No rows gives an empty list, no next cursor and indexing false, since no scan runs here.
  EXPECT_EQ(a.body, R"({"indexing":false,"media":[],"next_cursor":""})");
  EXPECT_EQ(a.rec.HeaderValue("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(MediaListTest, ItemsAreDatedByCaptureTimeAndOrderedNewestFirst) {
  // No original time and no backup, so its file time stands.
  addRow(1, "a.jpg", "2024-03-01T00:00:00Z");
  // Uploaded today, taken in 2019.
  addRow(1, "b.jpg", "2025-06-01T00:00:00Z", "2019-06-01T12:00:00Z");
  // Two completed backups at its path: the earlier capture wins.
  addRow(1, "backups/c.jpg", "2024-02-01T00:00:00Z");
  addBackup(1, "c1", "backups/c.jpg", 1577836800000, "completed");  // 2020-01-01
  // MIN picks this backup. Integer division by 1000 drops the 999 ms, which gives
  // 2018-05-05T00:00:00Z.
  addBackup(1, "c2", "backups/c.jpg", 1525478400999, "completed");  // 2018-05-05, ms dropped
  // Pending backups, and other users' backups, do not date an item.
  addRow(1, "d.jpg", "2023-01-01T00:00:00Z");
  addBackup(1, "d1", "d.jpg", 1262304000000, "pending");
  // The pending backup and user 2's backup are both filtered out, so d.jpg keeps its 2023 file
  // time.
  addBackup(2, "d2", "d.jpg", 1262304000000, "completed");
  // The recorded capture time comes before the backup's.
  addRow(1, "e.jpg", "2022-01-01T00:00:00Z", "2021-01-01T00:00:00Z");
  // A non-empty original_time is taken before any backup time.
  addBackup(1, "e1", "e.jpg", 1262304000000, "completed");
  // A capture time past year 9999 has no date: the file's time stands.
  addRow(1, "f.jpg", "2017-01-01T00:00:00Z");
  // strftime gives NULL here, so COALESCE falls back to mod_time.
  addBackup(1, "f1", "f.jpg", 253402300800000, "completed");
  // Another user's item.
  addRow(2, "z.jpg", "2030-01-01T00:00:00Z");

  const answer a = media();
  ASSERT_EQ(a.status, 200) << a.body;
  // Newest effective date first; user 2's z.jpg never appears.
  EXPECT_EQ(items(a), (std::vector<std::string>{"a.jpg@2024-03-01T00:00:00Z", "d.jpg@2023-01-01T00:00:00Z",
                                                "e.jpg@2021-01-01T00:00:00Z", "b.jpg@2019-06-01T12:00:00Z",
                                                "backups/c.jpg@2018-05-05T00:00:00Z", "f.jpg@2017-01-01T00:00:00Z"}));
}

TEST_F(MediaListTest, ItemsKeepTheirRecordOrder) {
  const std::int64_t id = addRow(1, "p/a<b>.jpg", "2024-03-01T00:00:00Z");
  const answer a = media();
  EXPECT_EQ(a.body, R"({"indexing":false,"media":[{"id":)" + std::to_string(id) +
                        R"(,"name":"a\u003cb\u003e.jpg","path":"p/a\u003cb\u003e.jpg","size":10,"kind":"image",)"
                        R"("mod_time":"2024-03-01T00:00:00Z","thumbnail_status":"pending"}],"next_cursor":""})");
}

TEST_F(MediaListTest, EqualTimesComeInDescendingIdOrder) {
  const std::int64_t first = addRow(1, "1.jpg", "2024-01-01T00:00:00Z");
  // Its original time ties with the first row's file time, so the larger id comes first.
  const std::int64_t second = addRow(1, "2.jpg", "2020-01-01T00:00:00Z", "2024-01-01T00:00:00Z");
  const auto list = media().json().at("media").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id").as_int64(), second);
  EXPECT_EQ(list[1].at("id").as_int64(), first);
}

TEST_F(MediaListTest, PagesByLimitAndCursor) {
  // Dates rise with the number, so newest first runs from 4.jpg down to 0.jpg.
  for (int i = 0; i < 5; ++i) addRow(1, std::to_string(i) + ".jpg", "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z");
  struct tc {
    std::string query;
    std::vector<std::string> names;
    std::string next;
  };
  // Worked case: with limit=2 and cursor=2, the query takes 3 rows from offset 2. The third row,
  // 0.jpg, shows another page follows, so next is 2+2=4. A negative cursor or "abc" counts as 0,
  // and an overflowing limit falls back to 90.
  for (const tc& c : std::vector<tc>{
           {"?limit=2", {"4.jpg", "3.jpg"}, "2"},
           {"?limit=2&cursor=2", {"2.jpg", "1.jpg"}, "4"},
           {"?limit=2&cursor=4", {"0.jpg"}, ""},
           {"?limit=5", {"4.jpg", "3.jpg", "2.jpg", "1.jpg", "0.jpg"}, ""},  // exactly n left
           {"?limit=4&cursor=1", {"3.jpg", "2.jpg", "1.jpg", "0.jpg"}, ""},
           {"?limit=%2B2&cursor=%2B3", {"1.jpg", "0.jpg"}, ""},
           {"?cursor=-3&limit=1", {"4.jpg"}, "1"},
           {"?cursor=abc&limit=1", {"4.jpg"}, "1"},
           {"?cursor=9", {}, ""},
           // Out of bounds or unreadable limits mean 90.
           {"?limit=0", {"4.jpg", "3.jpg", "2.jpg", "1.jpg", "0.jpg"}, ""},
           {"?limit=-5&cursor=3", {"1.jpg", "0.jpg"}, ""},
           {"?limit=201&cursor=4", {"0.jpg"}, ""},
           {"?limit=abc&cursor=4", {"0.jpg"}, ""},
           {"?limit=99999999999999999999&cursor=4", {"0.jpg"}, ""},
       }) {
    SCOPED_TRACE(c.query);
    const answer a = media(c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> names;
    const boost::json::value body = a.json();
    for (const auto& v : body.at("media").as_array()) names.push_back(std::string(v.at("name").as_string()));
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(a.json().at("next_cursor").as_string(), c.next);
  }
}

TEST_F(MediaListTest, PageSizeIsAtMost200) {
  // Inserts 250 rows in one transaction, all with the same time.
  ASSERT_TRUE(db_->Transaction([&](meta::Conn& conn) -> Status {
    for (int i = 0; i < 250; ++i) {
      auto r = conn.Exec(
          "INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, created_at, updated_at) "
          "VALUES (1, ?1, ?1, 1, 'image', '2024-01-01T00:00:00Z', '1:1', '2025-01-01T00:00:00Z', "
          "'2025-01-01T00:00:00Z')",
          {meta::Arg(std::to_string(i) + ".jpg")});
      if (!r) return Fail(r.error());
    }
    return Ok();
  }));
  struct tc {
    std::string query;
    std::size_t count;
    std::string next;
  };
  // From offset 200 only 50 rows remain, so there is no next cursor. limit=201 is out of bounds
  // and falls back to 90.
  for (const tc& c : std::vector<tc>{{"", 90, "90"}, {"?limit=200", 200, "200"}, {"?limit=201", 90, "90"},
                                     {"?cursor=90", 90, "180"}, {"?limit=200&cursor=200", 50, ""}}) {
    const answer a = media(c.query);
    EXPECT_EQ(a.json().at("media").as_array().size(), c.count) << c.query;
    EXPECT_EQ(a.json().at("next_cursor").as_string(), c.next) << c.query;
  }
}

}  // namespace
}  // namespace orventa::media
