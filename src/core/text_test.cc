/*
 * Pins the exact text that the Base64, quoting and query helpers return for literal inputs; the
 * tests share no state.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::text {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedInputKeepingThePrefix) {
  // Lengths 0 to 6 cover both padding forms and none. The last string needs its explicit length,
  // since it starts with a NUL.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  std::string partial;
  // The valid "Ym" before the fault already holds the bits of one more byte, yet only the complete
  // group "Zm9v" counts.
  auto bad = Base64Decode("Zm9vYm!y", &partial);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(partial, "foo");
  EXPECT_FALSE(Base64Decode("Zm8").has_value()) << "missing padding";
  EXPECT_FALSE(Base64Decode("Zm=8").has_value());
}

TEST(Quote, EscapesLikeAQuotedLiteral) {
  EXPECT_EQ(Quote(""), "\"\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("line\nnext\t"), "\"line\\nnext\\t\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("grüße"), "\"grüße\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Quote, CutKeepsAShortQuotedPrefixAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(QuoteCut("short"), "\"short\"");
  EXPECT_EQ(QuoteCut(std::string(256, 'a')), "\"" + std::string(256, 'a') + "\"");
  EXPECT_EQ(QuoteCut(std::string(60000, 'a')), "\"" + std::string(256, 'a') + "\"…(+59744 bytes)");
  // The limit counts source bytes, not escaped ones: x, newline, a and d make 4 of 24, leaving 20.
  EXPECT_EQ(QuoteCut("x\nadmin password changed", 4), "\"x\\nad\"…(+20 bytes)");
  EXPECT_EQ(QuoteCut("aüb", 2), "\"a\"…(+3 bytes)");  // never half a character
}

TEST(Query, DecodesValuesAndEscapes) {
  EXPECT_EQ(QueryValue("a=1&q=hello+world%21&a=2", "a"), "1");
  EXPECT_EQ(QueryValue("a=1&q=hello+world%21", "q"), "hello world!");
  EXPECT_EQ(QueryValue("a=1", "missing"), "");
  // Malformed escapes pass through unchanged instead of failing.
  EXPECT_EQ(QueryUnescape("%zz%4"), "%zz%4");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qm::text
