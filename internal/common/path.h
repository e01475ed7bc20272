// Lexical operations on slash-separated paths. They never touch the file
// system and behave the same for relative and absolute paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orventa::path {

// The shortest path equal to p: repeated slashes become one, "." elements
// go, ".." elements remove the element before them (a ".." at the start of
// a rooted path is dropped), and trailing slashes go. "" becomes ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when
// every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

template <typename... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// The last element, after dropping trailing slashes. "" gives "." and a path
// of only slashes gives "/".
std::string Base(std::string_view p);

// Everything but the last element, cleaned. "" gives ".".
std::string Dir(std::string_view p);

// The extension of the last element, from its last "." on; "" when it has
// none.
std::string Ext(std::string_view p);

}  // namespace orventa::path
