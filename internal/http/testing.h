// Test helpers for handlers: a response writer that records what a handler
// answers, and a request built from plain values.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace orventa::http::testing {

// Records status, headers (as they were when the header was committed) and
// body bytes. HEAD and bodyless statuses are not special here: the body
// holds whatever the handler wrote.
class Recorder final : public ResponseWriter {
 public:
  int status = 200;
  HeaderMap headers;       // committed headers (after WriteHeader)
  std::string body;
  bool wrote_header = false;
  bool flushed = false;
  bool aborted = false;   // AbortConnection was called
  bool broken = false;    // set by a test to act as a gone client

  HeaderMap& Header() override { return pending_; }
  void WriteHeader(int code) override {
    if (wrote_header) return;
    wrote_header = true;
    status = code;
    headers = pending_;
  }
  Status Write(std::string_view data) override {
    if (!wrote_header) WriteHeader(200);
    if (broken) return Fail("write: broken pipe");
    body.append(data);
    return Ok();
  }
  Status SendFile(int fd, std::uint64_t offset, std::uint64_t count) override {
    if (!wrote_header) WriteHeader(200);
    if (broken) return Fail("write: broken pipe");
    std::string chunk(65536, '\0');
    while (count > 0) {
      std::size_t want = count < chunk.size() ? static_cast<std::size_t>(count) : chunk.size();
      ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
      if (got <= 0) return Fail("unexpected EOF");
      body.append(chunk.data(), static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
      count -= static_cast<std::uint64_t>(got);
    }
    return Ok();
  }
  Status Flush() override {
    if (!wrote_header) WriteHeader(200);
    flushed = true;
    return Ok();
  }
  bool HeaderWritten() const override { return wrote_header; }
  int StatusCode() const override { return status; }
  std::uint64_t BytesWritten() const override { return body.size(); }
  bool Broken() const override { return broken; }
  void AbortConnection() override { aborted = true; }

  // First value of a committed header, or empty.
  std::string HeaderValue(std::string_view name) const {
    auto v = headers.Get(name);
    return v ? std::string(*v) : std::string();
  }

 private:
  HeaderMap pending_;
};

// A request as the server would hand it over: the body (if any) with its
// Content-Length, the given header fields and a peer address.
inline std::unique_ptr<Request> NewRequest(std::string method, std::string target, std::string body = {},
                                           std::vector<std::pair<std::string, std::string>> header_fields = {},
                                           std::string remote_addr = "192.0.2.1:41234") {
  auto req = std::make_unique<Request>(std::move(method), std::move(target));
  for (auto& [k, v] : header_fields) req->Headers().Add(k, v);
  req->SetRemoteAddr(std::move(remote_addr));
  if (!body.empty()) {
    req->SetContentLength(body.size());
    req->SetBody(std::make_unique<StringBodyReader>(std::move(body)));
  }
  return req;
}

}  // namespace orventa::http::testing
