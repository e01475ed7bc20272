// The one JSON request binder. Member names match a field exactly, else
// without regard to letter case (a later duplicate member wins); unknown
// members are ignored; a JSON null leaves a plain field unchanged and
// empties an optional one. Only the first JSON value of the body is read.
// After decoding, the rules are checked field by field in declaration order
// and every failing field adds one line
// "Key: '<Field>' Error:Field validation for '<Field>' failed on the '<tag>' tag".
// Decoding failures give the decoder's message: "EOF" for an empty body,
// "unexpected EOF" for a cut-off one, "invalid character 'x' looking for
// beginning of value" and the like for bad syntax, "json: cannot unmarshal
// string into field size of type int64" for a wrong type (also for a number
// that is not an integer in range), "json: cannot unmarshal array into
// object" for a body that is not an object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/http/request.h"

namespace orventa::http {

// Checked in this order, the first broken rule of a field reported. An
// optional field that is absent is checked for required only. Build with
// Rules().Required().Min(3): designated initializers that leave members
// out draw a compiler warning.
struct Rules {
  bool required = false;           // text: non-empty; number: non-zero; bool: true; optional: present
  std::optional<std::int64_t> min;  // text: characters; number: value
  std::optional<std::int64_t> max;
  bool email = false;              // text of a mail-address form

  Rules Required() const {
    Rules r = *this;
    r.required = true;
    return r;
  }
  Rules Min(std::int64_t v) const {
    Rules r = *this;
    r.min = v;
    return r;
  }
  Rules Max(std::int64_t v) const {
    Rules r = *this;
    r.max = v;
    return r;
  }
  Rules Email() const {
    Rules r = *this;
    r.email = true;
    return r;
  }
};

class Binder {
 public:
  // field: the record field name used in messages ("Username");
  // member: the JSON member name ("username").
  Binder& String(std::string_view field, std::string_view member, std::string* out, Rules rules = {});
  Binder& Int64(std::string_view field, std::string_view member, std::int64_t* out, Rules rules = {});
  Binder& Bool(std::string_view field, std::string_view member, bool* out, Rules rules = {});
  Binder& OptString(std::string_view field, std::string_view member, std::optional<std::string>* out, Rules rules = {});
  Binder& OptBool(std::string_view field, std::string_view member, std::optional<bool>* out, Rules rules = {});
  Binder& OptInt64(std::string_view field, std::string_view member, std::optional<std::int64_t>* out, Rules rules = {});

  // Decodes body into the fields, then validates. The error message is the
  // text to answer with.
  Status Bind(std::string_view body) const;

 private:
  enum class Kind { kString, kInt64, kBool, kOptString, kOptBool, kOptInt64 };
  Status Validate() const;

  struct Field {
    std::string field;
    std::string member;
    Kind kind;
    void* out;
    Rules rules;
  };
  std::vector<Field> fields_;
};

// Largest JSON body the binder reads from a request.
inline constexpr std::size_t kMaxJSONBody = 32u << 20;

// Reads the request body (up to kMaxJSONBody) and binds it.
Status BindJSON(Request& req, const Binder& binder);

}  // namespace orventa::http
