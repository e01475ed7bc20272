/*
 * Tests the backup rules directly, and the three backup routes through the media handler fixture.
 * Rule tests change one field of a valid sample at a time and compare the verdict or the computed
 * target path. Handler tests send JSON bodies built by asset and completion, and place or remove
 * files under dir_/files/<user>. They then read backup_assets rows back with row to see what each
 * step stored. Steps within a test build on the rows earlier steps left behind, so their order
 * matters.
 */
#include "internal/media/backup.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "internal/media/handler_fixture_test.h"

namespace orventa::media {
namespace {

using handlertest::answer;

// kHash is a valid lower-case hash; kHash2 differs from a valid hash only in its last digit, so
// each pair of tests can tell unchanged content from changed content.
const std::string kHash = std::string(64, 'a');
const std::string kHash2 = std::string(63, 'b') + "c";
constexpr std::int64_t kMay2024 = 1714557600000;  // 2024-05-01T10:00:00Z

// modifiedAt is 0 here, so normalization replaces it with the capture time.
backupAssetRequest sample() {
  return {"pixel-7", "a17", "IMG_0042.jpg", "image", 2048, kHash, kMay2024, 0};
}

// Each case starts from the valid sample and changes a single field. An upper-case hash passes
// because the check lower-cases a copy, and a name with folders passes because only its last
// element is judged.
TEST(BackupRules, ValidBackupAsset) {
  EXPECT_TRUE(validBackupAsset(sample()));
  struct tc {
    const char* name;
    std::function<void(backupAssetRequest&)> change;
    bool valid;
  };
  for (const tc& c : std::vector<tc>{
           {"kind Image", [](auto& r) { r.kind = "Image"; }, false},
           {"kind photo", [](auto& r) { r.kind = "photo"; }, false},
           {"kind video", [](auto& r) { r.kind = "video"; }, true},
           {"size 0", [](auto& r) { r.size = 0; }, false},
           {"size -1", [](auto& r) { r.size = -1; }, false},
           {"captured 0", [](auto& r) { r.capturedAt = 0; }, false},
           {"captured -5", [](auto& r) { r.capturedAt = -5; }, false},
           {"hash of 63 digits", [](auto& r) { r.contentHash = std::string(63, 'a'); }, false},
           {"hash with g", [](auto& r) { r.contentHash = std::string(63, 'a') + "g"; }, false},
           {"hash in upper case", [](auto& r) { r.contentHash = std::string(64, 'A'); }, true},
           {"device of 128", [](auto& r) { r.deviceID = std::string(128, 'd'); }, true},
           {"device of 129", [](auto& r) { r.deviceID = std::string(129, 'd'); }, false},
           {"device with a space", [](auto& r) { r.deviceID = "pixel 7"; }, false},
           {"device with a slash", [](auto& r) { r.deviceID = "a/b"; }, false},
           {"device ..", [](auto& r) { r.deviceID = ".."; }, true},
           {"source empty", [](auto& r) { r.sourceAssetID = ""; }, false},
           {"source with unicode", [](auto& r) { r.sourceAssetID = "\xc3\xa9"; }, false},
           {"name /", [](auto& r) { r.originalName = "/"; }, false},
           {"name .", [](auto& r) { r.originalName = "."; }, false},
           {"name \\\\", [](auto& r) { r.originalName = "\\\\"; }, false},
           {"name dir/", [](auto& r) { r.originalName = "DCIM/"; }, true},
           {"name with folders", [](auto& r) { r.originalName = "DCIM/Camera/IMG_1.jpg"; }, true},
           {"modified negative", [](auto& r) { r.modifiedAt = -100; }, true},
       }) {
    // A fresh sample per case keeps one case's change from leaking into the next.
    backupAssetRequest r = sample();
    c.change(r);
    EXPECT_EQ(validBackupAsset(r), c.valid) << c.name;
  }
}

// now is fixed so the cases that fall back to the current month have a known answer.
TEST(BackupRules, TargetPath) {
  constexpr std::int64_t now = 1767225600000;  // 2026-01-01T00:00:00Z
  struct tc {
    const char* name;
    std::function<void(backupAssetRequest&)> change;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {"plain", [](auto&) {}, "backups/photos/pixel-7/2024/05/a17-IMG_0042.jpg"},
           {"name with folders", [](auto& r) { r.originalName = "DCIM/Camera/IMG_0042.jpg"; },
            "backups/photos/pixel-7/2024/05/a17-IMG_0042.jpg"},
           {"windows name", [](auto& r) { r.originalName = "C:\\pics\\IMG.jpg"; }, "backups/photos/pixel-7/2024/05/a17-IMG.jpg"},
           {"video under photos", [](auto& r) { r.kind = "video"; }, "backups/photos/pixel-7/2024/05/a17-IMG_0042.jpg"},
           {"device .", [](auto& r) { r.deviceID = "."; }, "backups/photos/2024/05/a17-IMG_0042.jpg"},
           {"device ..", [](auto& r) { r.deviceID = ".."; }, "backups/2024/05/a17-IMG_0042.jpg"},
           {"first millisecond", [](auto& r) { r.capturedAt = 1; }, "backups/photos/pixel-7/1970/01/a17-IMG_0042.jpg"},
           {"last moment of 9999", [](auto& r) { r.capturedAt = 253402300799999; },
            "backups/photos/pixel-7/9999/12/a17-IMG_0042.jpg"},
           {"year 10000 takes the current month", [](auto& r) { r.capturedAt = 253402300800000; },
            "backups/photos/pixel-7/2026/01/a17-IMG_0042.jpg"},
           {"far future", [](auto& r) { r.capturedAt = INT64_MAX; }, "backups/photos/pixel-7/2026/01/a17-IMG_0042.jpg"},
           {"end of february in a leap year", [](auto& r) { r.capturedAt = 1709251199000; },  // 2024-02-29T23:59:59Z
            "backups/photos/pixel-7/2024/02/a17-IMG_0042.jpg"},
       }) {
    backupAssetRequest r = sample();
    c.change(r);
    EXPECT_EQ(backupTargetPath(r, now), c.want) << c.name;
  }
}

// The first call lower-cases the hash, strips the folders and fills the missing modification time.
// The second call shows that a positive modifiedAt is kept.
TEST(BackupRules, Normalize) {
  backupAssetRequest r = sample();
  r.contentHash = std::string(64, 'F');
  r.originalName = "DCIM/Camera/IMG_0042.jpg";
  normalizeBackupAsset(r);
  EXPECT_EQ(r.contentHash, std::string(64, 'f'));
  EXPECT_EQ(r.originalName, "IMG_0042.jpg");
  EXPECT_EQ(r.modifiedAt, kMay2024);
  r.modifiedAt = 5;
  normalizeBackupAsset(r);
  EXPECT_EQ(r.modifiedAt, 5);
}

// HandlerTest supplies the database (db_), the storage root (dir_), the handler and the call
// helper used below.
class BackupTest : public handlertest::HandlerTest {
 protected:
  // Builds a prepare body. The name carries a folder to exercise normalization, and extra is
  // pasted before the closing brace, so it must start with a comma.
  static std::string asset(const std::string& device, const std::string& source, const std::string& hash,
                           const std::string& extra = "") {
    return R"({"device_id":")" + device + R"(","source_asset_id":")" + source +
           R"(","original_name":"DCIM/IMG_0042.jpg","kind":"image","size":2048,"content_hash":")" + hash +
           R"(","captured_at":)" + std::to_string(kMay2024) + extra + "}";
  }
  // Builds a complete body without the optional verify member, so these tests never check size or
  // hash.
  static std::string completion(const std::string& device, const std::string& source, const std::string& hash,
                                const std::string& target) {
    return R"({"device_id":")" + device + R"(","source_asset_id":")" + source + R"(","content_hash":")" + hash +
           R"(","target_path":")" + target + R"("})";
  }
  answer prepare(const std::string& body, std::int64_t user = 1) {
    return call(&Handler::PrepareBackup, user, "POST", "/api/files/backup/prepare", body);
  }
  answer complete(const std::string& body, std::int64_t user = 1) {
    return call(&Handler::CompleteBackup, user, "POST", "/api/files/backup/complete", body);
  }
  answer status(std::int64_t user = 1) { return call(&Handler::BackupStatus, user, "GET", "/api/files/backup/status"); }

  // completedAt is optional because pending rows store NULL there.
  struct record {
    std::string status, targetPath, contentHash, originalName, createdAt, updatedAt, lastError;
    std::optional<std::string> completedAt;
    std::int64_t modifiedAt = 0;
  };
  // Returns nothing when the user has no row for that device and source asset.
  std::optional<record> row(const std::string& device, const std::string& source, std::int64_t user = 1) {
    std::optional<record> out;
    (void)db_->QueryRow(
        "SELECT status, target_path, content_hash, original_name, created_at, updated_at, last_error, completed_at, "
        "modified_at FROM backup_assets WHERE user_id = ?1 AND device_id = ?2 AND source_asset_id = ?3",
        {meta::Arg(user), meta::Arg(device), meta::Arg(source)}, [&](const meta::Row& r) {
          out = record{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.OptText(7), r.Int64(8)};
        });
    return out;
  }
};

// The path that backupTargetPath gives for the sample's device, source id, name and capture month.
const std::string kTarget = "backups/photos/pixel-7/2024/05/a17-IMG_0042.jpg";

TEST_F(BackupTest, DeviceBackupFromPrepareToCompletion) {
  // The upper-case hash checks that prepare stores it lower-cased.
  answer a = prepare(asset("pixel-7", "a17", std::string(64, 'A')));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"already_exists":false,"duplicate":false,"target_path":")" + kTarget + R"("})");
  auto r = row("pixel-7", "a17");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->contentHash, kHash);  // stored in lower case
  EXPECT_EQ(r->originalName, "IMG_0042.jpg");
  EXPECT_EQ(r->modifiedAt, kMay2024);  // none sent: the capture time
  EXPECT_FALSE(r->completedAt);

  // Prepared again before the upload: the same place.
  a = prepare(asset("pixel-7", "a17", kHash));
  EXPECT_EQ(a.json().at("target_path").as_string(), kTarget);
  EXPECT_FALSE(a.json().at("already_exists").as_bool());

  // Nothing has been written at the target yet, so completion is refused with 409.
  a = complete(completion("pixel-7", "a17", kHash, kTarget));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"backup file is missing"})");

  // A folder where the file should be is no backup either.
  std::filesystem::create_directories(dir_ / "files" / "1" / kTarget);
  a = complete(completion("pixel-7", "a17", kHash, kTarget));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":"backup file is missing"})");
  std::filesystem::remove(dir_ / "files" / "1" / kTarget);

  writeUserFile(1, kTarget, "photo bytes");
  // The file is indexed before completion; the check further down reads original_time from its
  // media_assets row.
  handler_->Indexer().indexPath(Context::Background(), 1, kTarget);
  // The leading "/" and an upper-case hash still match.
  a = complete(completion("pixel-7", "a17", std::string(64, 'A'), "/" + kTarget));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":"completed","target_path":")" + kTarget + R"("})");
  r = row("pixel-7", "a17");
  EXPECT_EQ(r->status, "completed");
  ASSERT_TRUE(r->completedAt);
  // Both come from the one timestamp taken in the completing update.
  EXPECT_EQ(*r->completedAt, r->updatedAt);
  // The capture time reached the media index.
  std::string original;
  (void)db_->QueryRow("SELECT original_time FROM media_assets WHERE user_id = 1 AND path = ?1", {meta::Arg(kTarget)},
                      [&](const meta::Row& q) { original = q.Text(0); });
  EXPECT_EQ(original, "2024-05-01T10:00:00Z");

  // A second completion answers the same without looking at the file.
  std::filesystem::remove(dir_ / "files" / "1" / kTarget);
  a = complete(completion("pixel-7", "a17", kHash, kTarget));
  EXPECT_EQ(a.status, 200);

  // Prepared once more with the same content: already there.
  a = prepare(asset("pixel-7", "a17", kHash));
  EXPECT_EQ(a.body, R"({"already_exists":true,"duplicate":false,"target_path":")" + kTarget + R"("})");

  // The totals count one completed row and its announced size of 2048 bytes.
  EXPECT_EQ(status().body, R"({"completed":1,"completed_bytes":2048,"pending":0})");
}

// Content counts as a duplicate only after a completed record holds it.
TEST_F(BackupTest, SameContentFromAnotherDeviceIsADuplicate) {
  ASSERT_EQ(prepare(asset("pixel-7", "a17", kHash)).status, 200);
  // Before the first completes, the same content gets a place of its own.
  answer a = prepare(asset("tablet", "t1", kHash));
  EXPECT_EQ(a.json().at("target_path").as_string(), "backups/photos/tablet/2024/05/t1-IMG_0042.jpg");
  EXPECT_FALSE(a.json().at("duplicate").as_bool());

  writeUserFile(1, kTarget, "photo bytes");
  // Completing the first asset turns the tablet's next prepare into a duplicate that points at the
  // pixel-7 file.
  ASSERT_EQ(complete(completion("pixel-7", "a17", kHash, kTarget)).status, 200);

  a = prepare(asset("tablet", "t1", kHash));
  EXPECT_EQ(a.body, R"({"already_exists":true,"duplicate":true,"target_path":")" + kTarget + R"("})");
  auto r = row("tablet", "t1");
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->targetPath, kTarget);
  EXPECT_TRUE(r->completedAt);

  a = prepare(asset("laptop", "l9", kHash));
  EXPECT_TRUE(a.json().at("duplicate").as_bool());
  // Three completed rows of 2048 bytes each add up to 6144; duplicates count in full although they
  // share one file.
  EXPECT_EQ(status().body, R"({"completed":3,"completed_bytes":6144,"pending":0})");

  // Another user's content is not theirs to share.
  a = prepare(asset("phone", "b1", kHash), 2);
  EXPECT_FALSE(a.json().at("already_exists").as_bool());
  EXPECT_EQ(status(2).body, R"({"completed":0,"completed_bytes":0,"pending":1})");
}

// A completed asset announced again with a new hash is reset to pending at the same path, keeping
// created_at.
TEST_F(BackupTest, ChangedContentGoesBackToPending) {
  ASSERT_EQ(prepare(asset("pixel-7", "a17", kHash)).status, 200);
  writeUserFile(1, kTarget, "photo bytes");
  ASSERT_EQ(complete(completion("pixel-7", "a17", kHash, kTarget)).status, 200);
  const auto before = row("pixel-7", "a17");

  // The extra member sets modified_at explicitly, so the stored value is 77 instead of the capture
  // time.
  answer a = prepare(asset("pixel-7", "a17", kHash2, R"(,"modified_at":77)"));
  EXPECT_EQ(a.body, R"({"already_exists":false,"duplicate":false,"target_path":")" + kTarget + R"("})");
  const auto after = row("pixel-7", "a17");
  EXPECT_EQ(after->status, "pending");
  EXPECT_EQ(after->contentHash, kHash2);
  EXPECT_EQ(after->modifiedAt, 77);
  EXPECT_FALSE(after->completedAt);
  EXPECT_EQ(after->createdAt, before->createdAt);

  // The old content no longer counts for duplicates.
  a = prepare(asset("tablet", "t1", kHash));
  EXPECT_FALSE(a.json().at("duplicate").as_bool());
}

// One asset is prepared; each case then sends a completion that must fail with the given status
// and error.
TEST_F(BackupTest, CompletionChecksWhatWasPrepared) {
  ASSERT_EQ(prepare(asset("pixel-7", "a17", kHash)).status, 200);
  struct tc {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  for (const tc& c : std::vector<tc>{
           {"not prepared", completion("pixel-7", "a99", kHash, kTarget), 404, "backup asset not prepared"},
           {"another user's asset", completion("pixel-7", "a17", kHash, kTarget), 404, "backup asset not prepared"},
           {"other path", completion("pixel-7", "a17", kHash, "backups/x.jpg"), 409, "backup metadata mismatch"},
           {"other hash", completion("pixel-7", "a17", kHash2, kTarget), 409, "backup metadata mismatch"},
           {"path cleaned to the same", completion("pixel-7", "a17", kHash, "backups/photos/x/../pixel-7/2024/05/a17-IMG_0042.jpg"),
            409, "backup file is missing"},
           {"reserved path", completion("pixel-7", "a17", kHash, ".orventa-uploads/x"), 400, "invalid backup completion"},
           {"reserved path, dotted", completion("pixel-7", "a17", kHash, "./.orventa-uploads"), 400,
            "invalid backup completion"},
           {"bad device", completion("pixel 7", "a17", kHash, kTarget), 400, "invalid backup completion"},
           {"bad hash", completion("pixel-7", "a17", std::string(64, 'g'), kTarget), 400, "invalid backup completion"},
           {"missing member", R"({"device_id":"pixel-7","source_asset_id":"a17","content_hash":")" + kHash + R"("})",
            400, "invalid backup completion"},
           {"empty member", completion("pixel-7", "a17", kHash, ""), 400, "invalid backup completion"},
           {"not json", "{", 400, "invalid backup completion"},
           {"empty body", "", 400, "invalid backup completion"},
       }) {
    // Only the case named "another user's asset" runs as user 2, who has no rows.
    const answer a = complete(c.body, std::string(c.name) == "another user's asset" ? 2 : 1);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})") << c.name;
  }
}

// Each body fails either the binding (bad JSON, a missing member, a size sent as a string) or the
// field rules.
TEST_F(BackupTest, PrepareRefusesBadMetadata) {
  const std::string ok = asset("pixel-7", "a17", kHash);
  for (const std::string& body : std::vector<std::string>{
           "", "{", "[]", R"({"device_id":"pixel-7"})",
           asset("pixel-7", "a17", std::string(63, 'a')),
           asset("pixel 7", "a17", kHash),
           asset(std::string(129, 'd'), "a17", kHash),
           R"({"device_id":"p","source_asset_id":"s","original_name":"x.jpg","kind":"image","size":"2048",)"
           R"("content_hash":")" + kHash + R"(","captured_at":1})",
           R"({"device_id":"p","source_asset_id":"s","original_name":"x.jpg","kind":"image","size":2048,)"
           R"("content_hash":")" + kHash + R"(","captured_at":-1})",
           R"({"device_id":"p","source_asset_id":"s","original_name":"/","kind":"image","size":2048,)"
           R"("content_hash":")" + kHash + R"(","captured_at":1})",
           R"({"device_id":"p","source_asset_id":"s","original_name":"x.jpg","kind":"Image","size":2048,)"
           R"("content_hash":")" + kHash + R"(","captured_at":1})",
       }) {
    const answer a = prepare(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, R"({"error":"invalid backup metadata"})") << body;
  }
  EXPECT_EQ(prepare(ok).status, 200);
  // Members match without regard to letter case; unknown ones are ignored.
  const answer a = prepare(R"({"DEVICE_ID":"tab","Source_Asset_Id":"s1","original_name":"v.mp4","kind":"video",)"
                           R"("size":1,"content_hash":")" + kHash2 + R"(","captured_at":1,"album":"x"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().at("target_path").as_string(), "backups/photos/tab/1970/01/s1-v.mp4");
}

// No rows at all: every total falls back to zero.
TEST_F(BackupTest, StatusOfAUserWithoutRecords) {
  const answer a = status();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"completed":0,"completed_bytes":0,"pending":0})");
}

// Tampers with the stored row between two upserts to show which columns the conflict update keeps
// and which it overwrites.
TEST_F(BackupTest, UpsertKeepsCreationAndClearsTheLastError) {
  backupAssetRequest r = sample();
  normalizeBackupAsset(r);
  ASSERT_TRUE(upsertBackupAsset(*db_, 1, "p/1.jpg", "pending", r));
  const auto first = row("pixel-7", "a17");
  // An old created_at and a leftover error are planted so the second upsert can show it keeps the
  // former and clears the latter.
  ASSERT_TRUE(db_->Exec("UPDATE backup_assets SET last_error = 'boom', created_at = '2020-01-01T00:00:00Z'"));
  r.originalName = "other.jpg";
  // The same user, device and source id as before, so this updates the row instead of adding a
  // second one.
  ASSERT_TRUE(upsertBackupAsset(*db_, 1, "p/2.jpg", "completed", r));
  const auto second = row("pixel-7", "a17");
  EXPECT_EQ(second->createdAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(second->lastError, "");
  EXPECT_EQ(second->targetPath, "p/2.jpg");
  EXPECT_EQ(second->originalName, "other.jpg");
  EXPECT_EQ(second->status, "completed");
  ASSERT_TRUE(second->completedAt);
  EXPECT_EQ(*second->completedAt, second->updatedAt);
  EXPECT_FALSE(first->completedAt);
  std::int64_t rows = 0;
  (void)db_->QueryRow("SELECT COUNT(*) FROM backup_assets", {}, [&](const meta::Row& q) { rows = q.Int64(0); });
  // Both upserts share one key, so only one row exists.
  EXPECT_EQ(rows, 1);
}

// Uploads are hashed only for a path a backup still waits for; the lookup
// must not scan a user's whole registry.
TEST_F(BackupTest, BackupAwaitsOnlyItsOwnUnfinishedTarget) {
  backupAssetRequest r = sample();
  normalizeBackupAsset(r);
  // One pending and one completed target, under different source ids so both rows exist.
  ASSERT_TRUE(upsertBackupAsset(*db_, 1, "p/pending.jpg", "pending", r));
  r.sourceAssetID = "a18";
  ASSERT_TRUE(upsertBackupAsset(*db_, 1, "p/done.jpg", "completed", r));
  struct tc {
    const char* name;
    std::int64_t user;
    const char* path;
    bool awaited;
  };
  for (const tc& c : std::vector<tc>{
           {"pending target", 1, "p/pending.jpg", true},
           {"completed target", 1, "p/done.jpg", false},
           {"another user's target", 2, "p/pending.jpg", false},
           {"another path", 1, "p/other.jpg", false},
           {"the folder of a target", 1, "p", false},
       }) {
    EXPECT_EQ(backupAwaits(*db_, c.user, c.path), c.awaited) << c.name;
  }

  std::string plan;
  // Uses SQLite's EXPLAIN QUERY PLAN on the query from backupAwaits; column 3 of each plan row is
  // its detail text.
  ASSERT_TRUE(db_->Query(
      "EXPLAIN QUERY PLAN SELECT 1 FROM backup_assets WHERE user_id = ?1 AND target_path = ?2 "
      "AND status <> 'completed' LIMIT 1",
      {meta::Arg(1), meta::Arg("p/pending.jpg")}, [&](const meta::Row& q) {
        plan += q.Text(3) + "\n";
        return true;
      }));
  // The plan must use an index on user_id and target_path together instead of scanning the user's
  // rows.
  EXPECT_NE(plan.find("user_id=? AND target_path=?"), std::string::npos) << plan;
}

}  // namespace
}  // namespace orventa::media
