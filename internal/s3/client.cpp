/*
 * Speaks a signed HTTP protocol to an S3-style object store through libcurl. Each operation fills
 * a Transfer with its method, key, query, headers and body. run() then borrows a pooled easy
 * handle, prepare() signs the request and installs the callbacks, and libcurl performs it.
 * outcome() turns the transport result, any callback failure, the HTTP status and any XML error
 * body into one Status, and the handle goes back to the pool. ObjectReader drives the same kind of
 * Transfer through a multi handle, so a GET body arrives only as fast as its reader consumes it.
 */
#include "internal/s3/client.h"

#include <curl/curl.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "internal/common/format.h"

namespace orventa::s3 {

namespace {

// release() keeps at most this many handles for reuse and cleans up any beyond it.
constexpr std::size_t kMaxIdleHandles = 16;
// Answers read into memory (listings, errors, upload ids) are small; a
// larger one is cut, which makes it fail to parse rather than grow.
constexpr std::size_t kMaxAnswer = 8u << 20;
// libcurl's buffer for a large request body, per transfer.
constexpr std::size_t kUploadBuffer = 512u << 10;
// Bytes of a streamed GET kept while its reader does not read.
constexpr std::size_t kMaxPending = 256u << 10;

// Computed once; it is the payload hash of every request without a body.
const std::string& emptyHash() {
  static const std::string h = Sha256Hex("");
  return h;
}

// call_once makes the process-wide libcurl setup happen exactly once, even when several Clients
// are built at the same time on different threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names are stored lowercased so that header() lookups with lowercase names match whatever
// case the server used.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Converts seconds to nanoseconds; an int64 holds this until about the year 2262.
std::int64_t nanos(std::time_t t) { return static_cast<std::int64_t>(t) * 1'000'000'000; }

// "Wed, 16 Dec 2026 02:39:46 GMT"
std::int64_t parseHTTPDate(const std::string& s) {
  std::tm tm{};
  // The format stops before the zone name, and timegm reads the fields as UTC. Unparsable or
  // missing text gives 0.
  if (::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm) == nullptr) return 0;
  return nanos(::timegm(&tm));
}

// "2026-12-16T02:39:46.618Z", in whole seconds: HEAD answers tell no
// more, and one object must have one time whichever way it was asked for.
std::int64_t parseISODate(const char* s) {
  std::tm tm{};
  // The fraction and the trailing Z are left unparsed, so the time is truncated to whole seconds.
  if (::strptime(s, "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  return nanos(::timegm(&tm));
}

std::string unquote(std::string s) {
  // Removes one pair of surrounding quotes, so a quoted tag comes back bare. A lone quote
  // character, or text that is not wrapped at both ends, is returned unchanged.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// Lets the Transfer own the curl header list and free it only once the transfer and the Transfer
// are both gone.
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One request and its answer, with what libcurl's callbacks need.
struct Client::Transfer {
  // The request.
  std::string method;
  std::string key;  // "" for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;  // signed, besides host, date and payload hash
  Reader* body = nullptr;       // streamed body of bodySize bytes
  std::int64_t bodySize = 0;
  std::string bytes;            // small body held in memory (XML)
  const Sink* sink = nullptr;   // receives a 2xx answer's body
  // Set only by Open; it makes onWrite buffer the body and pause instead of calling a sink.
  bool pull = false;            // a 2xx body goes to pending, read by an ObjectReader
  const Context* ctx = nullptr;

  // The answer.
  long code = 0;
  // Also receives every non-2xx body, so outcome can read the store's XML error from it.
  std::string answer;           // non-streamed body (capped)
  std::vector<Header> answerHeaders;  // names lowercased
  std::string pending;          // pull mode: received, not yet read
  // Set when onWrite refused data. The refused bytes are delivered again after pump unpauses the
  // handle.
  bool paused = false;
  std::optional<Error> callbackErr;  // the body's reader or the sink failed

  // Borrowed from the pool for the life of one transfer and handed back through release().
  CURL* curl = nullptr;
  // libcurl keeps a pointer to this list rather than a copy, so it must outlive the perform.
  std::unique_ptr<curl_slist, CurlSlistFree> headerList;
  // Filled by libcurl with a specific transport error; outcome prefers it to the generic text for
  // the code.
  char errbuf[CURL_ERROR_SIZE] = {};

  // Linear, case-sensitive search in which the first match wins. Callers pass lowercase names, and
  // a missing header yields an empty string.
  std::string header(std::string_view name) const {
    for (const Header& h : answerHeaders) {
      if (h.Name == name) return h.Value;
    }
    return {};
  }
  std::string what() const { return Format("s3 {} {}", method, key.empty() ? std::string("bucket") : key); }
};

// Pops the most recently released handle under the lock. A new handle is created outside the lock,
// and curl_easy_init may return null.
void* Client::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::release(void* h) {
  // A null handle, left by a failed acquire, is ignored.
  if (h == nullptr) return;
  // Reset keeps the handle's connections for the next request.
  curl_easy_reset(static_cast<CURL*>(h));
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

// Trailing slashes are trimmed so that Endpoint plus a path beginning with a slash never doubles
// the slash. host_ keeps the authority after the scheme and before the first slash, port included,
// because it is signed as the host header.
Client::Client(Options opts) : opts_(std::move(opts)) {
  globalInit();
  while (!opts_.Endpoint.empty() && opts_.Endpoint.back() == '/') opts_.Endpoint.pop_back();
  cred_ = Credentials{opts_.AccessKey, opts_.SecretKey, opts_.Region, "s3"};
  std::string_view ep = opts_.Endpoint;
  if (const auto p = ep.find("://"); p != std::string_view::npos) ep.remove_prefix(p + 3);
  host_ = std::string(ep.substr(0, ep.find('/')));
}

Client::~Client() {
  // Only idle handles are freed; any handle still inside a transfer is not tracked here.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

namespace callbacks {

template <typename T>
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<T*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // After an interim answer such as 100 Continue, a fresh status line starts a new set of
    // headers, so the earlier ones are dropped.
    t->answerHeaders.clear();  // a new answer (after an interim one)
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->answerHeaders.push_back(Header{lower(line.substr(0, colon)), std::string(value)});
  return size * n;
}

template <typename T>
std::size_t onWrite(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<T*>(ud);
  const std::size_t len = size * n;
  // The status is fetched lazily with the first body chunk, because the routing below depends on
  // it.
  if (t->code == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->code);
  const bool success = t->code >= 200 && t->code < 300;
  if (success && t->pull) {
    // Once pending already holds kMaxPending bytes, this chunk is refused without being stored.
    // libcurl holds it and offers it again after the pause is lifted, so no bytes are lost.
    if (t->pending.size() >= kMaxPending) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(p, len);
    return len;
  }
  if (success && t->sink != nullptr) {
    if (auto st = (*t->sink)(p, len); !st) {
      t->callbackErr = st.error();
      // Returning fewer bytes than offered makes libcurl abort. outcome reports callbackErr before
      // the transport code.
      return 0;
    }
    return len;
  }
  // Keeps at most kMaxAnswer bytes but still claims the whole chunk, so the transfer finishes with
  // a truncated body instead of failing mid-stream.
  if (t->answer.size() < kMaxAnswer) t->answer.append(p, std::min(len, kMaxAnswer - t->answer.size()));
  return len;
}

template <typename T>
std::size_t onRead(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<T*>(ud);
  // Fills libcurl's buffer directly from the caller's Reader; a return of 0 tells libcurl the body
  // has ended.
  auto got = t->body->Read(p, size * n);
  if (!got) {
    t->callbackErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

template <typename T>
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK. libcurl calls this periodically even
  // while idle, so a cancelled context stops a stalled transfer too.
  return static_cast<T*>(ud)->ctx->Done() ? 1 : 0;
}

}  // namespace callbacks

// Builds a path-style URL with the bucket, then the key, and signs the method, path, query, the
// caller's headers and three added headers.
void Client::prepare(Transfer& t) {
  CURL* curl = t.curl;
  std::string path = "/" + UriEncode(opts_.Bucket, false);
  if (!t.key.empty()) path += "/" + UriEncode(t.key, true);
  const std::string query = CanonicalQuery(t.query);
  std::string url = opts_.Endpoint + path;
  if (!query.empty()) url += "?" + query;

  SignInput in;
  in.Method = t.method;
  in.Path = path;
  in.Query = t.query;
  in.AmzDate = AmzDate(static_cast<long long>(std::time(nullptr)));
  // A streamed body is read once, while it is being sent, so it cannot be hashed beforehand and is
  // marked unsigned instead.
  if (t.body != nullptr) {
    in.PayloadHash = std::string(kUnsignedPayload);
  } else {
    in.PayloadHash = t.bytes.empty() ? emptyHash() : Sha256Hex(t.bytes);
  }
  in.Headers = t.headers;
  in.Headers.push_back(Header{"host", host_});
  in.Headers.push_back(Header{"x-amz-date", in.AmzDate});
  in.Headers.push_back(Header{"x-amz-content-sha256", in.PayloadHash});

  curl_slist* list = nullptr;
  for (const Header& h : in.Headers) list = curl_slist_append(list, (h.Name + ": " + h.Value).c_str());
  // The Authorization header is computed over every header appended before it, so those must not
  // change afterwards.
  list = curl_slist_append(list, ("Authorization: " + Authorization(cred_, in)).c_str());
  // No 100-continue round trip, no form content type on POSTs.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Content-Type:");
  // An empty value after the colon removes that libcurl default header. Accept is dropped as well.
  list = curl_slist_append(list, "Accept:");
  t.headerList.reset(list);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Stops libcurl from collapsing dot segments in a key, which keeps the sent path identical to
  // the signed one.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Prevents libcurl from using signals for timeouts, which a multithreaded process cannot allow.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(opts_.ConnectTimeout.count()));
  // Aborts when fewer than 1 byte per second moves for StallTimeout seconds. This is the only time
  // bound on streamed transfers.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts_.StallTimeout.count()));
  // Only transfers held wholly in memory get an overall deadline; uploads and downloads of any
  // size may run long as long as they keep moving.
  if (t.body == nullptr && t.sink == nullptr && !t.pull) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(opts_.RequestTimeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, callbacks::onHeader<Transfer>);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, callbacks::onWrite<Transfer>);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, callbacks::onProgress<Transfer>);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  if (t.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (t.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, callbacks::onRead<Transfer>);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    // A PUT without a Reader, such as a copy, announces zero bytes.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.body != nullptr ? t.bodySize : 0));
    // A part of many MiB goes out in fewer, larger reads and sends than
    // through libcurl's 64 KiB default.
    if (t.body != nullptr && t.bodySize >= static_cast<std::int64_t>(kUploadBuffer)) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBuffer));
    }
  } else if (t.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size is set before COPYPOSTFIELDS so libcurl copies exactly that many bytes instead of
    // measuring a C string. An empty body gives an empty POST.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.bytes.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, t.bytes.c_str());
  } else if (t.method != "GET") {
    // DELETE and any other verb are sent as a custom request; GET needs no option.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
}

namespace {

// The error a finished transfer reports: the transport's, the callbacks',
// or the store's answer (its XML error code when it sent one).
template <typename T>
Status outcome(T& t, CURLcode rc) {
  // Order matters. A sink or reader failure and a cancelled context both surface from libcurl as
  // an abort, so those causes are checked before the generic transport error.
  if (t.callbackErr) return Fail(*t.callbackErr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.ctx->Done()) return Fail(t.ctx->Err().error());
  if (rc != CURLE_OK) {
    std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(Format("{}: {}", t.what(), detail));
  }
  // Read again here because onWrite sets the code only when a body arrives, and HEAD answers and
  // empty answers have none.
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.code);
  std::string code;
  std::string message;
  if (!t.answer.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(t.answer.data(), t.answer.size())) {
      if (auto err = doc.child("Error")) {
        code = err.child_value("Code");
        message = err.child_value("Message");
      }
    }
  }
  // Some answers are 200 with an error inside (copies, completions).
  if (t.code >= 200 && t.code < 300 && code.empty()) return Ok();
  // HEAD answers carry no body: the status tells what went wrong.
  if (code.empty() && t.code == 404) code = t.key.empty() ? "NoSuchBucket" : "NoSuchKey";
  // Example: a HEAD on a missing key answers 404 with no body, so the code becomes NoSuchKey and
  // the error wraps ErrNoSuchKey.
  if (code.empty()) code = t.code == 403 ? "AccessDenied" : "Error";
  std::string text = Format("{}: {} (HTTP {})", t.what(), code, t.code);
  if (!message.empty()) text += ": " + message;
  // Every 404 wraps ErrNoSuchKey, whatever the XML code, so callers can test for a missing object
  // or upload with one check.
  if (t.code == 404) return Fail(ErrNoSuchKey.Wrap(text));
  return Fail(text);
}

}  // namespace

// The handle goes back to the pool only after outcome, which still reads the response code from
// it.
Status Client::run(Transfer& t) {
  t.curl = static_cast<CURL*>(acquire());
  if (t.curl == nullptr) return Fail(Format("{}: cannot start a transfer", t.what()));
  prepare(t);
  const CURLcode rc = curl_easy_perform(t.curl);
  Status st = outcome(t, rc);
  release(std::exchange(t.curl, nullptr));
  return st;
}

Status Client::HeadBucket(const Context& ctx) {
  Transfer t;
  t.method = "HEAD";
  t.ctx = &ctx;
  return run(t);
}

Result<ObjectInfo> Client::Head(const Context& ctx, std::string_view key) {
  Transfer t;
  t.method = "HEAD";
  t.key = key;
  t.ctx = &ctx;
  if (auto st = run(t); !st) return Fail(st.error());
  ObjectInfo info;
  info.Key = key;
  // strtoll yields 0 when the header is absent.
  info.Size = std::strtoll(t.header("content-length").c_str(), nullptr, 10);
  info.ModTime = parseHTTPDate(t.header("last-modified"));
  info.ETag = unquote(t.header("etag"));
  return info;
}

Status Client::Put(const Context& ctx, std::string_view key, Reader& body, std::int64_t size) {
  Transfer t;
  t.method = "PUT";
  t.key = key;
  t.ctx = &ctx;
  t.body = &body;
  t.bodySize = size;
  return run(t);
}

Status Client::Delete(const Context& ctx, std::string_view key) {
  Transfer t;
  t.method = "DELETE";
  t.key = key;
  t.ctx = &ctx;
  auto st = run(t);
  // Deleting an already missing key counts as success, so a repeated delete does not fail.
  if (!st && st.error().Is(ErrNoSuchKey)) return Ok();
  return st;
}

Status Client::Get(const Context& ctx, std::string_view key, std::int64_t offset, std::int64_t length,
                   const Sink& sink) {
  Transfer t;
  t.method = "GET";
  t.key = key;
  t.ctx = &ctx;
  t.sink = &sink;
  // Example: offset 100 with length 50 sends bytes=100-149; a negative length reads to the end;
  // offset 0 with a negative length sends no range and fetches the whole object.
  if (offset > 0 || length >= 0) {
    t.headers.push_back(Header{"range", length >= 0 ? Format("bytes={}-{}", offset, offset + length - 1)
                                                    : Format("bytes={}-", offset)});
  }
  return run(t);
}

// Optional parameters are added only when non-empty. The store's Date header is returned so that
// ListUploads can judge ages by the server's clock.
Result<std::string> Client::getListing(const Context& ctx, Query query, std::initializer_list<OptionalParam> optional,
                                       pugi::xml_document& doc) {
  Transfer t;
  t.method = "GET";
  t.ctx = &ctx;
  t.query = std::move(query);
  for (const auto& [name, value] : optional) {
    if (!value.empty()) t.query.emplace_back(name, std::string(value));
  }
  if (auto st = run(t); !st) return Fail(st.error());
  // An answer cut at kMaxAnswer fails here as unreadable rather than being half-read.
  if (!doc.load_buffer(t.answer.data(), t.answer.size())) return Fail(Format("{}: unreadable listing", t.what()));
  return t.header("date");
}

Result<ListPage> Client::List(const Context& ctx, std::string_view prefix, std::string_view delimiter,
                              std::string_view token, int maxKeys) {
  pugi::xml_document doc;
  auto got = getListing(ctx, {{"list-type", "2"}, {"max-keys", std::to_string(maxKeys)}},
                        {{"prefix", prefix}, {"delimiter", delimiter}, {"continuation-token", token}}, doc);
  if (!got) return Fail(got.error());
  const auto root = doc.child("ListBucketResult");
  ListPage page;
  for (auto c : root.children("Contents")) {
    ObjectInfo o;
    o.Key = c.child_value("Key");
    o.Size = std::strtoll(c.child_value("Size"), nullptr, 10);
    o.ModTime = parseISODate(c.child_value("LastModified"));
    o.ETag = unquote(c.child_value("ETag"));
    page.Objects.push_back(std::move(o));
  }
  for (auto p : root.children("CommonPrefixes")) page.Prefixes.emplace_back(p.child_value("Prefix"));
  // A truncated page must carry a token, or a caller looping on NextToken would restart from the
  // first page forever.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.NextToken = root.child_value("NextContinuationToken");
    if (page.NextToken.empty()) return Fail("s3 GET bucket: truncated listing without a continuation");
  }
  return page;
}

Result<std::string> Client::Copy(const Context& ctx, std::string_view from, std::string_view to) {
  Transfer t;
  t.method = "PUT";
  t.key = to;
  t.ctx = &ctx;
  // The source names the same bucket as the target; the key is encoded the same way as in request
  // paths.
  t.headers.push_back(Header{"x-amz-copy-source", "/" + UriEncode(opts_.Bucket, false) + "/" + UriEncode(from, true)});
  if (auto st = run(t); !st) return Fail(st.error());
  pugi::xml_document doc;
  doc.load_buffer(t.answer.data(), t.answer.size());
  return unquote(doc.child("CopyObjectResult").child_value("ETag"));
}

Result<std::string> Client::CreateMultipart(const Context& ctx, std::string_view key) {
  Transfer t;
  t.method = "POST";
  t.key = key;
  t.ctx = &ctx;
  t.query = {{"uploads", ""}};
  if (auto st = run(t); !st) return Fail(st.error());
  pugi::xml_document doc;
  doc.load_buffer(t.answer.data(), t.answer.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return Fail(Format("{}: no upload id in the answer", t.what()));
  return id;
}

Result<std::string> Client::UploadPart(const Context& ctx, std::string_view key, std::string_view uploadId,
                                       int number, Reader& body, std::int64_t size) {
  Transfer t;
  t.method = "PUT";
  t.key = key;
  t.ctx = &ctx;
  t.query = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadId)}};
  t.body = &body;
  t.bodySize = size;
  if (auto st = run(t); !st) return Fail(st.error());
  std::string etag = unquote(t.header("etag"));
  if (etag.empty()) return Fail(Format("{}: part {} without an ETag", t.what(), number));
  return etag;
}

Status Client::CompleteMultipart(const Context& ctx, std::string_view key, std::string_view uploadId,
                                 const std::vector<Part>& parts) {
  Transfer t;
  t.method = "POST";
  t.key = key;
  t.ctx = &ctx;
  t.query = {{"uploadId", std::string(uploadId)}};
  // Parts are listed in the order given. Each ETag is stored bare, so it is quoted again here.
  t.bytes = "<CompleteMultipartUpload>";
  for (const Part& p : parts) {
    t.bytes += Format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag></Part>", p.Number, p.ETag);
  }
  t.bytes += "</CompleteMultipartUpload>";
  return run(t);
}

Status Client::AbortMultipart(const Context& ctx, std::string_view key, std::string_view uploadId) {
  Transfer t;
  t.method = "DELETE";
  t.key = key;
  t.ctx = &ctx;
  t.query = {{"uploadId", std::string(uploadId)}};
  auto st = run(t);
  // An upload already gone counts as aborted.
  if (!st && st.error().Is(ErrNoSuchKey)) return Ok();
  return st;
}

Result<UploadPage> Client::ListUploads(const Context& ctx, std::string_view prefix, std::string_view keyMarker,
                                       std::string_view uploadIdMarker, int maxUploads) {
  pugi::xml_document doc;
  auto date = getListing(ctx, {{"uploads", ""}, {"max-uploads", std::to_string(maxUploads)}},
                         {{"prefix", prefix}, {"key-marker", keyMarker}, {"upload-id-marker", uploadIdMarker}}, doc);
  if (!date) return Fail(date.error());
  const auto root = doc.child("ListMultipartUploadsResult");
  UploadPage page;
  page.Date = parseHTTPDate(*date);
  for (auto u : root.children("Upload")) {
    page.Uploads.push_back(
        UploadInfo{u.child_value("Key"), u.child_value("UploadId"), parseISODate(u.child_value("Initiated"))});
  }
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.NextKeyMarker = root.child_value("NextKeyMarker");
    page.NextUploadIdMarker = root.child_value("NextUploadIdMarker");
    if (page.NextKeyMarker.empty() && page.NextUploadIdMarker.empty()) {
      return Fail("s3 GET bucket: truncated listing without a next marker");
    }
  }
  return page;
}

Result<std::string> Client::UploadPartCopy(const Context& ctx, std::string_view key, std::string_view uploadId,
                                           int number, std::string_view from, std::int64_t first,
                                           std::int64_t last) {
  Transfer t;
  t.method = "PUT";
  t.key = key;
  t.ctx = &ctx;
  t.query = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadId)}};
  t.headers.push_back(Header{"x-amz-copy-source", "/" + UriEncode(opts_.Bucket, false) + "/" + UriEncode(from, true)});
  // The range is inclusive, so first 0 and last 99 copy 100 bytes.
  t.headers.push_back(Header{"x-amz-copy-source-range", Format("bytes={}-{}", first, last)});
  if (auto st = run(t); !st) return Fail(st.error());
  pugi::xml_document doc;
  doc.load_buffer(t.answer.data(), t.answer.size());
  std::string etag = unquote(doc.child("CopyPartResult").child_value("ETag"));
  if (etag.empty()) return Fail(Format("{}: part {} without an ETag", t.what(), number));
  return etag;
}

// A GET driven by a multi handle, so the body is taken from libcurl only
// as fast as the reader reads it.
struct ObjectReader::Impl {
  Client* client = nullptr;
  // The Impl keeps its own copy of the context, so t.ctx stays valid for the reader's whole life.
  Context ctx = Context::Background();
  Client::Transfer t;
  CURLM* multi = nullptr;
  // Bytes before off have already been returned to the reader; once everything is consumed, Read
  // resets both.
  std::size_t off = 0;  // read position in t.pending
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> err;

  ~Impl() {
    if (multi != nullptr) {
      // The easy handle leaves the multi handle before either is cleaned up. An unfinished
      // transfer then gives up its connection, and the handle returns to the pool.
      curl_multi_remove_handle(multi, t.curl);
      curl_multi_cleanup(multi);
    }
    // A transfer cut short closes its connection; the handle is reused.
    client->release(std::exchange(t.curl, nullptr));
  }

  // Moves the transfer on until something is pending or it ended.
  Status pump() {
    // Loops until unread bytes exist or the transfer has ended.
    while (off >= t.pending.size() && !done) {
      if (t.paused) {
        t.paused = false;
        curl_easy_pause(t.curl, CURLPAUSE_CONT);
        // Unpausing can make libcurl deliver the held data at once, inside this call, so the
        // buffer is checked again before anything else runs.
        if (off < t.pending.size()) break;
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return Fail(Format("{}: transfer failed", t.what()));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      // The wait is skipped whenever progress was made, so the loop polls for up to 200 ms only
      // while nothing happened.
      if (done || off < t.pending.size() || t.paused) continue;
      curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    }
    // Data left unread at the end still comes out: a successful outcome returns Ok and Read serves
    // the remaining bytes.
    if (done) {
      if (auto st = outcome(t, result); !st) return st;
    }
    return Ok();
  }
};

ObjectReader::ObjectReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ObjectReader::~ObjectReader() = default;

Result<std::size_t> ObjectReader::Read(char* buf, std::size_t n) {
  Impl& m = *impl_;
  // A failure is sticky; every later Read repeats the first error.
  if (m.err) return Fail(*m.err);
  if (auto st = m.pump(); !st) {
    m.err = st.error();
    return Fail(st.error());
  }
  // Zero bytes with success means the end of the object, because pump returns with nothing pending
  // only when the transfer is done.
  const std::size_t k = std::min(n, m.t.pending.size() - m.off);
  std::memcpy(buf, m.t.pending.data() + m.off, k);
  m.off += k;
  // Clearing the buffer once it is drained keeps pending near kMaxPending instead of growing with
  // the object.
  if (m.off == m.t.pending.size()) {
    m.t.pending.clear();
    m.off = 0;
  }
  return k;
}

Result<std::unique_ptr<ObjectReader>> Client::Open(const Context& ctx, std::string_view key, std::int64_t offset,
                                                   std::int64_t length) {
  // Builds the same kind of Transfer that Get does, but in pull mode and without an overall
  // timeout.
  auto impl = std::make_unique<ObjectReader::Impl>();
  impl->client = this;
  impl->ctx = ctx;
  Transfer& t = impl->t;
  t.method = "GET";
  t.key = key;
  t.ctx = &impl->ctx;
  t.pull = true;
  if (offset > 0 || length >= 0) {
    t.headers.push_back(Header{"range", length >= 0 ? Format("bytes={}-{}", offset, offset + length - 1)
                                                    : Format("bytes={}-", offset)});
  }
  t.curl = static_cast<CURL*>(acquire());
  if (t.curl == nullptr) return Fail(Format("{}: cannot start a transfer", t.what()));
  prepare(t);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr || curl_multi_add_handle(impl->multi, t.curl) != CURLM_OK) {
    return Fail(Format("{}: cannot start a transfer", t.what()));
  }
  // The store's refusal (a missing key, say) is known before the first read.
  if (auto st = impl->pump(); !st) return Fail(st.error());
  return std::unique_ptr<ObjectReader>(new ObjectReader(std::move(impl)));
}

}  // namespace orventa::s3
