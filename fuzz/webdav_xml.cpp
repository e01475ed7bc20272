// WebDAV request XML. A body that parses has every element name resolved;
// each element's fragment (what a dead property is stored as and later
// written into answers) must parse again on its own, with the same
// resolved name and the same number of child elements.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/webdav/xml.h"

namespace {

[[noreturn]] void Bad(const std::string& fragment, const std::string& why) {
  std::fprintf(stderr, "fragment %s: %s\n", fragment.c_str(), why.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orventa::webdav;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = parseDavXML(body);
  if (!doc) return 0;
  std::vector<pugi::xml_node> stack{(*doc)->document_element()};
  for (int visited = 0; !stack.empty() && visited < 64; ++visited) {
    pugi::xml_node n = stack.back();
    stack.pop_back();
    auto name = davElementName(n);
    if (!name) Bad(n.name(), "name of a parsed element does not resolve");
    (void)isDavElement(n, "prop");
    const std::vector<pugi::xml_node> children = davChildElements(n);
    const std::string fragment = davFragment(n);
    auto again = parseDavXML(fragment);
    if (!again) Bad(fragment, again.error().message());
    pugi::xml_node root = (*again)->document_element();
    auto name2 = davElementName(root);
    if (!name2 || *name2 != *name) Bad(fragment, "name changed from {" + name->ns + "}" + name->local);
    if (davChildElements(root).size() != children.size()) Bad(fragment, "child elements changed");
    (void)davEmptyElement(*name);
    for (const auto& ch : children) stack.push_back(ch);
  }
  return 0;
}
