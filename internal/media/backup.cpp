/*
 * Implements the device backup registry's rules and its three HTTP routes on the media Handler. A
 * device first calls PrepareBackup with an asset's metadata, which is validated and normalized.
 * The call then answers from a completed record of the same asset, or from a completed record with
 * the same content hash, or else records the asset as pending with a target path. After uploading
 * to that path the device calls CompleteBackup, which checks the request against the stored row,
 * confirms a file exists (optionally its size and hash), marks the row completed and hands the
 * capture time to the media indexer. BackupStatus sums up a user's rows, and backupAwaits reports
 * whether a path still awaits completion.
 */
#include "internal/media/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "internal/auth/identity.h"
#include "internal/common/path.h"
#include "internal/file/handler.h"
#include "internal/file/paths.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"
#include "internal/media/handler.h"

namespace orventa::media {

using file::cleanRelativePath;
using file::isReservedPath;
using file::lastElement;
using file::storageErrorStatus;

namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

// Division that rounds toward negative infinity, where C++ division truncates toward zero. For
// example floorDiv(-1, 86400000) gives -1 instead of 0, so the last millisecond before the epoch
// falls on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A calendar year and a month from 1 to 12, as produced by monthOf.
struct yearMonth {
  std::int64_t year;
  unsigned month;
};

// The UTC calendar month of an instant in ms since the Unix epoch
// (proleptic Gregorian calendar, valid for any 64-bit value).
yearMonth monthOf(std::int64_t millis) {
  // Shifts the day count so the computed year starts in March and the leap day ends it. It then
  // splits the days into 400-year eras of 146097 days, a year of the era, a day of that year and a
  // March-based month. Traced for millis 1: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp
  // 10, month 1, year 369 + 1600 + 1 = 1970.
  const std::int64_t z = floorDiv(millis, kMillisPerDay) + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the next civil year, because the computed year began in March.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m};
}

// Wall-clock time in ms since the epoch, the fallback date source for the one-argument
// backupTargetPath.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lower-cases ASCII only and leaves other bytes as they are, so a non-ASCII hash still fails
// matchesContentHash.
std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// True for a name that is nothing but one separator of either style.
bool isSeparator(std::string_view s) { return s == "/" || s == "\\"; }

}  // namespace

// An empty string or one longer than 128 fails before any character is examined. Every byte must
// be an ASCII letter, digit, '.', '_' or '-', so multi-byte UTF-8 is refused.
bool matchesBackupID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
           ch == '_' || ch == '-';
  });
}

// Accepts exactly 64 lower-case hex digits. Callers lower-case first, so they accept an upper-case
// hash although this check alone would not.
bool matchesContentHash(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Leaves req unchanged: the hash is checked on a lower-cased copy and the name on its last path
// element, which is what normalizeBackupAsset will store. capturedAt must be positive, while
// modifiedAt is not checked because normalization replaces values below 1.
bool validBackupAsset(const backupAssetRequest& req) {
  const std::string name = lastElement(req.originalName);
  return matchesBackupID(req.deviceID) && matchesBackupID(req.sourceAssetID) && !name.empty() && name != "." &&
         !isSeparator(name) && (req.kind == "image" || req.kind == "video") && req.size > 0 &&
         matchesContentHash(lower(req.contentHash)) && req.capturedAt > 0;
}

// Called after validBackupAsset has accepted req. The stored lower-case hash is what the hash
// comparisons in PrepareBackup and CompleteBackup rely on.
void normalizeBackupAsset(backupAssetRequest& req) {
  req.contentHash = lower(std::move(req.contentHash));
  req.originalName = lastElement(req.originalName);
  // A modifiedAt of 0 or below counts as missing.
  if (req.modifiedAt < 1) req.modifiedAt = req.capturedAt;
}

std::string backupTargetPath(const backupAssetRequest& req, std::int64_t now) {
  // Dated by the capture month. Years outside 1970 to 9999, for instance from INT64_MAX, fall back
  // to the current month so the folder stays four digits.
  yearMonth ym = monthOf(req.capturedAt);
  if (ym.year < 1970 || ym.year > 9999) ym = monthOf(now);
  char date[16];
  // Sixteen bytes hold "yyyy/mm" and its terminator for every year that can reach this line.
  std::snprintf(date, sizeof date, "%04lld/%02u", static_cast<long long>(ym.year), ym.month);
  // The name is cut to its last element again, so an unnormalized req still yields a single file
  // name; Clean then tidies the joined path.
  return path::Clean("backups/photos/" + req.deviceID + "/" + date + "/" + req.sourceAssetID + "-" +
                     lastElement(req.originalName));
}

// The request path uses the real clock; tests call the two-argument form with a fixed now.
std::string backupTargetPath(const backupAssetRequest& req) { return backupTargetPath(req, nowMillis()); }

Status upsertBackupAsset(meta::DB& db, std::int64_t user, std::string_view targetPath, std::string_view status,
                         const backupAssetRequest& req) {
  // One timestamp fills created_at and updated_at (both ?12) and, for "completed", completed_at,
  // so these match. On conflict created_at is not in the SET list and keeps its first value.
  const std::string now = meta::NowNanos();
  // Any status other than "completed" stores NULL, so re-preparing a completed asset clears its
  // completion time.
  const meta::Value completedAt = status == "completed" ? meta::Arg(now) : meta::Value(meta::Null{});
  auto r = db.Exec(
      "INSERT INTO backup_assets (user_id, device_id, source_asset_id, original_name, kind, size, content_hash, "
      "captured_at, modified_at, target_path, status, created_at, updated_at, completed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, ?13) "
      "ON CONFLICT(user_id, device_id, source_asset_id) DO UPDATE SET original_name = excluded.original_name, "
      "kind = excluded.kind, size = excluded.size, content_hash = excluded.content_hash, "
      "captured_at = excluded.captured_at, modified_at = excluded.modified_at, "
      "target_path = excluded.target_path, status = excluded.status, last_error = '', "
      "updated_at = excluded.updated_at, completed_at = excluded.completed_at",
      {meta::Arg(user), meta::Arg(req.deviceID), meta::Arg(req.sourceAssetID), meta::Arg(req.originalName),
       meta::Arg(req.kind), meta::Arg(req.size), meta::Arg(req.contentHash), meta::Arg(req.capturedAt),
       meta::Arg(req.modifiedAt), meta::Arg(targetPath), meta::Arg(status), meta::Arg(now), completedAt});
  // Database errors go back to the caller, which answers 500.
  if (!r) return Fail(r.error());
  return Ok();
}

// The checks run in a fixed order: the asset's own completed record with the same hash answers
// first, then any completed record of the user with that hash, and only then a new or reused
// pending target.
void Handler::PrepareBackup(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  backupAssetRequest req;
  http::Binder binder;
  const http::Rules required = http::Rules().Required();
  // modified_at is the only optional member.
  binder.String("DeviceID", "device_id", &req.deviceID, required)
      .String("SourceAssetID", "source_asset_id", &req.sourceAssetID, required)
      .String("OriginalName", "original_name", &req.originalName, required)
      .String("Kind", "kind", &req.kind, required)
      .Int64("Size", "size", &req.size, required)
      .String("ContentHash", "content_hash", &req.contentHash, required)
      .Int64("CapturedAt", "captured_at", &req.capturedAt, required)
      .Int64("ModifiedAt", "modified_at", &req.modifiedAt);
  // Validation runs before normalization because validBackupAsset checks the raw name and hash
  // itself.
  if (!http::BindJSON(c.Req(), binder) || !validBackupAsset(req)) return c.Error(400, "invalid backup metadata");
  normalizeBackupAsset(req);

  // This asset's own record, if the device announced it before.
  struct existing {
    std::string targetPath, status, contentHash;
  };
  std::optional<existing> own;
  // QueryRow's result is false on a database error and, dereferenced, tells whether a row was
  // found; own is set only inside the row callback.
  auto found = db.QueryRow(
      "SELECT target_path, status, content_hash FROM backup_assets "
      "WHERE user_id = ?1 AND device_id = ?2 AND source_asset_id = ?3",
      {meta::Arg(user), meta::Arg(req.deviceID), meta::Arg(req.sourceAssetID)},
      [&](const meta::Row& row) { own = existing{row.Text(0), row.Text(1), row.Text(2)}; });
  if (!found) return c.Error(500, "failed to check backup asset");
  // Same asset and unchanged content means nothing to upload, so the row is left untouched.
  if (own && own->status == "completed" && own->contentHash == req.contentHash) {
    return c.JSON(200, http::Obj({{"already_exists", true},
                                  {"duplicate", false},
                                  {"target_path", boost::json::value(own->targetPath)}}));
  }

  // The same content stored for another asset, from any device.
  std::string duplicatePath;
  // ORDER BY id LIMIT 1 picks the earliest completed copy, so every duplicate points to the same
  // stored file. Only completed rows count, so content that is still pending elsewhere gets its
  // own target.
  auto dup = db.QueryRow(
      "SELECT target_path FROM backup_assets WHERE user_id = ?1 AND content_hash = ?2 AND status = 'completed' "
      "ORDER BY id LIMIT 1",
      {meta::Arg(user), meta::Arg(req.contentHash)}, [&](const meta::Row& row) { duplicatePath = row.Text(0); });
  if (!dup) return c.Error(500, "failed to check backup hash");
  if (*dup) {
    // The new asset is registered as completed at the existing file's path. It then counts in the
    // status totals, and its next prepare takes the own-record branch.
    if (!upsertBackupAsset(db, user, duplicatePath, "completed", req)) {
      return c.Error(500, "failed to register duplicate backup");
    }
    return c.JSON(200, http::Obj({{"already_exists", true},
                                  {"duplicate", true},
                                  {"target_path", boost::json::value(duplicatePath)}}));
  }

  // A repeated announcement of unchanged content keeps its place, so an
  // interrupted upload resumes where it was.
  const std::string target = own && !own->targetPath.empty() && own->contentHash == req.contentHash
                                 ? own->targetPath
                                 : backupTargetPath(req);
  // Storing "pending" also clears completed_at and last_error of a previously completed row.
  if (!upsertBackupAsset(db, user, target, "pending", req)) return c.Error(500, "failed to prepare backup");
  c.JSON(200, http::Obj({{"already_exists", false}, {"duplicate", false}, {"target_path", boost::json::value(target)}}));
}

// target_path is compared exactly as passed, and a database error yields false just like a missing
// row.
bool backupAwaits(meta::DB& db, std::int64_t user, std::string_view targetPath) {
  auto found = db.QueryRow(
      "SELECT 1 FROM backup_assets WHERE user_id = ?1 AND target_path = ?2 AND status <> 'completed' LIMIT 1",
      {meta::Arg(user), meta::Arg(targetPath)}, [](const meta::Row&) {});
  return found && *found;
}

// Accepts only what PrepareBackup recorded for this user, device and source asset, and only marks
// the row completed once a file is in place at its target.
void Handler::CompleteBackup(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::string deviceID, sourceAssetID, contentHash, targetPath;
  // With "verify": true the stored file must have the prepared size and
  // content hash before the asset counts as backed up.
  std::optional<bool> verify;
  http::Binder binder;
  const http::Rules required = http::Rules().Required();
  binder.String("DeviceID", "device_id", &deviceID, required)
      .String("SourceAssetID", "source_asset_id", &sourceAssetID, required)
      .String("ContentHash", "content_hash", &contentHash, required)
      .String("TargetPath", "target_path", &targetPath, required)
      .OptBool("Verify", "verify", &verify);
  if (!http::BindJSON(c.Req(), binder)) return c.Error(400, "invalid backup completion");
  // Lower-cased before the check so an upper-case hash from the device matches the stored
  // lower-case one.
  contentHash = lower(std::move(contentHash));
  // Reserved paths are refused before any database lookup.
  if (!matchesBackupID(deviceID) || !matchesBackupID(sourceAssetID) || !matchesContentHash(contentHash) ||
      isReservedPath(targetPath)) {
    return c.Error(400, "invalid backup completion");
  }

  struct record {
    std::int64_t id = 0;
    std::string targetPath, contentHash, status;
    std::int64_t capturedAt = 0;
    std::int64_t size = 0;
  } row;
  auto found = db.QueryRow(
      "SELECT id, target_path, content_hash, status, captured_at, size FROM backup_assets "
      "WHERE user_id = ?1 AND device_id = ?2 AND source_asset_id = ?3",
      {meta::Arg(user), meta::Arg(deviceID), meta::Arg(sourceAssetID)}, [&](const meta::Row& r) {
        row = record{r.Int64(0), r.Text(1), r.Text(2), r.Text(3), r.Int64(4), r.Int64(5)};
      });
  if (!found) return c.Error(500, "failed to load backup asset");
  // No row for this user, device and source asset: the asset was never prepared, or it belongs to
  // another user.
  if (!*found) return c.Error(404, "backup asset not prepared");

  // The client path is cleaned before the comparison, so "/" followed by the target, or a path
  // whose ".." segments resolve to it, still matches.
  if (cleanRelativePath(targetPath) != row.targetPath || contentHash != row.contentHash) {
    return c.Error(409, "backup metadata mismatch");
  }
  const auto done = [&] {
    c.JSON(200, http::Obj({{"status", "completed"}, {"target_path", boost::json::value(row.targetPath)}}));
  };
  // An already completed row is answered without touching storage, so a repeated call succeeds
  // even after the file was removed.
  if (row.status == "completed") return done();

  // Only a stored file counts: a folder at the path is no backup.
  const Context ctx = c.Ctx();
  // A successful Get yields both the object's info and an open stream. The stream is closed on the
  // folder branch and after verification.
  auto obj = store.Get(ctx, user, row.targetPath);
  if (!obj) {
    if (obj.error().Is(storage::ErrNotFound)) return c.Error(409, "backup file is missing");
    return c.Error(500, "failed to verify backup file");
  }
  const bool isFile = !obj->Info.IsDir;
  if (!isFile) {
    (void)obj->Stream->Close();
    return c.Error(409, "backup file is missing");
  }
  if (verify.value_or(false)) {
    // The size first: a truncated upload needs no reading at all.
    if (obj->Info.Size != row.size) return c.Error(409, "backup file does not match");
    // The digest is computed over the stream and compared with the stored lower-case hash.
    auto digest = digests->Digest(user, *obj->Stream);
    if (!digest) return c.Error(500, "failed to verify backup file");
    if (*digest != row.contentHash) return c.Error(409, "backup file does not match");
  }
  (void)obj->Stream->Close();

  const std::string now = meta::NowNanos();
  // The update filters by user as well as by row id.
  if (auto r = db.Exec("UPDATE backup_assets SET status = 'completed', last_error = '', completed_at = ?1, "
                       "updated_at = ?1 WHERE id = ?2 AND user_id = ?3",
                       {meta::Arg(now), meta::Arg(row.id), meta::Arg(user)});
      !r) {
    return c.Error(500, "failed to complete backup");
  }
  // The index gets the capture time only after the row is completed; a reindex for the user is
  // triggered afterwards.
  indexer->setOriginalTime(ctx, user, row.targetPath, row.capturedAt);
  indexer->trigger(user);
  done();
}

// Groups the user's rows by status; groups other than "pending" and "completed" are read but not
// reported. A user without rows gets all zeros, and COALESCE keeps the sum of a group from being
// NULL.
void Handler::BackupStatus(http::Context& c) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::int64_t pending = 0, completed = 0, completedBytes = 0;
  auto st = db.Query(
      "SELECT status, COUNT(*), COALESCE(SUM(size), 0) FROM backup_assets WHERE user_id = ?1 GROUP BY status",
      {meta::Arg(user)}, [&](const meta::Row& row) {
        const std::string status = row.Text(0);
        if (status == "pending") {
          pending = row.Int64(1);
        } else if (status == "completed") {
          completed = row.Int64(1);
          completedBytes = row.Int64(2);
        }
        // Returning true keeps Query iterating over the remaining groups.
        return true;
      });
  if (!st) return c.Error(500, "failed to load backup status");
  c.JSON(200, http::Obj({{"completed", completed}, {"completed_bytes", completedBytes}, {"pending", pending}}));
}

}  // namespace orventa::media
