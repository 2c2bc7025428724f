/*
 * Serves the home page and the overview fragment. HomeHandler only chooses between two templates,
 * while OverviewHandler takes an Overview from a cache shared by the whole process and copies it
 * into template values. Optional parts of the fragment appear only when their section is added or
 * shown, so the branches here decide what the reader sees.
 */
#include "overview/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/record.h"
#include "models/source.h"
#include "overview/overview.h"
#include "tmplfuncs/number_format.h"
#include "web/base_url.h"
#include "web/page.h"

namespace qm::overview {
namespace {

// Test setting: QM_TEST_OVERVIEW_MAX_AGE_MS (0 builds the overview on every request, as
// the home benchmark measures it).
OverviewCache& Cache() {
  // The lambda runs once, at the first call, so later changes to the variable have no effect.
  // Initialising a local static is thread-safe. Unset or empty gives 10 seconds.
  static OverviewCache cache([] {
    const char* v = std::getenv("QM_TEST_OVERVIEW_MAX_AGE_MS");
    if (!v || !*v) return std::chrono::milliseconds(10000);
    return std::chrono::milliseconds(std::atol(v));
  }());
  return cache;
}

// A sparkline of the counts as an inline SVG polyline (numbers only: safe to place as markup).
std::string Sparkline(const std::vector<int64_t>& points) {
  // At least 1, so that a series of zeros is not divided by zero and draws a flat line at the
  // bottom.
  const int64_t top = std::max<int64_t>(1, *std::max_element(points.begin(), points.end()));
  const double w = 160, h = 28;
  std::string path;
  for (size_t i = 0; i < points.size(); ++i) {
    // Spreads the points over the full width: five of them land at 0, 40, 80, 120 and 160. A
    // single point would divide by zero, so it is put at 0.
    double x = points.size() > 1 ? w * static_cast<double>(i) / static_cast<double>(points.size() - 1) : 0;
    // SVG's y axis points down. A count of 0 gives 27, half the top gives 14 and the top gives 1;
    // the one-unit margin keeps the 1.5-wide stroke inside the picture.
    double y = h - 1 - (h - 2) * static_cast<double>(points[i]) / static_cast<double>(top);
    path += fmt::format("{}{:.1f},{:.1f}", i ? " " : "", x, y);
  }
  return fmt::format(
      "<svg class=\"sparkline\" width=\"160\" height=\"28\" viewBox=\"0 0 160 28\" "
      "aria-hidden=\"true\"><polyline fill=\"none\" stroke=\"#4f46e5\" stroke-width=\"1.5\" "
      "points=\"{}\"/></svg>",
      path);
}

}  // namespace

void HomeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto any = record::First<models::LogSource>(*ctx.env.GDB);
  web::Page page(req, ctx);
  page.Set("BASE_URL", web::BaseURL(ctx, req));
  // The lookup failing and the lookup finding nothing both lead to the starting page.
  if (!any || !*any) {
    page.Render(res, "index.html");  // nothing to watch yet: how to start
    return;
  }
  page.Render(res, "home.html");
}

void OverviewHandler(const web::WebContext& ctx, http::Request&, http::Response& res) {
  auto o = Cache().Get(ctx.env);
  if (!o) {
    QM_LOG("ERROR building the overview: {}", o.error().message);
    web::ErrorText(res, o.error().message);
    return;
  }
  // A reference into what `o` holds, so `o` must stay in scope until the page is rendered.
  const Overview& v = **o;
  web::Page page(ctx);
  auto& d = page.dict();
  if (v.problems.empty()) {
    d.ShowSection("ALL_FINE");
  } else {
    auto* p = d.AddSectionDictionary("PROBLEMS");
    p->SetIntValue("COUNT", static_cast<long>(v.problems.size()));
    // Empty for exactly one problem, "s" for more; zero never gets here.
    p->SetValue("PLURAL", v.problems.size() == 1 ? "" : "s");
    for (const auto& item : v.problems) {
      auto* row = p->AddSectionDictionary("PROBLEM");
      row->SetValue("KIND", item.kind);
      row->SetValue("TEXT", item.text);
      row->SetValue("HREF", item.href);
    }
  }
  for (const auto& s : v.sources) {
    auto* row = d.AddSectionDictionary("SOURCE");
    row->SetIntValue("ID", static_cast<long>(s.id));
    row->SetValue("NAME", s.name);
    row->SetValue("SPARKLINE", Sparkline(s.per_hour));
    row->SetValue("PER_MINUTE", tmplfuncs::Comma(s.last_hour));
    // A negative value marks an unknown amount and shows as a dash, while 0 is printed as a
    // number.
    row->SetValue("LINES", s.stored_lines < 0 ? "—" : tmplfuncs::Comma(s.stored_lines));
    // The sign is tested before the cast, because -1 as uint64_t would become an enormous size.
    row->SetValue("BYTES", s.stored_bytes < 0 ? "—" : tmplfuncs::Bytes(static_cast<uint64_t>(s.stored_bytes)));
    row->SetValue("QUEUED", tmplfuncs::Comma(s.queued));
    if (s.queued > 0) row->ShowSection("BACKLOG");
  }
  // A total of 0 would make the division below meaningless, so the disk values are then left
  // unset.
  if (v.disk_total > 0) {
    const double free_share = static_cast<double>(v.disk_free) / static_cast<double>(v.disk_total);
    d.SetValue("DISK_FREE", tmplfuncs::Bytes(static_cast<uint64_t>(v.disk_free)));
    d.SetValue("DISK_TOTAL", tmplfuncs::Bytes(static_cast<uint64_t>(v.disk_total)));
    d.SetValue("DISK_FREE_PCT", fmt::format("{:.0f}", free_share * 100));
    // Uses the exact share, not the rounded percentage: 0.048 is shown as "5" yet is still red.
    // Exactly 0.05 is amber and exactly 0.10 is slate.
    d.SetValue("DISK_CLASS", free_share < 0.05   ? "text-red-700 font-semibold"
                             : free_share < 0.10 ? "text-amber-700 font-semibold"
                                                 : "text-slate-700");
  }
  d.SetIntValue("RULES", static_cast<long>(v.rules));
  d.SetIntValue("JOBS", static_cast<long>(v.jobs));
  d.SetIntValue("WEBSITES", static_cast<long>(v.websites));
  d.SetIntValue("HOSTS", static_cast<long>(v.hosts));
  // An empty time stands for no backup, so exactly one of the two sections is produced.
  if (v.last_backup.empty()) {
    d.ShowSection("NO_BACKUP");
  } else {
    auto* b = d.AddSectionDictionary("BACKUP");
    b->SetValue("AT", v.last_backup);
    b->SetValue("RESULT", v.last_backup_result);
  }
  // The time comes from the overview itself, which may be older than this request when the cache
  // supplied it.
  d.SetIntValue("BUILT_AT", static_cast<long>(v.built_at));
  page.Render(res, "_overview.html");
}

}  // namespace qm::overview
