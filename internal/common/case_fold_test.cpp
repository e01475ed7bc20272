#include "internal/file/name_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orventa::file {
namespace {

TEST(FoldNameTest, CapitalsBecomeSmallInEveryCasedScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"Annual REPORT.PDF", "annual report.pdf"},
      {"\u00dcBER \u00c9T\u00c9 \u00d8", "\u00fcber \u00e9t\u00e9 \u00f8"},       // Latin-1
      {"\u00d7 \u00f7", "\u00d7 \u00f7"},                                         // signs, not letters
      {"\u0141\u00d3D\u0179 \u0160\u0106", "\u0142\u00f3d\u017a \u0161\u0107"},  // Latin Extended-A
      {"\u0178", "\u00ff"},
      {"Stra\u00dfe \u1e9e", "strasse ss"},
      {"\u0395\u039b\u039b\u0391\u0394\u0391 \u0386\u03a3", "\u03b5\u03bb\u03bb\u03b1\u03b4\u03b1 \u03ac\u03c3"},
      {"\u03bf\u03b4\u03cc\u03c2", "\u03bf\u03b4\u03cc\u03c3"},                   // final sigma
      {"\u041c\u041e\u0421\u041a\u0412\u0410 \u0401\u0416", "\u043c\u043e\u0441\u043a\u0432\u0430 \u0451\u0436"},
      {"\u0531\u0532", "\u0561\u0562"},                                           // Armenian
      {"TI\u1ebeNG VI\u1ec6T", "ti\u1ebfng vi\u1ec7t"},                           // Vietnamese
      {"\uff21\uff22\uff23", "\uff41\uff42\uff43"},                               // full-width
      {"\u5bb6\u5ead\u7167\u7247 \u3072\u3089\u304c\u306a", "\u5bb6\u5ead\u7167\u7247 \u3072\u3089\u304c\u306a"},
      {"\U0001F600 Emoji", "\U0001F600 emoji"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldName(in), want) << in;
}

TEST(FoldNameTest, BytesThatAreNotUTF8PassThrough) {
  const std::pair<std::string, std::string> cases[] = {
      {"A\xff" "B", "a\xff" "b"},
      {"\xc3", "\xc3"},                  // cut short
      {"\xc0\x80", "\xc0\x80"},          // overlong
      {"\xed\xa0\x80X", "\xed\xa0\x80x"},  // surrogate
      {"\xc3(", "\xc3("},                // bad continuation
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldName(in), want) << in;
}

}  // namespace
}  // namespace orventa::file
