// The device backup registry: which photos and videos of which device are
// stored where, so that nothing is uploaded twice. The routes are methods
// of the media Handler (backup.cpp); the rules they apply are here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::media {

// A device's announcement of one asset (the prepare request's body).
struct backupAssetRequest {
  std::string deviceID;
  std::string sourceAssetID;
  std::string originalName;
  std::string kind;
  std::int64_t size = 0;
  std::string contentHash;
  std::int64_t capturedAt = 0;  // ms since the Unix epoch
  std::int64_t modifiedAt = 0;  // ms since the Unix epoch; optional
};

// ^[A-Za-z0-9._-]{1,128}$, for device_id and source_asset_id.
bool matchesBackupID(std::string_view s);
// ^[0-9a-f]{64}$, for a content hash after lower-casing.
bool matchesContentHash(std::string_view s);

// True when every field of the announcement is acceptable.
bool validBackupAsset(const backupAssetRequest& req);

// The announcement as it is stored: the hash lower-cased, the name reduced
// to its last component, a missing modification time replaced by the
// capture time.
void normalizeBackupAsset(backupAssetRequest& req);

// Where a new asset is to be uploaded:
// backups/photos/<device>/<yyyy>/<mm>/<source id>-<name>, cleaned, dated
// by the capture time in UTC (the current month when that lies beyond
// year 9999). nowMillis is the current time.
std::string backupTargetPath(const backupAssetRequest& req, std::int64_t nowMillis);
std::string backupTargetPath(const backupAssetRequest& req);

// Inserts the asset's row or refreshes it (same user, device and source
// asset), with the target path and the status ("pending" or "completed").
Status upsertBackupAsset(meta::DB& db, std::int64_t user, std::string_view targetPath, std::string_view status,
                         const backupAssetRequest& req);

// Whether an asset of user that is not yet completed is to be stored at
// targetPath (cleaned): its completion may ask for a verification. False
// when the database cannot tell.
bool backupAwaits(meta::DB& db, std::int64_t user, std::string_view targetPath);

}  // namespace orventa::media
