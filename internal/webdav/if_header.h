// The WebDAV If header (RFC 4918, section 10.4): lists of state-token and
// entity-tag conditions, optionally tagged with the resource they apply to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace orventa::webdav {

inline const Error ErrDavBadIf("malformed If header");

struct davIfCondition {
  bool negated = false;
  bool etag = false;   // an entity tag (with its quotes) rather than a state token
  std::string value;   // the state token without its angle brackets, or the tag
};

struct davIfList {
  std::string resource;  // the tag's URL; empty for an untagged list
  std::vector<davIfCondition> conditions;
};

// Parses the header's value. Untagged and tagged lists may not be mixed.
Result<std::vector<davIfList>> parseDavIf(std::string_view header);

}  // namespace orventa::webdav
