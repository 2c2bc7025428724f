/*
 * Turns a query string and a row count into a page that exists, then writes the links around it
 * into a template dictionary. PagerFromQuery sets the counts before the page because Pages() is
 * computed from them, and FillPager relies on that clamped page when it picks the neighbours to
 * link.
 */
#include "web/pager.h"

#include <algorithm>
#include <string>

#include "core/text.h"
#include "strutil/parse_int.h"

namespace qm::web {

Pager PagerFromQuery(std::string_view raw_query, int64_t total, int64_t per_page) {
  Pager p;
  p.per_page = per_page;
  p.total = std::max<int64_t>(total, 0);
  auto n = strutil::ParseInt64(text::QueryValue(raw_query, "page"));
  // Pages() is 1 even for an empty list, so the bounds never cross. With 250 rows at 100 a page,
  // page=4 becomes 3.
  p.page = std::clamp<int64_t>(n.value_or(1), 1, p.Pages());
  return p;
}

void FillPager(ctemplate::TemplateDictionary& d, const Pager& p, std::string_view path,
               std::string_view keep) {
  if (p.Pages() <= 1) return;
  auto* s = d.AddSectionDictionary("PAGER");
  s->SetIntValue("PAGE", static_cast<long>(p.page));
  s->SetIntValue("PAGES", static_cast<long>(p.Pages()));
  s->SetIntValue("TOTAL", static_cast<long>(p.total));
  auto link = [&](int64_t page) {
    return std::string(path) + "?" + std::string(keep) + "page=" + std::to_string(page);
  };
  if (p.page > 1) {
    s->ShowSection("PREV");
    s->SetValue("PREV_URL", link(p.page - 1));
    s->SetValue("FIRST_URL", link(1));
  }
  if (p.page < p.Pages()) {
    s->ShowSection("NEXT");
    s->SetValue("NEXT_URL", link(p.page + 1));
    s->SetValue("LAST_URL", link(p.Pages()));
  }
}

}  // namespace qm::web
