/*
 * Checks the Markdown conversion on a small text and the titles of the docs pages really embedded
 * in the test binary.
 */
#include "web/docs_pages.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

TEST(DocsPages, MarkdownRendersTablesAndDropsRawHtmlAndScriptLinks) {
  std::string html = MarkdownToHtml(
      "# Title\n\n| a | b |\n|---|---|\n| 1 | `x` |\n\n<script>alert(1)</script>\n\n"
      "[bad](javascript:alert(2)) [good](releases.md)\n");
  EXPECT_NE(html.find("<h1>Title</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("<table>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td><code>x</code></td>"), std::string::npos) << html;
  // Searches for the opening of the tag without ">", so a script tag with attributes would be
  // found too.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"releases.md\""), std::string::npos) << html;
}

TEST(DocsPages, EveryEmbeddedPageHasItsTitle) {
  auto pages = ListDocs();
  ASSERT_FALSE(pages.empty());
  bool releases = false;
  for (const auto& p : pages) {
    EXPECT_FALSE(p.title.empty()) << p.name;
    // `releases` stays false if the page is missing or its heading differs, so changing that
    // heading means changing this text.
    if (p.name == "releases") releases = p.title == "Releases and self-update";
  }
  EXPECT_TRUE(releases);
}

}  // namespace
}  // namespace qm::web
