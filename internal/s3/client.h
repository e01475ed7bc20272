// A small S3 client over libcurl: objects of one bucket addressed by key,
// path-style URLs, Signature Version 4. Bodies are streamed both ways;
// errors carry the store's error code ("s3 GET a/b: NoSuchKey (HTTP 404)").
// Thread-safe: requests take a curl handle from a small pool, so
// connections are reused across requests and threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/reader.h"
#include "internal/s3/sigv4.h"

namespace pugi {
class xml_document;
}

namespace orventa::s3 {

// The key (or the bucket) is not there: 404 from the store.
inline const Error ErrNoSuchKey("no such key");

struct Options {
  std::string Endpoint;  // "http://127.0.0.1:7480", no trailing "/"
  std::string Bucket;
  std::string AccessKey;
  std::string SecretKey;
  std::string Region = "us-east-1";
  std::chrono::seconds ConnectTimeout{10};
  // A transfer moving less than one byte per second for this long fails.
  std::chrono::seconds StallTimeout{60};
  // Requests without a body to stream (HEAD, DELETE, listings, copies of
  // small objects) end after this long.
  std::chrono::seconds RequestTimeout{300};
};

struct ObjectInfo {
  std::string Key;
  std::int64_t Size = 0;
  std::int64_t ModTime = 0;  // nanoseconds since the Unix epoch, whole seconds
  std::string ETag;          // without quotes
};

struct ListPage {
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> Prefixes;  // common prefixes, when a delimiter was given
  std::string NextToken;              // empty on the last page
};

struct Part {
  int Number = 0;
  std::string ETag;
};

// A multipart upload begun and neither completed nor aborted.
struct UploadInfo {
  std::string Key;
  std::string UploadId;
  std::int64_t Initiated = 0;  // nanoseconds since the Unix epoch, whole seconds
};

struct UploadPage {
  std::vector<UploadInfo> Uploads;
  // Where the next page starts; both empty on the last page.
  std::string NextKeyMarker, NextUploadIdMarker;
  // The store's clock when it answered (its Date header), as Initiated.
  std::int64_t Date = 0;
};

// Receives the bytes of a GET as they arrive.
using Sink = std::function<Status(const char* data, std::size_t n)>;

class Client;

// The body of a GET in progress, read at the caller's pace: at most a few
// hundred KiB wait in memory while the caller does not read. Closing it
// early drops the connection.
class ObjectReader final : public Reader {
 public:
  ~ObjectReader() override;
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  friend class Client;
  struct Impl;
  explicit ObjectReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& Settings() const { return opts_; }

  // Whether the bucket is there and the credentials open it.
  Status HeadBucket(const Context& ctx);
  Result<ObjectInfo> Head(const Context& ctx, std::string_view key);
  // Stores size bytes read from body under key.
  Status Put(const Context& ctx, std::string_view key, Reader& body, std::int64_t size);
  // length < 0: to the end of the object.
  Result<std::unique_ptr<ObjectReader>> Open(const Context& ctx, std::string_view key, std::int64_t offset,
                                             std::int64_t length);
  Status Get(const Context& ctx, std::string_view key, std::int64_t offset, std::int64_t length, const Sink& sink);
  // Missing is success (as S3 answers).
  Status Delete(const Context& ctx, std::string_view key);
  // One page of ListObjectsV2.
  Result<ListPage> List(const Context& ctx, std::string_view prefix, std::string_view delimiter,
                        std::string_view token, int maxKeys = 1000);
  // Server-side copy within the bucket: the copy's ETag ("" when the
  // store did not say).
  Result<std::string> Copy(const Context& ctx, std::string_view from, std::string_view to);

  // Multipart upload: the upload id.
  Result<std::string> CreateMultipart(const Context& ctx, std::string_view key);
  // The part's ETag.
  Result<std::string> UploadPart(const Context& ctx, std::string_view key, std::string_view uploadId, int number,
                                 Reader& body, std::int64_t size);
  Status CompleteMultipart(const Context& ctx, std::string_view key, std::string_view uploadId,
                           const std::vector<Part>& parts);
  Status AbortMultipart(const Context& ctx, std::string_view key, std::string_view uploadId);
  // One page of the multipart uploads in progress whose keys start with
  // prefix (ListMultipartUploads), after the given markers.
  Result<UploadPage> ListUploads(const Context& ctx, std::string_view prefix, std::string_view keyMarker,
                                 std::string_view uploadIdMarker, int maxUploads = 1000);
  // Server-side copy of bytes [first, last] of the object from as a part
  // of the upload: the part's ETag.
  Result<std::string> UploadPartCopy(const Context& ctx, std::string_view key, std::string_view uploadId, int number,
                                     std::string_view from, std::int64_t first, std::int64_t last);

 private:
  friend class ObjectReader;
  struct Transfer;

  void* acquire();
  void release(void* curl);
  // Sets the transfer's handle up: URL, signature, timeouts, callbacks.
  void prepare(Transfer& t);
  // Runs the transfer to its end on the calling thread.
  Status run(Transfer& t);
  using Query = std::vector<std::pair<std::string, std::string>>;
  using OptionalParam = std::pair<const char*, std::string_view>;
  // A GET on the bucket with query, plus the optional parameters that have
  // a value; its XML answer parsed into doc, and the answer's Date header.
  Result<std::string> getListing(const Context& ctx, Query query, std::initializer_list<OptionalParam> optional,
                                 pugi::xml_document& doc);

  Options opts_;
  Credentials cred_;
  std::string host_;  // host[:port] as in the endpoint
  std::mutex mu_;
  std::vector<void*> idle_;  // pooled curl handles
};

}  // namespace orventa::s3
