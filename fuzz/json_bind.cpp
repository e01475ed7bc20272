// JSON request bodies: the scanner that reads the first value of a body,
// and the binder on top of it with fields of every kind and rule.
//
// Boost.JSON is the reference for well-formed documents: a body it parses
// whole (one value, white space around it) must scan, with the same kind
// and, for an object without repeated keys, the same members and string
// texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/http/bind.h"
#include "internal/http/json_scan.h"

namespace {

using orventa::http::JSONKind;

JSONKind KindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return JSONKind::kNull;
    case boost::json::kind::bool_:
      return JSONKind::kBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return JSONKind::kNumber;
    case boost::json::kind::string:
      return JSONKind::kString;
    case boost::json::kind::array:
      return JSONKind::kArray;
    case boost::json::kind::object:
      return JSONKind::kObject;
  }
  return JSONKind::kNull;
}

[[noreturn]] void Mismatch(std::string_view body, const char* what) {
  std::fprintf(stderr, "scanner and Boost.JSON disagree (%s) on: %.*s\n", what, static_cast<int>(body.size()),
               body.data());
  std::abort();
}

void CompareWithBoost(std::string_view body) {
  boost::json::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 1000;
  boost::json::value v = boost::json::parse(body, ec, {}, opt);
  if (ec) return;
  auto scanned = orventa::http::ScanJSONObject(body);
  if (!scanned) Mismatch(body, scanned.error().message().c_str());
  if (scanned->kind != KindOf(v)) Mismatch(body, "kind");
  if (!v.is_object()) return;
  std::set<std::string> keys;
  for (const auto& m : scanned->members) keys.insert(m.key);
  if (keys.size() != scanned->members.size()) return;  // repeated keys: who wins is the binder's business
  const boost::json::object& obj = v.as_object();
  if (obj.size() != scanned->members.size()) Mismatch(body, "member count");
  for (const auto& m : scanned->members) {
    const boost::json::value* bv = obj.if_contains(m.key);
    if (bv == nullptr) Mismatch(body, "member key");
    if (KindOf(*bv) != m.kind) Mismatch(body, "member kind");
    if (m.kind == JSONKind::kString && std::string_view(bv->as_string()) != m.text) Mismatch(body, "string text");
    if (m.kind == JSONKind::kBool && bv->as_bool() != m.boolean) Mismatch(body, "bool value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  CompareWithBoost(body);

  using orventa::http::Rules;
  std::string username, email, password;
  std::int64_t size_field = 0;
  bool admin = false;
  std::optional<std::string> path;
  std::optional<bool> pinned;
  std::optional<std::int64_t> limit;
  orventa::http::Binder b;
  b.String("Username", "username", &username, Rules().Required().Min(3).Max(32))
      .String("Email", "email", &email, Rules().Email())
      .String("Password", "password", &password, Rules().Required().Min(8))
      .Int64("Size", "size", &size_field, Rules().Min(0).Max(1 << 30))
      .Bool("Admin", "admin", &admin)
      .OptString("Path", "path", &path, Rules().Max(4096))
      .OptBool("Pinned", "pinned", &pinned)
      .OptInt64("Limit", "limit", &limit, Rules().Required().Min(1));
  auto st = b.Bind(body);
  if (!st && st.error().message().empty()) std::abort();
  return 0;
}
