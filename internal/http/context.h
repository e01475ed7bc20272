// Per-request state handed along a handler chain: the request, the writer,
// path parameters, a key/value store, the abort flag and the request's
// cancellation context.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace boost::json {
class value;
}

namespace orventa::http {

struct CookieSpec {
  std::string name;
  std::string value;      // query-escaped when written
  int max_age = 0;        // seconds; <0 deletes ("Max-Age=0"), 0 leaves it out
  std::string path;       // left out when empty
  std::string domain;     // left out when empty
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // "Lax", "Strict", "None" or empty
};

class Context {
 public:
  Context(Request& req, ResponseWriter& w) : req_(req), w_(w) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& Req() { return req_; }
  ResponseWriter& Writer() { return w_; }
  // Hand this to storage and other long work: it ends when the server shuts
  // down or the client is gone, so the work stops instead of running on
  // for nobody.
  const orventa::Context& Ctx() const { return req_.Ctx(); }

  // Path parameter (":id" or "*path"); empty when absent.
  std::string_view Param(std::string_view name) const;
  void AddParam(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }

  std::optional<std::string> Query(std::string_view key) const { return req_.Query(key); }
  std::string DefaultQuery(std::string_view key, std::string_view def) const;
  std::optional<std::string> Cookie(std::string_view name) const { return req_.Cookie(name); }
  std::string ClientIP() const { return req_.ClientIP(); }

  // Request-scoped values.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;
  template <typename T>
  const T* GetAs(const std::string& key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Stops the chain: no later handler runs.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Answers with a JSON document ("application/json; charset=utf-8").
  void JSON(int status, const boost::json::value& body);
  // Answers {"error": message}.
  void Error(int status, std::string_view message);
  void AbortWithError(int status, std::string_view message) {
    Error(status, message);
    Abort();
  }
  // Answers with a status and an empty body.
  void Status(int status);
  void Redirect(int status, std::string_view location);
  void SetCookie(const CookieSpec& cookie);

 private:
  Request& req_;
  ResponseWriter& w_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  bool aborted_ = false;
};

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

}  // namespace orventa::http
