// Serving the content of a seekable file: media type by name, byte ranges
// (single and multipart/byteranges) and conditional requests by
// modification time. No entity tags are produced and content is never
// sniffed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace orventa::http {

// Random-access content of a known size.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual std::uint64_t Size() const = 0;
  // A descriptor of a regular file holding the content from offset 0, sent
  // with ResponseWriter::SendFile; -1 when there is none.
  virtual int Fd() const { return -1; }
  // Up to n bytes from offset into buf; 0 past the end. Used when Fd() is -1.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) = 0;
};

// An open file descriptor (not owned) and its size.
class FdSource final : public ContentSource {
 public:
  FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  int Fd() const override { return fd_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) override;

 private:
  int fd_;
  std::uint64_t size_;
};

// Bytes in memory (not owned), such as a file compiled into the program.
class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  std::uint64_t Size() const override { return data_.size(); }
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// Writes the whole answer for req from src. name gives the media type by
// its extension unless a Content-Type header is already set (an empty one
// stays empty); an unknown type is "application/octet-stream".
// modtime_unix_seconds is the content's modification time, 0 when unknown
// (then no Last-Modified is sent and date conditions do not apply).
//
// Conditions are checked as RFC 9110 orders them: If-Match /
// If-Unmodified-Since (412), If-None-Match / If-Modified-Since (304 for GET
// and HEAD), then If-Range decides whether Range counts. More than 16
// ranges, or ranges whose total exceeds the size, are ignored (full
// content, 200); a Range that cannot
// be read or satisfied gets 416 with "Content-Range: bytes */size". Error
// answers are plain text and drop Cache-Control, Content-Encoding, ETag and
// Last-Modified. HEAD gets the headers only. Write failures end the answer
// early; there is nothing left to report then.
void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::int64_t modtime_unix_seconds,
                  ContentSource& src);

// Serves the regular file at local_path through ServeContent (media type by
// the file's own name, its modification time). A missing file answers 404
// "404 page not found" (a folder too), an unreadable one 403 "403
// Forbidden", any other failure 500 "500 Internal Server Error", all as
// plain text.
void ServeFile(Request& req, ResponseWriter& w, const std::string& local_path);

// "inline" or "attachment" with one file-name parameter, written as a
// token, a quoted string or the RFC 2231 filename* form (see
// FormatMediaType).
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

// Whether the request's If-Match header ("*" or entity tags separated by
// commas) names tag, compared strongly; nullopt without the header. For
// answers other than ServeContent's that carry an entity tag of their own.
std::optional<bool> IfMatchNames(const Request& req, std::string_view tag);

// A plain-text error answer: text and a line break, "Content-Type:
// text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", no
// Content-Length from before.
void TextError(ResponseWriter& w, int status, std::string_view text);

}  // namespace orventa::http
