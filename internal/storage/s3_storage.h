// S3Storage keeps each user's tree in an S3 bucket: the file at <path> of
// user <id> is the object "<prefix>/<id>/<path>"; a folder is the prefix of
// the objects below it, and an empty folder is kept by a marker object
// "<prefix>/<id>/<path>/". Writes are single objects replaced whole, so
// readers see the old or the new content, never a part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/s3/client.h"
#include "internal/storage/storage.h"

namespace orventa::storage {

class S3Storage final : public StorageBackend {
 public:
  // Objects up to this size go up in one request; larger ones in parts of
  // at least this size (more for large declared sizes, up to kMaxPartSize),
  // with at most kPartsInFlight parts being sent while the next is read.
  static constexpr std::size_t kMinPartSize = 8u << 20;
  static constexpr std::size_t kMaxPartSize = 64u << 20;
  static constexpr int kPartsInFlight = 2;
  // The longest name of one file or folder, in bytes, as on the usual disks.
  static constexpr std::size_t kMaxNameLength = 255;

  // prefix: without leading or trailing "/", may be empty. spoolDir: a
  // folder on the local disk for form parts on their way up.
  S3Storage(std::unique_ptr<s3::Client> client, std::string prefix, std::string spoolDir);

  Status Delete(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<bool> Exists(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<Object> Get(const Context& ctx, std::int64_t user, std::string_view path) override;
  Result<std::vector<FileInfo>> List(const Context& ctx, std::int64_t user, std::string_view path) override;
  Tree ListRecursive(const Context& ctx, std::int64_t user) override;
  Status Mkdir(const Context& ctx, std::int64_t user, std::string_view path) override;
  Status Put(const Context& ctx, std::int64_t user, std::string_view path, Reader& in, std::int64_t size) override;
  std::string SpoolDir() const override { return spoolDir_; }

  s3::Client& Client() { return *client_; }
  // The key of a user's path ("" for the top: the user's prefix without "/").
  std::string Key(std::int64_t user, std::string_view rel) const;

 private:
  // The cleaned path relative to the user's top ("" for the top itself).
  Result<std::string> resolve(std::string_view path) const;
  // Whether any object lies below the folder key (marker included).
  Result<bool> hasChildren(const Context& ctx, const std::string& key);
  // Removes every object whose key starts with prefix.
  Status deletePrefix(const Context& ctx, const std::string& prefix);
  // Fails when a file lies where a folder above rel should be.
  Status noFileAbove(const Context& ctx, std::int64_t user, const std::string& rel, std::string_view op);
  Status putMarker(const Context& ctx, const std::string& folderKey);
  Status putMultipart(const Context& ctx, const std::string& key, Reader& in, std::string first,
                      std::size_t partSize);

  std::unique_ptr<s3::Client> client_;
  std::string prefix_;
  std::string spoolDir_;
};

// The backend on the configured bucket, after checking that the bucket
// answers to the credentials.
Result<std::unique_ptr<S3Storage>> NewS3Storage(const Context& ctx, s3::Options opts, std::string prefix,
                                                std::string spoolDir);

}  // namespace orventa::storage
