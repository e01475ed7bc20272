/*
 * Folds letter case in UTF-8 text one code point at a time. ASCII folds by arithmetic; other code
 * points go through a sorted table of runs, found by binary search after a per-block prefilter.
 * The name folding adds a few fixed mappings and, beforehand, an NFC pass through libunistring.
 * Malformed bytes are copied unchanged, one at a time. FoldCase drives this and can record, for
 * each output byte, the input offset it came from.
 */
#include "internal/common/case_fold.h"

#include <uninorm.h>
#include <unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace orventa {

namespace {

// Runs of capital letters above ASCII: every stride-th code point from
// first to last folds to itself plus delta. The same foldings as SQLite's
// full-text tokenizers apply (its Unicode tables; a unit test compares the
// two over every code point).
struct FoldRun {
  char32_t first;
  char32_t last;
  // With first 0x100 and stride 2, 0x102 is in the run and 0x101 is not.
  std::uint8_t stride;
  // Signed, because some runs fold downward: 0x178 plus -121 gives 0xFF.
  std::int32_t delta;
};

// Must stay sorted by first with no overlaps, because foldCodePoint binary-searches on first and
// checks only the run just before the found position.
constexpr FoldRun kRuns[] = {
    {0xB5, 0xB5, 1, 775},
    {0xC0, 0xD6, 1, 32},
    {0xD8, 0xDE, 1, 32},
    {0x100, 0x12E, 2, 1},
    {0x132, 0x136, 2, 1},
    {0x139, 0x147, 2, 1},
    {0x14A, 0x176, 2, 1},
    {0x178, 0x178, 1, -121},
    {0x179, 0x17D, 2, 1},
    {0x17F, 0x17F, 1, -268},
    {0x181, 0x181, 1, 210},
    {0x182, 0x184, 2, 1},
    {0x186, 0x186, 1, 206},
    {0x187, 0x187, 1, 1},
    {0x189, 0x18A, 1, 205},
    {0x18B, 0x18B, 1, 1},
    {0x18E, 0x18E, 1, 79},
    {0x18F, 0x18F, 1, 202},
    {0x190, 0x190, 1, 203},
    {0x191, 0x191, 1, 1},
    {0x193, 0x193, 1, 205},
    {0x194, 0x194, 1, 207},
    {0x196, 0x196, 1, 211},
    {0x197, 0x197, 1, 209},
    {0x198, 0x198, 1, 1},
    {0x19C, 0x19C, 1, 211},
    {0x19D, 0x19D, 1, 213},
    {0x19F, 0x19F, 1, 214},
    {0x1A0, 0x1A4, 2, 1},
    {0x1A6, 0x1A6, 1, 218},
    {0x1A7, 0x1A7, 1, 1},
    {0x1A9, 0x1A9, 1, 218},
    {0x1AC, 0x1AC, 1, 1},
    {0x1AE, 0x1AE, 1, 218},
    {0x1AF, 0x1AF, 1, 1},
    {0x1B1, 0x1B2, 1, 217},
    {0x1B3, 0x1B5, 2, 1},
    {0x1B7, 0x1B7, 1, 219},
    {0x1B8, 0x1B8, 1, 1},
    {0x1BC, 0x1BC, 1, 1},
    {0x1C4, 0x1C4, 1, 2},
    {0x1C5, 0x1C5, 1, 1},
    {0x1C7, 0x1C7, 1, 2},
    {0x1C8, 0x1C8, 1, 1},
    {0x1CA, 0x1CA, 1, 2},
    {0x1CB, 0x1DB, 2, 1},
    {0x1DE, 0x1EE, 2, 1},
    {0x1F1, 0x1F1, 1, 2},
    {0x1F2, 0x1F4, 2, 1},
    {0x1F6, 0x1F6, 1, -97},
    {0x1F7, 0x1F7, 1, -56},
    {0x1F8, 0x21E, 2, 1},
    {0x220, 0x220, 1, -130},
    {0x222, 0x232, 2, 1},
    {0x23A, 0x23A, 1, 10795},
    {0x23B, 0x23B, 1, 1},
    {0x23D, 0x23D, 1, -163},
    {0x23E, 0x23E, 1, 10792},
    {0x241, 0x241, 1, 1},
    {0x243, 0x243, 1, -195},
    {0x244, 0x244, 1, 69},
    {0x245, 0x245, 1, 71},
    {0x246, 0x24E, 2, 1},
    {0x345, 0x345, 1, 116},
    {0x370, 0x372, 2, 1},
    {0x376, 0x376, 1, 1},
    {0x386, 0x386, 1, 38},
    {0x388, 0x38A, 1, 37},
    {0x38C, 0x38C, 1, 64},
    {0x38E, 0x38F, 1, 63},
    {0x391, 0x3A1, 1, 32},
    {0x3A3, 0x3AB, 1, 32},
    {0x3C2, 0x3C2, 1, 1},
    {0x3CF, 0x3CF, 1, 8},
    {0x3D0, 0x3D0, 1, -30},
    {0x3D1, 0x3D1, 1, -25},
    {0x3D5, 0x3D5, 1, -15},
    {0x3D6, 0x3D6, 1, -22},
    {0x3D8, 0x3EE, 2, 1},
    {0x3F0, 0x3F0, 1, -54},
    {0x3F1, 0x3F1, 1, -48},
    {0x3F4, 0x3F4, 1, -60},
    {0x3F5, 0x3F5, 1, -64},
    {0x3F7, 0x3F7, 1, 1},
    {0x3F9, 0x3F9, 1, -7},
    {0x3FA, 0x3FA, 1, 1},
    {0x3FD, 0x3FF, 1, -130},
    {0x400, 0x40F, 1, 80},
    {0x410, 0x42F, 1, 32},
    {0x460, 0x480, 2, 1},
    {0x48A, 0x4BE, 2, 1},
    {0x4C0, 0x4C0, 1, 15},
    {0x4C1, 0x4CD, 2, 1},
    {0x4D0, 0x526, 2, 1},
    {0x531, 0x556, 1, 48},
    {0x10A0, 0x10C5, 1, 7264},
    {0x10C7, 0x10C7, 1, 7264},
    {0x10CD, 0x10CD, 1, 7264},
    {0x1E00, 0x1E94, 2, 1},
    {0x1E9B, 0x1E9B, 1, -58},
    {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1},
    {0x1F08, 0x1F0F, 1, -8},
    {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},
    {0x1F38, 0x1F3F, 1, -8},
    {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8},
    {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},
    {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},
    {0x1FBC, 0x1FBC, 1, -9},
    {0x1FBE, 0x1FBE, 1, -7173},
    {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},
    {0x1FD8, 0x1FD9, 1, -8},
    {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},
    {0x1FEA, 0x1FEB, 1, -112},
    {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},
    {0x1FFA, 0x1FFB, 1, -126},
    {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517},
    {0x212A, 0x212A, 1, -8383},
    {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28},
    {0x2160, 0x216F, 1, 16},
    {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26},
    {0x2C00, 0x2C2E, 1, 48},
    {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, 1, -10743},
    {0x2C63, 0x2C63, 1, -3814},
    {0x2C64, 0x2C64, 1, -10727},
    {0x2C67, 0x2C6B, 2, 1},
    {0x2C6D, 0x2C6D, 1, -10780},
    {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783},
    {0x2C70, 0x2C70, 1, -10782},
    {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},
    {0x2C7E, 0x2C7F, 1, -10815},
    {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1},
    {0x2CF2, 0x2CF2, 1, 1},
    {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA696, 2, 1},
    {0xA722, 0xA72E, 2, 1},
    {0xA732, 0xA76E, 2, 1},
    {0xA779, 0xA77B, 2, 1},
    {0xA77D, 0xA77D, 1, -35332},
    {0xA77E, 0xA786, 2, 1},
    {0xA78B, 0xA78B, 1, 1},
    {0xA78D, 0xA78D, 1, -42280},
    {0xA790, 0xA792, 2, 1},
    {0xA7A0, 0xA7A8, 2, 1},
    {0xA7AA, 0xA7AA, 1, -42308},
    {0xFF21, 0xFF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},
};

// Per block of 256 code points, whether a run starts or ends in it: most
// text outside Latin, Greek and Cyrillic (CJK, for one) skips the search.
constexpr auto kCasedBlocks = [] {
  // 0x1100 entries cover cp >> 8 for every code point up to 0x10FFFF, the largest value decode
  // accepts.
  std::array<bool, 0x1100> blocks{};
  for (const FoldRun& r : kRuns) {
    for (char32_t b = r.first >> 8; b <= (r.last >> 8); ++b) blocks[b] = true;
  }
  return blocks;
}();

// The small letter of cp under folding, or cp itself. 0 asks for "ss".
char32_t foldCodePoint(char32_t cp, CaseFolding folding) {
  // The table starts above ASCII, so A..Z fold here by adding 32.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (folding == CaseFolding::kNames) {
    // These run before the table lookup, so they override whatever the table would give for the
    // same code points.
    if (cp == 0xDF || cp == 0x1E9E) return 0;
    if (cp == 0x130) return 'i';
    // Even code points in this range become the next odd one; odd ones stay.
    if (cp >= 0x528 && cp <= 0x52F) return cp % 2 == 0 ? cp + 1 : cp;
  }
  if (!kCasedBlocks[cp >> 8]) return cp;
  // upper_bound finds the first run starting after cp; the run before it is the only one that
  // could contain cp.
  const FoldRun* run = std::upper_bound(std::begin(kRuns), std::end(kRuns), cp,
                                        [](char32_t c, const FoldRun& r) { return c < r.first; });
  if (run == std::begin(kRuns)) return cp;
  --run;
  // Example, run 0x1F59..0x1F5F with stride 2: 0x1F5B is a member (offset 2), 0x1F5A is not
  // (offset 1).
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  // Widened to 64 bits so a negative delta is added as a signed value before converting back.
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

// Encodes cp in one to four bytes without checking its range. Example: 0x2C65 takes the three-byte
// branch and gives E2 B1 A5.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one well-formed UTF-8 sequence at s[i]; its length, or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller guarantees i < s.size(); later bytes are read only after the length check below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  // 0xC0 and 0xC1 would only start overlong two-byte forms, and neither continuation bytes nor
  // 0xF5 and above ever start a sequence, so all of them return 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is rejected before its continuation bytes are
  // read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// text in its composed form (NFC), when that differs from text; nullopt
// for ASCII, for bytes that are not UTF-8 and for text already composed.
std::optional<std::string> composed(std::string_view text) {
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // u8_check returns null only when the whole text is valid UTF-8, so one bad byte anywhere leaves
  // the whole text uncomposed.
  if (u8_check(bytes, text.size()) != nullptr) return std::nullopt;
  std::size_t length = 0;
  // Given a null result buffer, u8_normalize allocates the output and stores its length; the
  // unique_ptr frees it on every return.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> nfc(u8_normalize(UNINORM_NFC, bytes, text.size(), nullptr, &length),
                                                          &std::free);
  if (nfc == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(nfc.get()), length);
  // Returning nullopt when nothing changed lets FoldCase read the caller's bytes without a copy.
  if (out == text) return std::nullopt;
  return out;
}

}  // namespace

// Walks text once. ASCII runs are copied with A..Z lowered; other code points fold one at a time.
// The reserve is only a guess, because a fold can grow or shrink a character.
std::string FoldCase(std::string_view text, CaseFolding folding, std::vector<std::size_t>* origins) {
  std::optional<std::string> nfc;
  // nfc lives for the whole call because text then views it. When the text was composed, origins
  // hold offsets into that composed copy, not into the caller's text.
  if (folding == CaseFolding::kNames && (nfc = composed(text))) text = *nfc;
  std::string out;
  out.reserve(text.size());
  if (origins != nullptr) {
    // Cleared first, so a vector reused by the caller holds only this call's offsets.
    origins->clear();
    origins->reserve(text.size());
  }
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      // A run of ASCII at once.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.append(text, i, end - i);
      for (std::size_t k = at; k < out.size(); ++k) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      }
      if (origins != nullptr) {
        for (std::size_t k = i; k < end; ++k) origins->push_back(k);
      }
      i = end;
      continue;
    }
    const std::size_t before = out.size();
    char32_t cp = 0;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // A byte that does not start a valid sequence is copied alone and decoding resumes at the
      // next byte, so a bad byte never swallows valid text after it.
      n = 1;
      out.push_back(text[i]);
    } else if (const char32_t folded = foldCodePoint(cp, folding); folded == cp) {
      // An unchanged code point is copied from the input bytes rather than re-encoded.
      out.append(text, i, n);
    } else if (folded == 0) {
      out += "ss";
    } else {
      appendUTF8(out, folded);
    }
    // Adds one origin per output byte, each pointing at i. Example: the three bytes of 0x212A fold
    // to the one byte 'k' and get one entry; 0x23A (two bytes) folds to 0x2C65 (three bytes) and
    // gets three.
    if (origins != nullptr) origins->insert(origins->end(), out.size() - before, i);
    i += n;
  }
  return out;
}

}  // namespace orventa
