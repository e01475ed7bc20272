#include "internal/common/case_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orventa {
namespace {

TEST(FoldCaseTest, CapitalsBecomeSmallInEveryCasedScript) {
  // {text, simple folding, name folding}
  const struct {
    std::string in;
    std::string simple;
    std::string names;
  } cases[] = {
      {"Annual REPORT.PDF", "annual report.pdf", "annual report.pdf"},
      {"\u00dcBER \u00c9T\u00c9 \u00d8 \u00c4", "\u00fcber \u00e9t\u00e9 \u00f8 \u00e4",
       "\u00fcber \u00e9t\u00e9 \u00f8 \u00e4"},                                                  // Latin-1
      {"\u00d7 \u00f7", "\u00d7 \u00f7", "\u00d7 \u00f7"},                                       // signs, not letters
      {"\u0141\u00d3D\u0179 \u0160\u0106", "\u0142\u00f3d\u017a \u0161\u0107", "\u0142\u00f3d\u017a \u0161\u0107"},
      {"\u0178", "\u00ff", "\u00ff"},
      {"\u01c4 \u0187 \u01f1", "\u01c6 \u0188 \u01f3", "\u01c6 \u0188 \u01f3"},                  // Latin Extended-B
      {"Stra\u00dfe \u1e9e", "stra\u00dfe \u00df", "strasse ss"},                                // sharp s
      {"\u0130stanbul", "\u0130stanbul", "istanbul"},                                            // dotted I
      {"\u0395\u039b\u039b\u0391\u0394\u0391 \u0386\u03a3", "\u03b5\u03bb\u03bb\u03b1\u03b4\u03b1 \u03ac\u03c3",
       "\u03b5\u03bb\u03bb\u03b1\u03b4\u03b1 \u03ac\u03c3"},                                      // Greek
      {"\u03bf\u03b4\u03cc\u03c2", "\u03bf\u03b4\u03cc\u03c3", "\u03bf\u03b4\u03cc\u03c3"},      // final sigma
      {"\u1f08\u1f59", "\u1f00\u1f51", "\u1f00\u1f51"},                                          // polytonic Greek
      {"\u041c\u041e\u0421\u041a\u0412\u0410 \u0401\u0416", "\u043c\u043e\u0441\u043a\u0432\u0430 \u0451\u0436",
       "\u043c\u043e\u0441\u043a\u0432\u0430 \u0451\u0436"},                                      // Cyrillic
      {"\u0528", "\u0528", "\u0529"},
      {"\u0531\u0532", "\u0561\u0562", "\u0561\u0562"},                                          // Armenian
      {"\u10a0\u10c5", "\u2d00\u2d25", "\u2d00\u2d25"},                                          // Georgian
      {"TI\u1ebeNG VI\u1ec6T", "ti\u1ebfng vi\u1ec7t", "ti\u1ebfng vi\u1ec7t"},                  // Vietnamese
      {"\u00b5m \u212a \u2126", "\u03bcm k \u03c9", "\u03bcm k \u03c9"},  // signs that are letters
      {"\u2160\u24b6", "\u2170\u24d0", "\u2170\u24d0"},                                          // numerals, circled
      {"\uff21\uff22\uff23", "\uff41\uff42\uff43", "\uff41\uff42\uff43"},                        // full-width
      {"\U00010400", "\U00010428", "\U00010428"},                                                // Deseret
      {"\u5bb6\u5ead\u7167\u7247 \u3072\u3089\u304c\u306a", "\u5bb6\u5ead\u7167\u7247 \u3072\u3089\u304c\u306a",
       "\u5bb6\u5ead\u7167\u7247 \u3072\u3089\u304c\u306a"},                                      // no case
      {"\U0001F600 Emoji", "\U0001F600 emoji", "\U0001F600 emoji"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.in, CaseFolding::kSimple), c.simple) << c.in;
    EXPECT_EQ(FoldCase(c.in, CaseFolding::kNames), c.names) << c.in;
  }
}

// The same name written composed (most systems) and decomposed (macOS)
// folds to the same bytes.
TEST(FoldCaseTest, ComposedAndDecomposedNamesFoldAlike) {
  const std::pair<std::string, std::string> cases[] = {
      {"Caf\u00e9.txt", "Cafe\u0301.txt"},
      {"\u00c4RGER", "A\u0308rger"},
      {"Ti\u1ebfng Vi\u1ec7t", "Tie\u0302\u0301ng Vie\u0302\u0323t"},  // two marks, out of their canonical order
      {"\u00c5ngstr\u00f6m", "\u212bngstro\u0308m"},                    // the Angstrom sign is A with ring
      {"\ud55c\uae00", "\u1112\u1161\u11ab\u1100\u1173\u11af"},        // Hangul syllables and their jamo
      {"\u30ac\u30a4\u30c9", "\u30ab\u3099\u30a4\u30c8\u3099"},        // kana with voicing marks
  };
  for (const auto& [nfc, nfd] : cases) EXPECT_EQ(FoldCase(nfd, CaseFolding::kNames), FoldCase(nfc, CaseFolding::kNames)) << nfd;
  // Marks that compose with nothing stay as they are.
  EXPECT_EQ(FoldCase("x\u0301", CaseFolding::kNames), "x\u0301");
  EXPECT_EQ(FoldCase("A\u0308\xff", CaseFolding::kNames), "a\u0308\xff");  // not UTF-8 as a whole: left alone
}

TEST(FoldCaseTest, BytesThatAreNotUTF8PassThrough) {
  const std::pair<std::string, std::string> cases[] = {
      {"A\xff" "B", "a\xff" "b"},
      {"\xc3", "\xc3"},                  // cut short
      {"\xc0\x80", "\xc0\x80"},          // overlong
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},  // surrogate
      {"\xc3(", "\xc3("},                // bad continuation
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(FoldCase(in, CaseFolding::kSimple), want) << in;
    EXPECT_EQ(FoldCase(in, CaseFolding::kNames), want) << in;
  }
}

TEST(FoldCaseTest, OriginsPointAtTheCharacterEachByteCameFrom) {
  // K (Kelvin sign) is three bytes and folds to one; Ⱥ is two and folds
  // to three; "ß" expands to two characters under the name folding.
  const struct {
    std::string in;
    CaseFolding folding;
    std::vector<std::size_t> origins;
  } cases[] = {
      {"aB", CaseFolding::kSimple, {0, 1}},
      {"\u212aX", CaseFolding::kSimple, {0, 3}},
      {"\u023a!", CaseFolding::kSimple, {0, 0, 0, 2}},
      {"\u00df.", CaseFolding::kNames, {0, 0, 2}},
      {"\xff" "A", CaseFolding::kSimple, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> origins{99};
    FoldCase(c.in, c.folding, &origins);
    EXPECT_EQ(origins, c.origins) << c.in;
  }
}

}  // namespace
}  // namespace orventa
