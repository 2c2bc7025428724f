/*
 * Checks the domain check's exact messages, the strict form that the lookup accepts, and the shape
 * of the built-in list. The list tests rely on general properties rather than exact contents, so a
 * different list can still pass.
 */
#include "tld/tld.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::tld {
namespace {

// The error text of a check, or "" when it passed.
std::string ErrorOf(const Status& s) { return s ? "" : s.error().message; }

TEST(ValidateDomainTest, AcceptsOrRefusesWithTheRightMessage) {
  struct Case {
    std::string_view domain;
    std::string_view error;
  };
  // "http" and "htt" sit on either side of the length limit: four characters reach the prefix
  // test, three skip it and fail for lack of a dot.
  const Case cases[] = {
      {"logs.example.com", ""},
      {"Logs.Example.COM", ""},
      {"example.io", ""},
      {"example.co.uk", ""},
      {"host.gov.zw", ""},
      {"https://example.com", "just the domain, no HTTP"},
      {"HTTP://example.com", "just the domain, no HTTP"},
      {"httplogs.example.com", "just the domain, no HTTP"},
      {"http", "just the domain, no HTTP"},
      {"htt", "invalid domain"},
      {"localhost", "invalid domain"},
      {"", "invalid domain"},
      {"example.local", "invalid tld"},
      {"example.com:8080", "invalid tld"},
      {"example.com.", "invalid tld"},
      {"example.com/logs", "invalid tld"},
      {"example.xn--p1ai", "invalid tld"},
      {"example.\xd1\x80\xd1\x84", "invalid tld"},  // a Cyrillic top-level domain, not listed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(ValidateDomain(c.domain)), c.error) << "domain: \"" << c.domain << "\"";
  }
}

TEST(IsTLDTest, MatchesOnlyTheStoredForm) {
  for (std::string_view tld : {".COM", ".IO", ".ZW", ".UK", ".ORG", ".AC", ".ZM"}) {
    EXPECT_TRUE(IsTLD(tld)) << tld;
  }
  // The lookup neither changes case nor trims, so a missing dot, lower case or a trailing space is
  // a miss.
  for (std::string_view tld : {"COM", ".com", ".Com", "", ".", ".CO.UK", ".LOCAL", ".COM "}) {
    EXPECT_FALSE(IsTLD(tld)) << "\"" << tld << "\"";
  }
}

TEST(TopLevelDomainsTest, HoldsSingleLabelAsciiEntriesThatAllLookUp) {
  const auto list = TopLevelDomains();
  // Wide bounds leave room for the list to grow or shrink while catching a nearly empty or
  // unfiltered one.
  EXPECT_GE(list.size(), 300u);
  EXPECT_LE(list.size(), 1500u);
  for (std::string_view tld : list) {
    // An assertion rather than an expectation, so the test stops before tld[0] is read from an
    // empty entry.
    ASSERT_GE(tld.size(), 2u) << tld;
    EXPECT_EQ(tld[0], '.') << tld;
    for (char c : tld.substr(1)) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') << tld;
    }
    EXPECT_FALSE(tld.starts_with(".XN--")) << tld;
    // The lookup is a binary search, so an entry out of order could be missed here.
    EXPECT_TRUE(IsTLD(tld)) << tld;
  }
}

}  // namespace
}  // namespace qm::tld
