// The files of the browser client as compiled into the program. The build
// generates the definition of ClientFiles from the client's build output.
#pragma once

#include <span>
#include <string_view>

namespace orventa::web {

struct EmbeddedFile {
  std::string_view path;  // slash-separated, relative to the client's root ("assets/index-3f2a.js")
  std::string_view data;
};

// Every file of the client, in path order.
std::span<const EmbeddedFile> ClientFiles();

}  // namespace orventa::web
