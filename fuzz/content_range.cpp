// Byte ranges and conditional requests of the content server. The input is
// up to eight lines: the method (GET or HEAD chosen by the first byte of
// the line), then Range, If-Range, If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since and the entity tag the handler
// has set (empty lines leave a header out). Each request is served over
// contents of 0, 1 and 1000 bytes, and the answer must be consistent: the
// body matches Content-Length, a single range is exactly the bytes its
// Content-Range names, a whole answer is the whole content, and a 416
// names the size; each part of a multipart answer is the bytes it names.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/content.h"
#include "internal/http/testing.h"

namespace {

constexpr std::int64_t kModTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

[[noreturn]] void Bad(const std::string& what, std::uint64_t size) {
  std::fprintf(stderr, "content of %llu bytes: %s\n", static_cast<unsigned long long>(size), what.c_str());
  std::abort();
}

std::uint64_t Number(std::string_view s, std::uint64_t size) {
  std::uint64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) Bad("bad number in Content-Range", size);
  return v;
}

void Serve(const std::vector<std::string_view>& lines, std::uint64_t size) {
  std::string content(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
  static constexpr const char* kHeaders[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                                             "If-Unmodified-Since"};
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t i = 0; i < 6 && i + 1 < lines.size(); ++i) {
    if (!lines[i + 1].empty()) fields.emplace_back(kHeaders[i], std::string(lines[i + 1]));
  }
  const bool head = !lines.empty() && !lines[0].empty() && (lines[0][0] & 1);
  auto req = orventa::http::testing::NewRequest(head ? "HEAD" : "GET", "/f.txt", {}, fields);
  orventa::http::testing::Recorder w;
  if (lines.size() > 7 && !lines[7].empty()) w.Header().Set("ETag", std::string(lines[7]));
  orventa::http::MemorySource src(content);
  orventa::http::ServeContent(*req, w, "f.txt", kModTime, src);

  const std::string length = w.HeaderValue("Content-Length");
  if (!head && !length.empty() && length != std::to_string(w.body.size())) {
    Bad("Content-Length " + length + " but " + std::to_string(w.body.size()) + " bytes", size);
  }
  if (w.status == 200 && !head && w.body != content) Bad("200 without the whole content", size);
  if (w.status == 416 && w.HeaderValue("Content-Range").find('*') != std::string::npos &&
      w.HeaderValue("Content-Range") != "bytes */" + std::to_string(size)) {
    Bad("416 with " + w.HeaderValue("Content-Range"), size);
  }
  if (w.status == 206 && !head && w.HeaderValue("Content-Type").starts_with("multipart/byteranges")) {
    // Each part is exactly the bytes its own Content-Range names.
    std::string_view rest = w.body;
    constexpr std::string_view kField = "Content-Range: bytes ";
    int parts = 0;
    for (std::size_t at; (at = rest.find(kField)) != std::string_view::npos; ++parts) {
      rest.remove_prefix(at + kField.size());
      const std::size_t dash = rest.find('-'), slash = rest.find('/'), blank = rest.find("\r\n\r\n");
      if (dash == std::string_view::npos || slash == std::string_view::npos || blank == std::string_view::npos) {
        Bad("malformed part head", size);
      }
      const std::uint64_t first = Number(rest.substr(0, dash), size);
      const std::uint64_t last = Number(rest.substr(dash + 1, slash - dash - 1), size);
      if (first > last || last >= size) Bad("part of bytes " + std::string(rest.substr(0, slash)), size);
      rest.remove_prefix(blank + 4);
      if (rest.substr(0, last - first + 1) != std::string_view(content).substr(first, last - first + 1)) {
        Bad("part body is not bytes " + std::to_string(first) + "-" + std::to_string(last), size);
      }
      rest.remove_prefix(last - first + 1);
    }
    if (parts < 2) Bad("multipart answer of fewer than two parts", size);
  }
  if (w.status == 206 && w.HeaderValue("Content-Type").rfind("multipart/byteranges", 0) != 0) {
    // "bytes first-last/size"
    const std::string cr = w.HeaderValue("Content-Range");
    const std::size_t dash = cr.find('-'), slash = cr.find('/');
    if (!cr.starts_with("bytes ") || dash == std::string::npos || slash == std::string::npos || slash < dash) {
      Bad("206 with Content-Range " + cr, size);
    }
    const std::uint64_t first = Number(std::string_view(cr).substr(6, dash - 6), size);
    const std::uint64_t last = Number(std::string_view(cr).substr(dash + 1, slash - dash - 1), size);
    if (Number(std::string_view(cr).substr(slash + 1), size) != size || first > last || last >= size) {
      Bad("206 with Content-Range " + cr, size);
    }
    if (!head && w.body != content.substr(first, last - first + 1)) Bad("206 body is not " + cr, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (lines.size() < 8) {
    const std::size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  for (std::uint64_t n : {0, 1, 1000}) Serve(lines, n);
  return 0;
}
