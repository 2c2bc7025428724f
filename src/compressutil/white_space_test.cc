#include "compressutil/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::compressutil {
namespace {

TEST(WhiteSpaceTest, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\v\f\r\n abc \t\r\n", "abc"},
      {"  a  b  ", "a  b"},                                        // inner blanks stay
      {"\xC2\xA0x\xC2\x85", "x"},                                  // U+00A0, U+0085
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028/9
      {"\xE1\x9A\x80x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+1680, U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor the BOM
      {"\xC2 x \xA0", "\xC2 x \xA0"},  // broken UTF-8 is not white space
      {"\x85x", "\x85x"},
      {"x\xE2\x80", "x\xE2\x80"},                  // cut-off sequence at the end
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // other multi-byte letters stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(WhiteSpaceTest, IsBlank) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank("\xC2\xA0\xE3\x80\x80"));
  EXPECT_FALSE(IsBlank(" . "));
  EXPECT_FALSE(IsBlank("\xC2"));
}

}  // namespace
}  // namespace qm::compressutil
