/*
 * Checks the wire helpers with case tables and single assertions, then the header access of the
 * Request and Response messages. Table loops stream the input into each assertion, so a failure
 * names its case.
 */
#include "http/wire.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace qm::http {
namespace {

TEST(ParseListenAddressTest, AcceptsTheUsualFormsAndRejectsTheRest) {
  struct Case {
    std::string_view in;
    std::string host;
    int port;  // -1: error expected
    std::string error;
  };
  const Case cases[] = {
      {":8080", "", 8080, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"[::1]:443", "::1", 443, ""},
      {"localhost:65535", "localhost", 65535, ""},
      {"127.0.0.1", "", -1, "missing port in address"},
      {":65536", "", -1, "invalid port"},
      {":", "", -1, "invalid port"},
      {":8o", "", -1, "invalid port"},
      {"::1:80", "", -1, "too many colons in address"},
      {"[::1]", "", -1, "missing port in address"},
      {"[::1:80", "", -1, "missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = ParseListenAddress(c.in);
    // A negative port selects the error branch, which compares the exact message and ignores
    // `host`.
    if (c.port < 0) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().what(), c.error) << c.in;
    } else {
      // The streamed error is evaluated only if the assertion fails, so a successful result is
      // never asked for one.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().what();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
}

// Both parts stay percent-encoded, and only the first '?' splits: "/x?a?b" gives "a?b" as the
// query. "*" has no scheme and passes through unchanged.
TEST(SplitTargetTest, PathAndQuery) {
  struct Case {
    std::string_view target, path, query;
  };
  const Case cases[] = {
      {"/search?q=a%20b&x=1", "/search", "q=a%20b&x=1"},
      {"/a%2Fb", "/a%2Fb", ""},
      {"/x?", "/x", ""},
      {"/x?a?b", "/x", "a?b"},
      {"http://example.com/p?q=1", "/p", "q=1"},
      {"http://example.com", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(WireTest, HeaderHygieneAndDate) {
  EXPECT_TRUE(IsValidHeaderName("X-Request-Id"));
  EXPECT_FALSE(IsValidHeaderName(""));
  EXPECT_FALSE(IsValidHeaderName("Bad Name"));
  EXPECT_FALSE(IsValidHeaderName("X:Y"));
  // CR and LF each become one space, so the text keeps its length and stays on one header line.
  EXPECT_EQ(SanitizeHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(StatusHasBody(204));
  EXPECT_FALSE(StatusHasBody(304));
  EXPECT_TRUE(StatusHasBody(200));
  EXPECT_TRUE(StatusHasBody(404));
}

TEST(MessageTest, HeaderAccessIsCaseInsensitive) {
  Request req;
  req.headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(req.Header("content-type"), "text/plain");
  // "X-A" and "x-a" both match; the first entry in the list wins.
  EXPECT_EQ(req.Header("X-A"), "1");
  EXPECT_EQ(req.Header("missing"), "");

  Response res;
  res.AddHeader("Set-Cookie", "a=1");
  // Adding keeps the earlier entry even when the name differs only in case.
  res.AddHeader("set-cookie", "b=2");
  EXPECT_EQ(res.headers.size(), 2u);
  // Setting replaces both entries, whatever their spelling, and leaves exactly one.
  res.SetHeader("SET-COOKIE", "c=3");
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.Header("Set-Cookie"), "c=3");

  // Sets the status, appends a newline to the text for the body and sets two headers, without
  // clearing those already present.
  PlainError(res, 404, "Not Found");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Not Found\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Set-Cookie"), "c=3");  // other headers are kept
}

}  // namespace
}  // namespace qm::http
