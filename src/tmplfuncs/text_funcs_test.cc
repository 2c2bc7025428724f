/*
 * Checks word deduplication, lower-casing, the trusted-markup wrapper and the development switch,
 * mostly through exact expected strings.
 */
#include "tmplfuncs/text_funcs.h"

#include <gtest/gtest.h>

namespace qm::tmplfuncs {
namespace {

// Words are compared exactly, so "case Case" keeps both. An invalid byte is part of its word, so
// the two copies of "bad\xff" match and one goes.
TEST(RemoveStutterTest, DropsWordsEqualToTheirNeighbour) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Ubuntu Ubuntu 22.04", "Ubuntu 22.04"},
      {"a a b a", "a b a"},
      {"a a a", "a"},
      {"  leading   and\ttrailing \n", "leading and trailing"},
      {"Debian  Debian\t12", "Debian 12"},
      {"case Case", "case Case"},
      {"word\u00A0word\u3000x", "word x"},  // no-break and ideographic spaces separate
      {"", ""},
      {" \t\n", ""},
      {"solo", "solo"},
      {"bad\xff bad\xff ok", "bad\xff ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(removeStutter(c.in), c.want) << c.in;
}

TEST(TextFuncsTest, ToLowerAndTrustedHtml) {
  EXPECT_EQ(toLower("Linux ÄRM64"), "linux ärm64");
  TrustedHTML h = unescapeHTML("<mark>hit</mark>");
  EXPECT_EQ(h.html, "<mark>hit</mark>");
}

TEST(TextFuncsTest, DevelopmentMode) {
  EXPECT_FALSE(isDev(nullptr));
  EXPECT_FALSE(isDev(""));
  EXPECT_TRUE(isDev("1"));
  EXPECT_TRUE(isDev("false"));  // any non-empty value counts
  EXPECT_EQ(appName(false), "Quillmere");
  EXPECT_EQ(appName(true), "Quillmere (dev)");
  // Both sides read the same environment, so this holds whether or not DEV is set.
  EXPECT_EQ(appName(), appName(isDev()));
}

}  // namespace
}  // namespace qm::tmplfuncs
