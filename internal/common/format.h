// Text formatting with "{}" placeholders (the standard library of our
// compiler has no <format> yet). Each "{}" takes the next argument; "{{" and
// "}}" write a literal brace. Placeholders without an argument are written
// as "{}", surplus arguments are ignored: a formatting slip never crashes.
//
// Arguments: strings and string views, characters, bool ("true"/"false"),
// integers, floating-point numbers, orventa::Error (its message),
// std::filesystem::path (its text, unquoted) and anything with operator<<.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/common/error.h"

namespace orventa {

namespace format_detail {

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <typename T>
void Append(std::string& out, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    out += v.message();
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    out += v.string();
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    out.push_back(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<D>) {
    out += std::to_string(v);
  } else {
    static_assert(Streamable<D>, "no way to format this argument");
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v;
    out += os.str();
  }
}

using Appender = void (*)(std::string&, const void*);

template <typename T>
void AppendErased(std::string& out, const void* v) {
  Append(out, *static_cast<const T*>(v));
}

struct ErasedArg {
  const void* value;
  Appender append;
};

std::string FormatErased(std::string_view fmt, const ErasedArg* args, std::size_t count);

}  // namespace format_detail

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return format_detail::FormatErased(fmt, nullptr, 0);
  } else {
    const format_detail::ErasedArg erased[] = {
        {static_cast<const void*>(&args), &format_detail::AppendErased<Args>}...};
    return format_detail::FormatErased(fmt, erased, sizeof...(Args));
  }
}

}  // namespace orventa
