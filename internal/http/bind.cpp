/*
 * Decodes a JSON request body into caller-owned variables registered on a Binder, then checks each
 * field's Rules. Each builder method appends a Field record with a type-erased out pointer whose
 * real type is fixed by its Kind. Bind and Validate cast the pointer back by that same Kind, so a
 * record's kind and pointer must always agree. Bind scans the body, routes each top-level member
 * to a field and keeps the first type mismatch; without one it hands over to Validate, which reads
 * the values back in registration order. BindJSON reads a capped body from a request and passes it
 * to Bind.
 */
#include "internal/http/bind.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/email.h"
#include "internal/http/json_scan.h"

namespace orventa::http {
namespace {

// Builds the type-mismatch message, and what may carry the offending literal: TypeError("number
// 1.5", "n", "int64") gives "json: cannot unmarshal number 1.5 into field n of type int64". member
// is the registered JSON member name, not the record field name.
std::string TypeError(std::string_view what, std::string_view member, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  msg += " into field ";
  msg += member;
  msg += " of type ";
  msg += type;
  return msg;
}

// Lengths must match first; then only ASCII A-Z is folded, byte by byte. Bytes above 0x7F must
// match exactly, so non-ASCII letters that differ only in case never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Counts every byte that is not a UTF-8 continuation byte (top bits 10), so a two-byte sequence
// counts once and a stray 0xFF counts as one. This lets min and max limit characters rather than
// bytes.
std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  for (const char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// One line of Validate's report: field "Username" with tag "min" gives "Key: 'Username'
// Error:Field validation for 'Username' failed on the 'min' tag".
std::string ValidationLine(std::string_view field, std::string_view tag) {
  std::string line = "Key: '";
  line += field;
  line += "' Error:Field validation for '";
  line += field;
  line += "' failed on the '";
  line += tag;
  line += "' tag";
  return line;
}

// The first rule a text breaks, or nullptr.
const char* CheckText(const std::string& s, const Rules& r) {
  // The order of checks decides the reported tag: an empty required text gives "required" even if
  // it also breaks min. Without required, an empty text still fails a positive min, and email is
  // checked even on empty text.
  if (r.required && s.empty()) return "required";
  const auto n = static_cast<std::int64_t>(CountCodePoints(s));
  if (r.min && n < *r.min) return "min";
  if (r.max && n > *r.max) return "max";
  if (r.email && !IsEmailAddress(s)) return "email";
  return nullptr;
}

// Zero is the not-given value of a plain number, so required rejects only 0. With Min(1).Max(10),
// the value 0 gives "min", 11 gives "max" and -1 with required alone passes.
const char* CheckNumber(std::int64_t v, const Rules& r) {
  if (r.required && v == 0) return "required";
  if (r.min && v < *r.min) return "min";
  if (r.max && v > *r.max) return "max";
  return nullptr;
}

}  // namespace

// Each builder only records the pointer and the rules, and nothing is touched until Bind, so out
// must stay valid for every later Bind. Registration order is both the order of case-insensitive
// matching and the order of report lines.
Binder& Binder::String(std::string_view field, std::string_view member, std::string* out, Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kString, out, rules});
  return *this;
}
Binder& Binder::Int64(std::string_view field, std::string_view member, std::int64_t* out, Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kInt64, out, rules});
  return *this;
}
Binder& Binder::Bool(std::string_view field, std::string_view member, bool* out, Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kBool, out, rules});
  return *this;
}
Binder& Binder::OptString(std::string_view field, std::string_view member, std::optional<std::string>* out,
                          Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kOptString, out, rules});
  return *this;
}
Binder& Binder::OptBool(std::string_view field, std::string_view member, std::optional<bool>* out, Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kOptBool, out, rules});
  return *this;
}
Binder& Binder::OptInt64(std::string_view field, std::string_view member, std::optional<std::int64_t>* out,
                         Rules rules) {
  fields_.push_back({std::string(field), std::string(member), Kind::kOptInt64, out, rules});
  return *this;
}

Status Binder::Bind(std::string_view body) const {
  auto doc = ScanJSONObject(body);
  // Scanner errors come back unchanged before any member is stored, so a malformed body leaves
  // every target untouched.
  if (!doc) return Fail(doc.error());
  // A bare null body stores nothing but still validates, so required fields are judged on whatever
  // they already hold, for example "required" for each empty string.
  if (doc->kind == JSONKind::kNull) return Validate();
  if (doc->kind != JSONKind::kObject) {
    return Fail(std::string("json: cannot unmarshal ") + JSONKindName(doc->kind) + " into object");
  }

  // Members are applied in document order, so a later duplicate wins. A
  // wrong type does not stop the decoding; the first one is reported.
  std::optional<std::string> first_error;
  // An exact name match is searched across all fields first. Only when none matches does the
  // folded pass take the first registered field, so the key "NAME" with fields "name" and "Name"
  // goes to "name".
  for (const auto& m : doc->members) {
    const Field* target = nullptr;
    for (const auto& f : fields_) {
      if (f.member == m.key) {
        target = &f;
        break;
      }
    }
    if (target == nullptr) {
      for (const auto& f : fields_) {
        if (EqualFoldASCII(f.member, m.key)) {
          target = &f;
          break;
        }
      }
    }
    // Members that match no field are skipped, whatever their type or nesting.
    if (target == nullptr) continue;
    const Field& f = *target;
    // Optional kinds share case labels with the plain ones; this flag selects which pointer type
    // out is cast to.
    const bool optional = f.kind == Kind::kOptString || f.kind == Kind::kOptBool || f.kind == Kind::kOptInt64;
    if (m.kind == JSONKind::kNull) {
      // null is "not given": plain fields keep their value, optional ones
      // become empty.
      if (f.kind == Kind::kOptString) static_cast<std::optional<std::string>*>(f.out)->reset();
      if (f.kind == Kind::kOptBool) static_cast<std::optional<bool>*>(f.out)->reset();
      if (f.kind == Kind::kOptInt64) static_cast<std::optional<std::int64_t>*>(f.out)->reset();
      continue;
    }
    std::optional<std::string> err;
    switch (f.kind) {
      case Kind::kString:
      case Kind::kOptString:
        if (m.kind != JSONKind::kString) {
          // The message names f.member as registered, not the key as spelled in the body.
          err = TypeError(JSONKindName(m.kind), f.member, "string");
        } else if (optional) {
          *static_cast<std::optional<std::string>*>(f.out) = m.text;
        } else {
          *static_cast<std::string*>(f.out) = m.text;
        }
        break;
      case Kind::kBool:
      case Kind::kOptBool:
        if (m.kind != JSONKind::kBool) {
          err = TypeError(JSONKindName(m.kind), f.member, "bool");
        } else if (optional) {
          *static_cast<std::optional<bool>*>(f.out) = m.boolean;
        } else {
          *static_cast<bool*>(f.out) = m.boolean;
        }
        break;
      case Kind::kInt64:
      case Kind::kOptInt64: {
        if (m.kind != JSONKind::kNumber) {
          err = TypeError(JSONKindName(m.kind), f.member, "int64");
          break;
        }
        // Only an integer literal within range fits: 1.0, 1e3 and
        // 9223372036854775808 are refused.
        std::int64_t v = 0;
        const char* end = m.text.data() + m.text.size();
        // from_chars accepts a leading minus but no plus, stops at '.', 'e' or 'E', and reports
        // result_out_of_range on overflow. Requiring res.ptr to reach end rejects the partial
        // parse of 1.5 or 1e3.
        const auto res = std::from_chars(m.text.data(), end, v);
        if (res.ec != std::errc() || res.ptr != end) {
          // The literal is quoted in the message ("number 1e3"); v is discarded and the target
          // keeps its previous value.
          err = TypeError("number " + m.text, f.member, "int64");
        } else if (optional) {
          *static_cast<std::optional<std::int64_t>*>(f.out) = v;
        } else {
          *static_cast<std::int64_t*>(f.out) = v;
        }
        break;
      }
    }
    // Only the first failure is moved in; later ones are dropped, not appended.
    if (err && !first_error) first_error = std::move(err);
  }
  if (first_error) return Fail(std::move(*first_error));
  return Validate();
}

// Collects one line per failing field, joined by single newlines with none trailing; Ok only when
// no field fails. Each field contributes only its first broken rule.
Status Binder::Validate() const {
  std::string lines;
  for (const auto& f : fields_) {
    const char* tag = nullptr;
    switch (f.kind) {
      case Kind::kString:
        tag = CheckText(*static_cast<const std::string*>(f.out), f.rules);
        break;
      case Kind::kInt64:
        tag = CheckNumber(*static_cast<const std::int64_t*>(f.out), f.rules);
        break;
      case Kind::kBool:
        // A plain bool can show presence only by being true, so required means the value must be
        // true.
        if (f.rules.required && !*static_cast<const bool*>(f.out)) tag = "required";
        break;
      case Kind::kOptString: {
        const auto& v = *static_cast<const std::optional<std::string>*>(f.out);
        if (!v) {
          if (f.rules.required) tag = "required";
        } else {
          // A present optional is judged on its value with required switched off, so "" or 0
          // passes unless min says otherwise. For example, "" with Min(1) gives "min".
          Rules rest = f.rules;
          rest.required = false;  // presence is what counts for an optional
          tag = CheckText(*v, rest);
        }
        break;
      }
      case Kind::kOptInt64: {
        const auto& v = *static_cast<const std::optional<std::int64_t>*>(f.out);
        if (!v) {
          if (f.rules.required) tag = "required";
        } else {
          Rules rest = f.rules;
          rest.required = false;
          tag = CheckNumber(*v, rest);
        }
        break;
      }
      case Kind::kOptBool:
        // Only presence is checked for an optional bool; a stored false satisfies required.
        if (f.rules.required && !static_cast<const std::optional<bool>*>(f.out)->has_value()) tag = "required";
        break;
    }
    if (tag != nullptr) {
      if (!lines.empty()) lines += '\n';
      lines += ValidationLine(f.field, tag);
    }
  }
  if (!lines.empty()) return Fail(std::move(lines));
  return Ok();
}

Status BindJSON(Request& req, const Binder& binder) {
  // Reading stops at kMaxJSONBody; a read failure such as an oversized body is returned without
  // decoding anything.
  auto body = req.ReadAllBody(kMaxJSONBody);
  if (!body) return Fail(body.error());
  return binder.Bind(*body);
}

}  // namespace orventa::http
