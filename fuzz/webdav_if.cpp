// The WebDAV If header. A parsed header must hold at least one list, every
// list at least one condition, no empty state token, and only tagged or
// only untagged lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webdav/if_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  auto lists = orventa::webdav::parseDavIf(header);
  if (!lists) return 0;
  if (lists->empty()) std::abort();
  const bool tagged = !lists->front().resource.empty();
  for (const auto& l : *lists) {
    if (l.resource.empty() == tagged) std::abort();
    if (l.conditions.empty()) std::abort();
    for (const auto& c : l.conditions) {
      if (c.value.empty()) std::abort();
    }
  }
  return 0;
}
