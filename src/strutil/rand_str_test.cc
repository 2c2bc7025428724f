#include "strutil/rand_str.h"

#include <gtest/gtest.h>

#include <array>

namespace qm::strutil {
namespace {

bool AllLetters(const std::string& s) {
  return s.find_first_not_of(kRandStrAlphabet) == std::string::npos;
}

TEST(RandStrTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 12u, 24u, 1000u}) {
    std::string s = RandStr(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_TRUE(AllLetters(s)) << s;
  }
  Result<std::string> t = TryRandStr(12);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->size(), 12u);
}

TEST(RandStrTest, CallsDiffer) {
  // Two 24-letter draws collide with probability 52^-24: a match means a broken source.
  EXPECT_NE(RandStr(24), RandStr(24));
}

TEST(RandStrTest, UsesWholeAlphabet) {
  // 52000 letters: each letter is expected 1000 times. A mapping bug (say, only lower
  // case, or letters past the 48th never chosen) leaves some letter far below that; the
  // bounds are ~9 standard deviations wide, so a correct generator never fails them.
  std::string s = RandStr(52000);
  std::array<int, 128> counts{};
  for (char c : s) ++counts[static_cast<unsigned char>(c)];
  for (char c : kRandStrAlphabet) {
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 700) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 1300) << c;
  }
}

}  // namespace
}  // namespace qm::strutil

namespace qm::strutil {
namespace {

TEST(RandomBytesTest, FillsTheWholeBufferDifferentlyEachTime) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<unsigned char, 32>{}));
}

}  // namespace
}  // namespace qm::strutil
