// Case folding of file names for the name search: both the stored names
// and the query go through it, so a substring test on the results ignores
// letter case and how accents were written. SQLite's own lower() and LIKE
// fold ASCII only.
#pragma once

#include <string>
#include <string_view>

namespace orventa::file {

// name with its capital letters replaced by small ones: ASCII, Latin-1 and
// Latin Extended-A, Latin Extended Additional (Vietnamese), Greek,
// Cyrillic, Armenian and full-width Latin; "ß" and "ẞ" become "ss" and a
// final sigma a plain one. Scripts without case (Chinese, Japanese, ...)
// and bytes that are not UTF-8 pass through unchanged. A name is composed
// (NFC) first, so a letter and its accent written as two code points (as
// macOS writes names) fold as the one precomposed letter does. Only the
// folded copy is composed: stored names keep their bytes.
std::string FoldName(std::string_view name);

}  // namespace orventa::file
