// The process logger: every line goes to standard error, prefixed with the
// local date and time ("2025/01/02 03:04:05 "), in one write so lines of
// concurrent threads never mix. There are no levels.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/common/format.h"

namespace orventa::log {

// "YYYY/MM/DD HH:MM:SS " for t in local time.
std::string Prefix(std::time_t t);

// The full line as written: prefix, text, and a newline unless text ends
// with one.
std::string Line(std::time_t t, std::string_view text);

// Writes one line, prefixed with the current local time, to fd.
void WriteTo(int fd, std::string_view text);

// Writes one line to standard error.
void Print(std::string_view text);

// Formats with "{}" placeholders (see Format) and writes one line.
template <typename... Args>
void Printf(std::string_view fmt, const Args&... args) {
  Print(Format(fmt, args...));
}

// Writes one line and ends the process with status 1.
template <typename... Args>
[[noreturn]] void Fatalf(std::string_view fmt, const Args&... args) {
  Print(Format(fmt, args...));
  std::exit(1);
}

}  // namespace orventa::log
