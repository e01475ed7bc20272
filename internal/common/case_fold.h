// Case folding of file names for the name search: both the stored names
// and the query go through it, so a substring test on the results ignores
// letter case. SQLite's own lower() and LIKE fold ASCII only.
#pragma once

#include <string>
#include <string_view>

namespace orventa::file {

// name with its capital letters replaced by small ones: ASCII, Latin-1 and
// Latin Extended-A, Latin Extended Additional (Vietnamese), Greek,
// Cyrillic, Armenian and full-width Latin; "ß" and "ẞ" become "ss" and a
// final sigma a plain one. Scripts without case (Chinese, Japanese, ...)
// and bytes that are not UTF-8 pass through unchanged.
std::string FoldName(std::string_view name);

}  // namespace orventa::file
