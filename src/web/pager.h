#pragma once
// Pagination of the long administrator lists (hosts, processes, cron jobs): which slice of
// the rows a page shows and the links to its neighbours.
//
// Thread safety: pure functions.
#include <ctemplate/template.h>

#include <cstdint>
#include <string_view>

namespace qm::web {

struct Pager {
  int64_t page = 1;  // 1-based, within [1, Pages()]
  int64_t per_page = 100;
  int64_t total = 0;  // rows in the whole list

  int64_t Pages() const { return total <= 0 ? 1 : (total + per_page - 1) / per_page; }
  int64_t Offset() const { return (page - 1) * per_page; }
};

// The page named by the query parameter "page": 1 when it is absent or not a positive whole
// number, the last page when it is past the end. per_page must be positive.
Pager PagerFromQuery(std::string_view raw_query, int64_t total, int64_t per_page);

// Fills section PAGER of `d` when there is more than one page: PAGE, PAGES, TOTAL, and the
// sections PREV and NEXT with PREV_URL and NEXT_URL ("<path>?<keep>page=N"). `keep` is
// already-escaped query text ending in "&" (e.g. "q=abc&"), or empty.
void FillPager(ctemplate::TemplateDictionary& d, const Pager& p, std::string_view path,
               std::string_view keep = "");

}  // namespace qm::web
