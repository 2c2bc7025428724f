/*
 * Table-driven checks of the HTML escaper and the URL filter: each row pairs an input with the
 * exact output expected, and a mismatch prints the input.
 */
#include "form/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::form {
namespace {

TEST(EscapeHTMLTest, EscapesMarkupCharacters) {
  struct Case {
    std::string in, want;
  };
  // The "&amp;" row shows that escaping twice changes the text again. The NUL row passes its
  // length, as a plain literal would end at the NUL, and splits the expected literal so that b is
  // not read as another hex digit.
  const Case cases[] = {
      {"", ""},
      {"plain text, ünïcödé", "plain text, ünïcödé"},
      {"a & b", "a &amp; b"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&#34;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
}

TEST(FilterURLTest, KeepsRelativeAndWebURLsReplacesOtherSchemes) {
  struct Case {
    std::string in, want;
  };
  // A '/', '?' or '#' ahead of the colon makes the URL relative; ":nothing" has an empty scheme,
  // which is not on the list.
  const Case cases[] = {
      {"", ""},
      {"/saved_queries/create", "/saved_queries/create"},
      {"/saved_query/javascript:alert(1)/update", "/saved_query/javascript:alert(1)/update"},
      {"update?x=javascript:1", "update?x=javascript:1"},
      {"#top", "#top"},
      {"https://example.com/a", "https://example.com/a"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"javascript:alert(1)", "#"},
      {"JavaScript:alert(1)", "#"},
      {"  java\tscript:alert(1)", "#"},
      {"\x01javascript:alert(1)", "#"},
      {"data:text/html,<script>", "#"},
      {"vbscript:x", "#"},
      {":nothing", "#"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::form
