// Reads the first JSON value of a request body the way a streaming decoder
// does: leading white space is skipped, bytes after the value are not
// looked at, and failures carry the decoder's usual texts ("EOF" for no
// value at all, "unexpected EOF" for a cut-off one, "invalid character 'x'
// looking for beginning of value" and the like for bad syntax).
//
// Only the top level is kept: for an object its members with their kinds,
// the unescaped text of strings and the literal text of numbers. Nested
// values are checked and skipped without recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace orventa::http {

enum class JSONKind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
const char* JSONKindName(JSONKind kind);

struct JSONMember {
  std::string key;
  JSONKind kind = JSONKind::kNull;
  std::string text;  // string: unescaped text; number: the literal
  bool boolean = false;
};

struct JSONTopValue {
  JSONKind kind = JSONKind::kNull;
  std::vector<JSONMember> members;  // object only, in document order
};

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxJSONDepth = 10000;

Result<JSONTopValue> ScanJSONObject(std::string_view body);

}  // namespace orventa::http
