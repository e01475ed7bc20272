// Pieces of the router's log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orventa::http {

// Appends the local time as "2006/01/02 - 15:04:05".
void AppendLogTime(std::string& out);

// A duration written the way people read it: "0s", "850ns", "1.234µs",
// "12.5ms", "1.5s", "2m3.25s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Appends s as a double-quoted string with control characters, quotes,
// backslashes and invalid UTF-8 escaped.
void AppendQuoted(std::string& out, std::string_view s);

// Appends s padded with spaces to width characters (code points); right
// aligned unless left is set.
void AppendPadded(std::string& out, std::string_view s, std::size_t width, bool left);

// One access log line, newline included.
std::string AccessLogLine(int status, std::chrono::nanoseconds latency, std::string_view client_ip,
                          std::string_view method, std::string_view path);

}  // namespace orventa::http
