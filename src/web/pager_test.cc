/*
 * Checks the clamping of the page number and the links built from it, by running queries through
 * PagerFromQuery at 100 rows a page and searching the text dump of a filled dictionary.
 */
#include "web/pager.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::web {
namespace {

TEST(PagerTest, PageFromQueryIsClampedAndLinksKeepTheQuery) {
  struct Case {
    const char* query;
    int64_t total;
    int64_t page, pages, offset;
  };
  // The last two cases pin the rounding: 100 rows give 1 page, 101 give (101 + 99) / 100 = 2. The
  // twenty-digit number does not fit an int64_t and must fall back to page 1, not to the last
  // page.
  for (const Case& c : {Case{"", 250, 1, 3, 0}, Case{"page=2", 250, 2, 3, 100},
                        Case{"page=3", 250, 3, 3, 200}, Case{"page=4", 250, 3, 3, 200},
                        Case{"page=0", 250, 1, 3, 0}, Case{"page=-5", 250, 1, 3, 0},
                        Case{"page=x", 250, 1, 3, 0}, Case{"page=99999999999999999999", 250, 1, 3, 0},
                        Case{"q=a&page=2", 250, 2, 3, 100}, Case{"page=2", 0, 1, 1, 0},
                        Case{"page=2", 100, 1, 1, 0}, Case{"page=2", 101, 2, 2, 100}}) {
    Pager p = PagerFromQuery(c.query, c.total, 100);
    EXPECT_EQ(p.page, c.page) << c.query << " of " << c.total;
    EXPECT_EQ(p.Pages(), c.pages) << c.query << " of " << c.total;
    EXPECT_EQ(p.Offset(), c.offset) << c.query << " of " << c.total;
  }

  ctemplate::TemplateDictionary one("one");
  FillPager(one, PagerFromQuery("", 100, 100), "/hosts");
  std::string none;
  one.DumpToString(&none);
  // FillPager returns before it adds the section.
  EXPECT_EQ(none.find("PAGER"), std::string::npos);

  ctemplate::TemplateDictionary middle("middle");
  FillPager(middle, PagerFromQuery("page=2", 250, 100), "/host/a/procs", "q=x%20y&");
  std::string dump;
  middle.DumpToString(&dump);
  EXPECT_NE(dump.find("/host/a/procs?q=x%20y&page=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("/host/a/procs?q=x%20y&page=3"), std::string::npos) << dump;
}

}  // namespace
}  // namespace qm::web
