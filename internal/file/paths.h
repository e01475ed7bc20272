// Rules for the relative paths clients send to the file routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orventa::file {

// The path cleaned as the storage cleans it ("/" and "\" both separate
// elements, "." and ".." resolved, nothing above the top), written with "/"
// and without a leading "/". "" for the top of the tree.
std::string cleanRelativePath(std::string_view path);

// True when a ".." element of path climbs above the top of the tree ("/"
// and "\" both separate elements). The older routes drop such elements;
// the routes that move and copy refuse them.
bool climbsAboveTop(std::string_view path);

// True for the reserved upload folder at the top of the tree and anything
// inside it (byte for byte: another letter case is an ordinary name).
bool isReservedPath(std::string_view path);

// Why a client may not create something at the cleaned path rel, or
// nullopt when it may: the reserved folder's own name at the top, or an
// element in the form of a write's temporary name (such files are never
// listed and are removed as crash leftovers, so they would be lost).
std::optional<std::string> reservedNameProblem(std::string_view rel);

// dir and name joined and cleaned lexically: "\" separates too, a leading
// "/" stays, ".." that would climb above the start stays unless the path is
// rooted. "" when both are empty.
std::string joinClean(std::string_view dir, std::string_view name);

// The last element of a client's file name; "/" and "\" both separate and
// trailing separators are ignored. "." for "", "/" for separators only.
std::string lastElement(std::string_view name);

// A client's time value: a decimal integer with an optional sign; other
// text counts as 0 and numbers past the 64-bit range as the nearest limit.
std::int64_t parseMillis(std::string_view s);

}  // namespace orventa::file
