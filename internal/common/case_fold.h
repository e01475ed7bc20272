// Letter case folding for searches that ignore case. Every search that
// compares folded text goes through this one function, so its stored and
// queried sides agree, and a search reading text itself agrees with the
// full-text index (SQLite's tokenizers fold case by their own tables; its
// lower() and LIKE fold ASCII only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orventa {

enum class CaseFolding {
  // Each capital letter becomes its small letter, exactly as SQLite's
  // full-text tokenizers fold (Unicode simple case folding, as of the
  // Unicode version of SQLite's tables): a scan of a note's text finds what
  // the trigram index finds. One character stays one character.
  kSimple,
  // kSimple, and also "ß" and "ẞ" become "ss", "İ" becomes "i", and the
  // Cyrillic letters U+0528..U+052F fold: the folding the file-name index
  // stores. The text is composed (NFC) first, so a letter and its accent
  // written as two code points (as macOS writes names) fold as the one
  // precomposed letter does; only the folded copy is composed, stored
  // names keep their bytes.
  kNames,
};

// text with its capital letters replaced by small ones. Scripts without
// case (Chinese, Japanese, ...) and bytes that are not UTF-8 pass through
// unchanged. With origins, (*origins)[i] is set to the offset in text of
// the character that byte i of the result came from.
std::string FoldCase(std::string_view text, CaseFolding folding, std::vector<std::size_t>* origins = nullptr);

}  // namespace orventa
