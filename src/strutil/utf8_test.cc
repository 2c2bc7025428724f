#include "strutil/utf8.h"

#include <gtest/gtest.h>

#include "strutil/runes.h"

namespace qm::strutil {
namespace {

TEST(Utf8Test, DecodesWellFormedSequences) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", U'é', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", kRuneError, 3},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.text, 0);
    EXPECT_EQ(d.rune, c.rune) << c.text;
    EXPECT_EQ(d.width, c.width) << c.text;
    std::string round;
    AppendRune(round, c.rune);
    EXPECT_EQ(round, c.text);
  }
}

TEST(Utf8Test, RejectsMalformedSequencesOneByteAtATime) {
  const char* bad[] = {
      "\x80",              // stray continuation byte
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // lead byte out of range
      "\xE2\x82",          // truncated
      "\xFF",
  };
  for (const char* b : bad) {
    DecodedRune d = DecodeRune(b, 0);
    EXPECT_EQ(d.rune, kRuneError) << b;
    EXPECT_EQ(d.width, 1u) << b;
    EXPECT_FALSE(ValidUtf8(b));
  }
  EXPECT_TRUE(ValidUtf8("plain, \xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(DecodeRune("ab", 2).width, 0u);
}

TEST(Utf8Test, AppendRuneReplacesUnencodableValues) {
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RunesTest, ClassifiesAcrossScripts) {
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'\u0663'));   // Arabic-Indic three
  EXPECT_TRUE(IsDigit(U'\uFF19'));   // fullwidth nine
  EXPECT_FALSE(IsDigit(U'\u00B2'));  // superscript two is not a decimal digit
  EXPECT_FALSE(IsDigit(U'a'));
  EXPECT_TRUE(IsUpper(U'Ω'));
  EXPECT_TRUE(IsLower(U'ω'));
  EXPECT_FALSE(IsUpper(U'\u01C5'));  // title-case digraph: neither
  EXPECT_FALSE(IsLower(U'\u01C5'));
  EXPECT_TRUE(IsSpace(U'\u00A0'));
  EXPECT_TRUE(IsSpace(U'\u3000'));
  EXPECT_TRUE(IsSpace(U'\v'));
  EXPECT_FALSE(IsSpace(U'\u200B'));  // zero-width space is not white space
  EXPECT_EQ(ToUpperRune(U'ß'), U'ß');
  EXPECT_EQ(ToLowerRune(U'Σ'), U'σ');
}

}  // namespace
}  // namespace qm::strutil

TEST(Utf8Test, PrefixLengthNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    size_t max, want;
  } cases[] = {
      {"abc", 5, 3},                     // shorter than the limit: whole
      {"abcdef", 4, 4},                  // ASCII: the limit
      {"ab" + euro, 3, 2},               // the cut would fall after the lead byte
      {"ab" + euro, 4, 2},               // ... or inside the continuation bytes
      {"ab" + euro + "x", 5, 5},         // after the whole character
      {"\x80\x80\x80\x80\x80", 4, 4},    // not UTF-8: the byte limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::strutil::Utf8PrefixLength(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}
