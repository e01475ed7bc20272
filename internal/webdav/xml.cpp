/*
 * Parses WebDAV request bodies under fixed limits, resolves element names to namespace and local
 * parts, and serializes the small pieces of XML the handlers emit. parseDavXML refuses doctypes,
 * oversized or too deeply nested bodies, and any element whose prefix does not resolve.
 * davFragment and davEmptyElement produce elements that declare their own namespaces, so they can
 * be placed inside any answer.
 */
#include "internal/webdav/xml.h"

#include <sstream>
#include <utility>

namespace orventa::webdav {

namespace {

// The namespace bound to prefix (empty: the default namespace) at n.
// Found is false when nothing declares it.
std::pair<bool, std::string> lookupNamespace(pugi::xml_node n, std::string_view prefix) {
  // Walks from n up through its ancestors, so the nearest declaration wins, skipping non-element
  // nodes such as the document. xmlns="" counts as found with an empty value.
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; n; n = n.parent()) {
    if (n.type() != pugi::node_element) continue;
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return {true, a.value()};
  }
  return {false, std::string()};
}

// Iterative, so deep nesting cannot exhaust the call stack. It returns as soon as the limit is
// passed, without visiting the rest.
int depthOf(const pugi::xml_node& root) {
  int deepest = 0;
  std::vector<std::pair<pugi::xml_node, int>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > deepest) deepest = d;
    if (deepest > kDavXMLMaxDepth) return deepest;
    for (pugi::xml_node ch = n.first_child(); ch; ch = ch.next_sibling()) {
      if (ch.type() == pugi::node_element) stack.emplace_back(ch, d + 1);
    }
  }
  return deepest;
}

}  // namespace

Result<std::unique_ptr<pugi::xml_document>> parseDavXML(std::string_view body) {
  // Refused before parsing: no declaration of a document type or an entity
  // is ever read, let alone resolved.
  if (body.find("<!DOCTYPE") != std::string_view::npos || body.find("<!ENTITY") != std::string_view::npos) {
    return Fail(ErrDavBadXML.Wrap("document type declarations are not allowed"));
  }
  if (body.size() > kDavXMLMaxBody) return Fail(ErrDavBadXML.Wrap("body too large"));
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result res =
      doc->load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_auto);
  if (!res) return Fail(ErrDavBadXML.Wrap(res.description()));
  for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return Fail(ErrDavBadXML.Wrap("document type declarations are not allowed"));
  }
  pugi::xml_node root = doc->document_element();
  if (!root) return Fail(ErrDavBadXML.Wrap("no root element"));
  if (depthOf(root) > kDavXMLMaxDepth) return Fail(ErrDavBadXML.Wrap("nesting too deep"));
  // Every element name must resolve; so must every prefix declared.
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      // A prefix may not be bound to the empty string; only the default namespace may be reset,
      // with xmlns="".
      if (an.starts_with("xmlns:") && std::string_view(a.value()).empty()) {
        return Fail(ErrDavBadXML.Wrap("prefix " + std::string(an.substr(6)) + " bound to the empty namespace"));
      }
    }
    // Every element is resolved here, so handlers can later call davElementName on these nodes
    // without a prefix error.
    if (auto name = davElementName(n); !name) return Fail(name.error());
    for (pugi::xml_node ch = n.first_child(); ch; ch = ch.next_sibling()) {
      if (ch.type() == pugi::node_element) stack.push_back(ch);
    }
  }
  return doc;
}

// Splits at the first colon. D:prop gives prefix D and local prop, while prop has no prefix and
// takes the default namespace, or the empty one when none is declared. Names such as :x or D: are
// refused.
Result<davName> davElementName(const pugi::xml_node& n) {
  std::string_view full = n.name();
  const std::size_t colon = full.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : full.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
  if (local.empty() || (colon != std::string_view::npos && prefix.empty())) {
    return Fail(ErrDavBadXML.Wrap("bad element name " + std::string(full)));
  }
  // The xml prefix is bound by the XML standard and is never declared in the document.
  if (prefix == "xml") return davName{"http://www.w3.org/XML/1998/namespace", std::string(local)};
  auto [found, ns] = lookupNamespace(n, prefix);
  if (!prefix.empty() && (!found || ns.empty())) {
    return Fail(ErrDavBadXML.Wrap("undeclared namespace prefix " + std::string(prefix)));
  }
  return davName{std::move(ns), std::string(local)};
}

bool isDavElement(const pugi::xml_node& n, std::string_view local) {
  if (n.type() != pugi::node_element) return false;
  auto name = davElementName(n);
  // A name that fails to resolve counts as not a DAV element rather than as an error.
  return name && name->ns == kDavNS && name->local == local;
}

std::vector<pugi::xml_node> davChildElements(const pugi::xml_node& n) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node ch = n.first_child(); ch; ch = ch.next_sibling()) {
    if (ch.type() == pugi::node_element) out.push_back(ch);
  }
  return out;
}

// Serializes n alone and copies onto it every namespace declaration in scope from its ancestors,
// so the stored text reads the same outside its request. Declarations already on n are kept.
std::string davFragment(const pugi::xml_node& n) {
  pugi::xml_document doc;
  pugi::xml_node copy = doc.append_copy(n);
  // Nearest declarations first, so an inner one shadows an outer one of
  // the same prefix.
  for (pugi::xml_node anc = n.parent(); anc && anc.type() == pugi::node_element; anc = anc.parent()) {
    for (pugi::xml_attribute a = anc.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      if (an != "xmlns" && !an.starts_with("xmlns:")) continue;
      if (copy.attribute(a.name())) continue;
      copy.append_attribute(a.name()).set_value(a.value());
    }
  }
  std::ostringstream out;
  // Raw output without an XML declaration, so the text can be placed directly inside a prop
  // element.
  copy.print(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(out).str();
}

// All five predefined entities are escaped, so the result fits both text content and quoted
// attribute values.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// DAV: names use the D prefix the multistatus root binds. A name without a namespace gets xmlns=""
// so it does not inherit a default. Others declare P locally: {urn:x}a gives <P:a
// xmlns:P="urn:x"/>.
std::string davEmptyElement(const davName& name) {
  if (name.ns == kDavNS) return "<D:" + name.local + "/>";
  if (name.ns.empty()) return "<" + name.local + " xmlns=\"\"/>";
  return "<P:" + name.local + " xmlns:P=\"" + xmlEscape(name.ns) + "\"/>";
}

}  // namespace orventa::webdav
