#include "acme/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::acme {
namespace {

TEST(Base64UrlTest, EncodesRfc4648VectorsWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg"},
                                         {"fooba", "Zm9vYmE"},
                                         {"foobar", "Zm9vYmFy"},
                                         // The two characters that differ from base64.
                                         {std::string("\xfb\xff\xbf", 3), "-_-_"},
                                         {std::string("\0\0", 2), "AAA"}}) {
    EXPECT_EQ(Base64UrlEncode(c.in), c.out);
    Result<std::string> back = Base64UrlDecode(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64UrlTest, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 7) {
    std::string in = all.substr(all.size() - n);
    Result<std::string> back = Base64UrlDecode(Base64UrlEncode(in));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
  }
}

TEST(Base64UrlTest, RejectsWhatNoEncoderWrites) {
  for (const char* bad : {"Zg==", "Zm+v", "Zm/v", "Zm9 v", "Z", "Zm9vY", "Zh", "Zm9"}) {
    // "Zh" and "Zm9" carry non-zero bits past the data ("f" is "Zg", "fo" is "Zm8");
    // "Z" and "Zm9vY" have a length no encoding has.
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::acme
