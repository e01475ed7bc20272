// XML of WebDAV requests and answers: a guarded parser, namespace-aware
// element names, self-contained fragments of client XML, and escaping.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "internal/common/error.h"

namespace orventa::webdav {

inline const Error ErrDavBadXML("malformed XML");

inline constexpr std::string_view kDavNS = "DAV:";
// Request bodies larger than this are refused; nesting deeper than
// kDavXMLMaxDepth too.
inline constexpr std::size_t kDavXMLMaxBody = 1 << 20;
inline constexpr int kDavXMLMaxDepth = 64;

// An element name with its namespace resolved.
struct davName {
  std::string ns;
  std::string local;
  auto operator<=>(const davName&) const = default;
};

// Parses a request body. Document type declarations (and so entity
// declarations) are refused without being read, as is nesting deeper than
// kDavXMLMaxDepth; errors wrap ErrDavBadXML.
Result<std::unique_ptr<pugi::xml_document>> parseDavXML(std::string_view body);

// The element's namespace and local name. Fails for an undeclared prefix
// or a prefix bound to the empty namespace.
Result<davName> davElementName(const pugi::xml_node& n);

bool isDavElement(const pugi::xml_node& n, std::string_view local);

// The element children of n (text, comments and instructions skipped).
std::vector<pugi::xml_node> davChildElements(const pugi::xml_node& n);

// The element written out with every namespace declaration in scope put on
// it, so it means the same wherever it is placed in an answer.
std::string davFragment(const pugi::xml_node& n);

// Text escaped for element content and attribute values.
std::string xmlEscape(std::string_view s);

// An empty element of that name: "<D:x/>" for DAV: names, else with its own
// namespace declaration.
std::string davEmptyElement(const davName& name);

}  // namespace orventa::webdav
