// Media types: the table by file extension, and reading and writing media
// types with parameters ("multipart/form-data; boundary=x",
// "attachment; filename*=utf-8''%E7%AC%94").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::http {

// The extension of a file name: from the last "." of its last
// slash-separated element to the end ("a.tar.gz" -> ".gz", ".profile" ->
// ".profile"); empty when that element has no ".".
std::string_view Ext(std::string_view name);

// The media type for an extension with its dot (".jpg"), in any letter
// case; empty when none is known. The built-in table comes first; the
// system's /etc/mime.types adds the extensions it lacks. Text types carry
// "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

// Writes a media type or disposition with parameters, attributes in
// alphabetical order, each value as a token when it is one, else quoted
// when it is printable ASCII (and tabs), else in the RFC 2231 extended
// form (attr*=utf-8''%XX...). Empty when the type or an attribute is not a
// token.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

struct MediaType {
  std::string type;                           // lower case, without parameters
  std::map<std::string, std::string> params;  // lower-case attributes; RFC 2231 forms decoded
};

// Reads "type/subtype; a=b; c=\"d\"" or a disposition such as
// "form-data; name=\"f\"; filename*=UTF-8''x.txt". Fails when the type is
// malformed or a parameter cannot be read; a trailing ";" is accepted.
Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace orventa::http
