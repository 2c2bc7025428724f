// The open routes: the status page and its badges, all served from the page cache.
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "core/log.h"
#include "core/text.h"
#include "status/badge.h"
#include "status/gzip.h"
#include "status/handlers.h"
#include "status/page_cache.h"
#include "status/rollup.h"
#include "web/page.h"
#include "web/views.h"

namespace qm::status {
namespace {

// Classes are spelled out here so the style sheet build finds them.
const char* StateClass(const std::string& state) {
  if (state == kUp) return "bg-green-100 text-green-800";
  if (state == kDown) return "bg-red-100 text-red-800";
  if (state == kMaintenance) return "bg-blue-100 text-blue-800";
  // A state other than these three falls through to grey, the pair of the "No data" label below.
  return "bg-slate-100 text-slate-600";
}

const char* StateLabel(const std::string& state) {
  if (state == kUp) return "Operational";
  if (state == kDown) return "Down";
  if (state == kMaintenance) return "Maintenance";
  return "No data";
}

const char* BannerClass(const std::string& kind) {
  if (kind == "major") return "bg-red-600 text-white";
  if (kind == "partial") return "bg-amber-500 text-white";
  if (kind == "maintenance") return "bg-blue-600 text-white";
  return "bg-green-600 text-white";
}

const char* IncidentClass(const std::string& state) {
  if (state == "resolved") return "bg-green-100 text-green-800";
  if (state == "identified") return "bg-amber-100 text-amber-800";
  return "bg-red-100 text-red-800";
}

// Fills the section named by the caller, one row per incident with its updates nested inside, so
// RenderPage uses the same code for open and past incidents.
void AddIncidents(ctemplate::TemplateDictionary& d, const char* section,
                  const std::vector<IncidentView>& list) {
  for (const auto& i : list) {
    auto* row = d.AddSectionDictionary(section);
    row->SetValue("TITLE", i.title);
    row->SetValue("STATE", i.state);
    row->SetValue("STATE_CLASS", IncidentClass(i.state));
    row->SetValue("AT", i.at);
    for (const auto& u : i.updates) {
      auto* up = row->AddSectionDictionary("UPDATE");
      up->SetValue("STATE", u.state);
      up->SetValue("BODY", u.body);
      up->SetValue("AT", u.at);
    }
  }
}

// Fills the template from the snapshot, so times and days on the page count from built_at and not
// from the moment a request is answered.
Result<std::string> RenderPage(const web::WebContext& ctx, const Snapshot& s) {
  web::Page page(ctx);
  auto& d = page.dict();
  d.SetValue("PAGE_TITLE", s.title);
  d.SetValue("BANNER", s.banner.text);
  d.SetValue("BANNER_KIND", s.banner.kind);
  d.SetValue("BANNER_CLASS", BannerClass(s.banner.kind));
  d.SetValue("UPDATED_AT", UtcText(s.built_at));
  if (s.items.empty()) d.ShowSection("NO_ITEMS");
  for (const auto& item : s.items) {
    auto* row = d.AddSectionDictionary("ITEM");
    row->SetIntValue("ID", static_cast<long>(item.id));
    row->SetValue("KIND", item.kind);
    row->SetValue("NAME", item.name);
    if (!item.url.empty()) row->AddSectionDictionary("HAS_URL")->SetValue("URL", item.url);
    row->SetValue("STATE", item.state);
    row->SetValue("STATE_CLASS", StateClass(item.state));
    row->SetValue("STATE_LABEL", StateLabel(item.state));
    // uptime is read in kPeriods order, the same order Build and UptimeBadgeHandler use for the
    // badges.
    for (size_t i = 0; i < std::size(kPeriods); ++i) {
      auto* u = row->AddSectionDictionary("UPTIME");
      u->SetValue("PERIOD", kPeriods[i].name);
      u->SetValue("VALUE", PercentText(item.uptime[i]));
    }
    // The bars are drawn by the page's script from one short list (a title per day as markup
    // would make the page ten times larger); "" is a day without data.
    std::string bars;
    for (size_t i = 0; i < item.bars.size(); ++i) {
      // The comma is written even before an empty entry, so a value's position gives its day: 100,
      // no data, 99.5 becomes "100,,99.5".
      if (i) bars += ',';
      // Rounding down to two decimals keeps a day with a failure from showing as 100: 1 failure in
      // 30,000 checks is about 99.9967 and is written as 99.99.
      if (item.bars[i]) bars += fmt::format("{:g}", std::floor(*item.bars[i] * 100) / 100);
    }
    row->SetValue("BARS", bars);
    // kBarDays includes today, so the first day is 89 days back: a page built on 2026-12-18 starts
    // at 2026-09-20.
    row->SetValue("FIRST_DAY", DayOf(DayStart(s.built_at) - (kBarDays - 1) * kDay));
    if (item.kind == "website") {
      std::string points;
      bool any = false;
      // Hours at 0 are still written so that the later points keep their positions; any records
      // whether one was above 0.
      for (double ms : item.hourly_ms) {
        points += fmt::format("{}{:.1f}", points.empty() ? "" : ",", ms);
        any = any || ms > 0;
      }
      auto* chart = row->AddSectionDictionary("CHART");
      chart->SetValue("POINTS", points);
      // END is the start of the hour that holds built_at: 12:34:56 becomes 12:00:00.
      chart->SetIntValue("END", static_cast<long>(s.built_at - s.built_at % 3600));
      if (!any) chart->ShowSection("NO_POINTS");
    }
  }
  for (const auto& w : s.windows) {
    auto* row = d.AddSectionDictionary("WINDOW");
    row->SetValue("TITLE", w.title);
    row->SetValue("STARTS", w.starts);
    row->SetValue("ENDS", w.ends);
    row->ShowSection(w.active ? "ACTIVE" : "UPCOMING");
    std::string covered;
    for (const auto& c : w.covered) covered += (covered.empty() ? "" : ", ") + c;
    if (!covered.empty()) row->AddSectionDictionary("COVERED")->SetValue("NAMES", covered);
  }
  if (!s.windows.empty()) d.ShowSection("HAS_WINDOWS");
  AddIncidents(d, "OPEN", s.open);
  AddIncidents(d, "PAST", s.past);
  if (s.past.empty()) d.ShowSection("NO_INCIDENTS");
  return ctx.views->Render("status.html", d);
}

// Makes everything a cache entry holds from one snapshot, so the page and the badges agree with
// each other. An error in the snapshot or the page returns before an entry is handed out, which
// lets PageCache::Get keep the earlier one.
Result<std::shared_ptr<const Rendered>> Build(const web::WebContext& ctx) {
  auto snapshot = BuildSnapshot(*ctx.env.GDB, std::time(nullptr));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto out = std::make_shared<Rendered>();
  auto html = RenderPage(ctx, *snapshot);
  if (!html) return std::unexpected(html.error());
  out->html = std::move(*html);
  // An empty result is stored as it is; StatusHandler then sends the plain html.
  out->html_gzip = Gzip(out->html);
  for (const auto& item : snapshot->items) {
    out->state_badges[item.id] = StateBadge(item.state);
    auto& up = out->uptime_badges[item.id];
    for (size_t i = 0; i < std::size(kPeriods); ++i)
      up[i] = UptimeBadge(kPeriods[i].name, item.uptime[i]);
  }
  // The move comes last because the page and the badges above read the snapshot.
  out->snapshot = std::move(*snapshot);
  return std::shared_ptr<const Rendered>(std::move(out));
}

Result<std::shared_ptr<const Rendered>> Current(const web::WebContext& ctx) {
  // Get runs the builder on the calling thread and does not keep it, so capturing ctx by reference
  // is enough.
  return SharedPageCache().Get([&ctx] { return Build(ctx); });
}

// The item ID of a badge address: 1 to 19 digits; 0 for anything else.
uint64_t ItemID(std::string_view s) {
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which fits in uint64_t, so the loop
  // below needs no overflow check.
  if (s.empty() || s.size() > 19) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

void NotFound(http::Response& res, std::string_view text) {
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
}

void Svg(http::Response& res, const std::string& svg) {
  res.SetHeader("Content-Type", "image/svg+xml");
  // Short, so README badges follow the state; the server's own copy changes every 10 s.
  res.SetHeader("Cache-Control", "public, max-age=30");
  res.body = svg;
}

}  // namespace

// The cache is made on the first call and shared by the later ones; the setting is read just that
// once.
PageCache& SharedPageCache() {
  // Test setting: QM_TEST_STATUS_MAX_AGE_MS (the browser tests shorten the 10 s).
  static PageCache cache([] {
    const char* v = std::getenv("QM_TEST_STATUS_MAX_AGE_MS");
    if (!v || !*v) return std::chrono::milliseconds(10000);
    // Text that atol cannot read as a number gives 0, and with a max age of 0 Get rebuilds on each
    // call.
    return std::chrono::milliseconds(std::atol(v));
  }());
  return cache;
}

void StatusHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto r = Current(ctx);
  // Get fails only when there is no earlier page to fall back on, so a failed rebuild after a
  // first success does not end up here.
  if (!r) {
    QM_LOG("ERROR building the status page: {}", r.error().message);
    web::ErrorText(res, "the status page is not available right now", 503);
    return;
  }
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "public, max-age=10");
  // The body differs by Accept-Encoding, so a cache in between must keep the gzip and plain forms
  // apart.
  res.SetHeader("Vary", "Accept-Encoding");
  if (!(*r)->html_gzip.empty() && AcceptsGzip(req.Header("Accept-Encoding"))) {
    res.SetHeader("Content-Encoding", "gzip");
    res.body = (*r)->html_gzip;
    return;
  }
  res.body = (*r)->html;
}

void BadgeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string_view file = req.params["id"];
  if (!file.ends_with(".svg")) return NotFound(res, "no such badge");
  // Drops the four characters of ".svg": "12.svg" gives item 12. An ID of 0 stands for a malformed
  // one and is refused before the cache is asked, so it cannot cause a rebuild.
  uint64_t id = ItemID(file.substr(0, file.size() - 4));
  if (id == 0) return NotFound(res, "no such badge");
  auto r = Current(ctx);
  if (!r) return web::ErrorText(res, "badges are not available right now", 503);
  auto it = (*r)->state_badges.find(id);
  if (it == (*r)->state_badges.end()) return NotFound(res, "no such badge");
  Svg(res, it->second);
}

void UptimeBadgeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  uint64_t id = ItemID(req.params["id"]);
  if (id == 0) return NotFound(res, "no such badge");
  std::string period = text::QueryValue(req.query, "period");
  if (period.empty()) period = "30d";
  // The array size means no match, since valid indexes end one below it.
  size_t index = std::size(kPeriods);
  for (size_t i = 0; i < std::size(kPeriods); ++i)
    if (period == kPeriods[i].name) index = i;
  if (index == std::size(kPeriods)) {
    res.status = 400;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "period must be one of 24h, 7d, 30d, 90d\n";
    return;
  }
  auto r = Current(ctx);
  if (!r) return web::ErrorText(res, "badges are not available right now", 503);
  auto it = (*r)->uptime_badges.find(id);
  if (it == (*r)->uptime_badges.end()) return NotFound(res, "no such badge");
  Svg(res, it->second[index]);
}

}  // namespace qm::status
