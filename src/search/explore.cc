/*
 * Answers the search page's requests by turning a query string into a store query and the result
 * into HTML or JSON. The line list, the histogram and the field panel go through Parse, Store and
 * one read call; requests about a single line go through ParseLineRequest, ReadContext and Found.
 * A helper that returns false has already filled in the response, so its caller must return at
 * once. The handlers keep no state between requests: the position for paging travels in the
 * request as a line id.
 */
#include "search/explore.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "logs/log_service.h"
#include "logs/log_store.h"
#include "models/source.h"
#include "search/fts_search.h"
#include "search/line_rows.h"
#include "search/log_query.h"
#include "settings/settings.h"
#include "timeutil/time_range.h"
#include "web/page.h"

namespace qm::search {
namespace {

using SteadyClock = std::chrono::steady_clock;
// One limit for `f` and `nf` filters together; those beyond it are dropped without an error.
constexpr size_t kMaxFilters = 20;

// Accepts only text that is a number from end to end: "now-2d", "12x", "+5" and values too large
// for int64_t give nullopt, which callers replace with a default or report. A leading minus is
// accepted.
std::optional<int64_t> Digits(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Every value of `key` in a raw query string, decoded.
std::vector<std::string> Values(std::string_view raw, std::string_view key) {
  std::vector<std::string> out;
  size_t i = 0;
  // `<=` lets the loop see the empty pair after a trailing "&"; substr at exactly size() is valid
  // and gives an empty view.
  while (i <= raw.size()) {
    size_t amp = raw.find('&', i);
    std::string_view pair = raw.substr(i, amp == std::string_view::npos ? amp : amp - i);
    size_t eq = pair.find('=');
    if (text::QueryUnescape(pair.substr(0, eq)) == key) {
      // A key without "=" counts as present with an empty value. Key and value are decoded after
      // the split, so an escaped "&" or "=" stays part of the text.
      out.push_back(eq == std::string_view::npos ? "" : text::QueryUnescape(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return out;
}

struct Explore {
  std::string token;
  LineQuery query;
  LineOrder order = LineOrder::kNewest;
  int64_t before = 0;
};

Explore Parse(const web::WebContext& ctx, std::string_view raw) {
  auto field = [&](std::string_view key) { return text::QueryValue(raw, key); };
  Explore e;
  e.token = field("source_token");
  e.query.words = field("q");
  std::string from = field("from"), to = field("to");
  if (from.empty()) from = "now-48h";
  if (to.empty()) to = "now";
  auto range = timeutil::ParseTimeRange(from, to);
  // Plain digits are taken as Unix seconds and override what ParseTimeRange made of the same text.
  // Each end is decided separately, so from=1700000000 can go with to=now.
  e.query.start = Digits(from).value_or(range.start.UnixSeconds());
  if (auto end = Digits(to)) {
    e.query.end = *end;
  } else {
    e.query.end = range.end.UnixSeconds();
    // "now" is a moving end: lines stamped in this second count too.
  }
  if (field("order") == "rank") e.order = LineOrder::kRank;
  e.before = Digits(field("before")).value_or(0);
  for (bool negate : {false, true}) {
    for (const auto& f : Values(raw, negate ? "nf" : "f")) {
      size_t eq = f.find('=');
      // The split is at the first "=", so "a=b=c" filters field "a" on "b=c". Entries without a
      // field name are skipped. Since the `f` values are gathered first, the `nf` values are the
      // first to go when the limit is reached.
      if (eq == std::string::npos || eq == 0 || e.query.filters.size() >= kMaxFilters) continue;
      e.query.filters.push_back({f.substr(0, eq), f.substr(eq + 1), negate});
    }
  }
  // A fixed point in time rather than a duration: the time spent opening the store after this also
  // counts against the limit.
  e.query.deadline = SteadyClock::now() + std::chrono::seconds(settings::StatementTimeoutSeconds(*ctx.env.DB));
  return e;
}

Result<std::shared_ptr<logs::LogStore>> Store(const web::WebContext& ctx, const std::string& token) {
  if (!ctx.env.Logs) return Fail("log stores are not available");
  return ctx.env.Logs->GetLogDB(token);
}

std::string SourceName(const web::WebContext& ctx, const std::string& token) {
  auto src = record::First<models::LogSource>(*ctx.env.GDB, "token = ?", {token});
  // A failed lookup and an unknown token end the same way, with the token shown as the name, so a
  // missing record never fails the request.
  if (src && *src) return (*src)->Name;
  return token;
}

std::string Took(SteadyClock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  // 850 ms prints as "850 ms" and 1500 ms as "1.50 s".
  return ms < 1000 ? fmt::format("{:.0f} ms", ms) : fmt::format("{:.2f} s", ms / 1000);
}

// The request's source store and line id (?source_token=…&id=…); false after answering an error.
struct LineRequest {
  std::string token;
  int64_t id = 0;
  std::shared_ptr<logs::LogStore> store;
};
bool ParseLineRequest(const web::WebContext& ctx, const http::Request& req, LineRequest& out,
                      http::Response& res) {
  out.token = text::QueryValue(req.query, "source_token");
  // The id is checked before the store is opened, so a missing or malformed one costs only a 400
  // answer.
  auto id = Digits(text::QueryValue(req.query, "id"));
  if (!id) {
    web::ErrorText(res, "must provide a line id", 400);
    return false;
  }
  out.id = *id;
  auto store = Store(ctx, out.token);
  if (!store) {
    web::ErrorText(res, store.error().message);
    return false;
  }
  out.store = std::move(*store);
  return true;
}

// False after answering the error or the 404 of a line that is not there.
bool Found(const Result<LineContext>& c, http::Response& res) {
  // The read itself can fail, or succeed without finding the line. Both must be ruled out before
  // the caller uses the other members of the context.
  if (!c) {
    web::ErrorText(res, c.error().message);
    return false;
  }
  if (!c->found) {
    web::ErrorText(res, "no such line (removed by retention?)", 404);
    return false;
  }
  return true;
}

}  // namespace

void ServeLines(const web::WebContext& ctx, std::string_view fields, http::Response& res) {
  // Taken before parsing, so the time in the heading covers the store lookup, the search and the
  // rendering of the rows.
  auto started = SteadyClock::now();
  Explore e = Parse(ctx, fields);
  auto store = Store(ctx, e.token);
  if (!store) {
    web::ErrorText(res, store.error().message);
    return;
  }
  // The same pair must go to ReadLines and to AppendLineRow: each call of NewMarkers gives
  // different markers, and one pair does not recognise the marks of another.
  Markers markers = NewMarkers();
  auto page = ReadLines(**store, e.query, e.order, e.before, kSearchRowLimit, markers);
  if (!page) {
    QM_LOG("ERROR full-text search: {}", page.error().message);
    web::ErrorText(res, page.error().message);
    return;
  }
  const std::string name = SourceName(ctx, e.token);
  std::string rows;
  // 400 bytes a row is only an estimate to save reallocations; longer rows still fit, as the
  // string grows.
  rows.reserve(page->rows.size() * 400);
  for (const auto& r : page->rows) AppendLineRow(rows, r, e.token, name, markers);
  // The page that asks for more rows already has the table, so the answer is bare rows, with the
  // paging state in headers instead of a button.
  if (text::QueryValue(fields, "rows_only") == "1") {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.SetHeader("X-Last-Id", page->rows.empty() ? "0" : std::to_string(page->rows.back().id));
    res.SetHeader("X-More", page->more ? "1" : "0");
    res.body = std::move(rows);
    return;
  }
  std::string out;
  if (page->rows.empty()) {
    out += "<p class=\"text-slate-500\" id=\"no-results\">No results";
    if (page->cut) out += " (the search was cut at the statement time limit)";
    out += "</p>";
    // Nothing in a short range: offer the longest one at a click.
    if (e.query.end - e.query.start < 29 * 86400) {
      // 29 days rather than 30 leaves a day of slack: the default 48 hours (172800 s) is below
      // 2505600 s and gets the button, while a 30-day range (2592000 s) does not.
      out += "<p class=\"mt-2 text-sm\"><button type=\"button\" class=\"widen-range text-indigo-700 "
             "hover:underline\" data-from=\"now-30d\">Search the last 30 days</button></p>";
    }
  } else {
    // The count is that of this page, not of all matches; "+" says that more exist, as in "50+
    // events".
    const auto n = page->rows.size();
    out += fmt::format(
        "<h2 class=\"text-lg font-semibold mb-2\" id=\"events-count\">{}{} events "
        "<span class=\"text-sm font-normal text-slate-500\">{} · in {}</span></h2>",
        n, page->more ? "+" : "", e.order == LineOrder::kRank ? "best ranked first" : "newest first",
        Took(SteadyClock::now() - started));
    if (page->cut) {
      out += "<p class=\"mb-2 rounded border border-amber-300 bg-amber-50 px-3 py-2 text-amber-900 "
             "text-sm\" role=\"status\" id=\"results-cut\">The search reached the statement time "
             "limit: these are the lines found until then.</p>";
    }
    out += "<div class=\"overflow-x-auto bg-white rounded-lg border border-slate-200\">"
           "<table class=\"min-w-full text-sm\" id=\"lines-table\"><thead class=\"bg-slate-100 "
           "text-left text-xs\"><tr><th class=\"px-2 py-1 font-medium\">Time</th><th class=\"px-1 "
           "py-1 font-medium\">Level</th><th class=\"px-2 py-1 font-medium\">Source</th><th "
           "class=\"px-2 py-1 font-medium\">Line</th><th></th></tr></thead><tbody id=\"lines-body\">";
    out += rows;
    out += "</tbody></table></div>";
    // Only the newest-first list can go on from a line id. The button carries the id of the last
    // row, which comes back as `before` for the next page.
    if (page->more && e.order == LineOrder::kNewest) {
      out += fmt::format(
          "<div class=\"mt-3 text-center\"><button type=\"button\" id=\"older\" data-before=\"{}\" "
          "class=\"rounded border border-slate-300 px-4 py-1 text-sm hover:bg-slate-50\">Older"
          "</button></div>",
          page->rows.back().id);
    }
  }
  web::Page view(ctx);
  view.Set("LINES", out);
  view.Render(res, "_search_lines.html");
}

void SearchHistogramHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  // The same parsing as for the line list, so the counts follow the same words, range and filters.
  // `order` and `before` are parsed too but not passed on, so paging does not change the
  // histogram.
  Explore e = Parse(ctx, req.query);
  auto store = Store(ctx, e.token);
  if (!store) {
    web::ErrorText(res, store.error().message);
    return;
  }
  auto h = ReadHistogram(**store, e.query, 60);
  if (!h) {
    web::ErrorText(res, h.error().message);
    return;
  }
  nlohmann::json j;
  j["start"] = h->start;
  j["step"] = h->step;
  j["levels"] = {"error", "warn", "info", "debug", "other"};
  j["counts"] = h->counts;
  j["total"] = h->total;
  j["estimated"] = h->estimated;
  j["by_arrival"] = h->by_arrival;
  j["cut"] = h->cut;
  res.SetHeader("Content-Type", "application/json");
  res.body = j.dump();
}

void SearchContextHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  LineRequest line;
  if (!ParseLineRequest(ctx, req, line, res)) return;
  auto n_before = Digits(text::QueryValue(req.query, "before")).value_or(10);
  auto n_after = Digits(text::QueryValue(req.query, "after")).value_or(10);
  // Clamping happens in 64 bits, before the cast, so a huge number becomes 500 instead of
  // wrapping; a negative one becomes 0.
  auto c = ReadContext(*line.store, line.id, static_cast<int>(std::clamp<int64_t>(n_before, 0, 500)),
                       static_cast<int>(std::clamp<int64_t>(n_after, 0, 500)));
  if (!Found(c, res)) return;
  const std::string& token = line.token;
  const std::string name = SourceName(ctx, token);
  // ReadContext takes no markers, so these rows are rendered with an empty pair.
  const Markers none;
  std::string out;
  // Appends to `out` at the moment of the call, so the calls below must stay in the order in which
  // the rows appear.
  auto more = [&](const char* dir, const char* label, int64_t from_id) {
    out += fmt::format(
        "<tr class=\"line-context-more\"><td colspan=\"5\" class=\"px-2 py-1 text-xs\"><button "
        "type=\"button\" class=\"context-more text-indigo-700 hover:underline\" data-dir=\"{}\" "
        "data-id=\"{}\">{}</button></td></tr>\n",
        dir, from_id, label);
  };
  // The button needs the outermost line as its starting point. With before=0 there is no such
  // line, so no button appears even when more lines exist above.
  if (c->more_above && !c->before.empty()) more("above", "more above", c->before.front().id);
  for (const auto& r : c->before) AppendLineRow(out, r, token, name, none, "context");
  // hit=0 leaves out the line itself, for a page that already shows it and wants only the lines
  // around it.
  if (text::QueryValue(req.query, "hit") != "0") AppendLineRow(out, c->line, token, name, none, "hit");
  for (const auto& r : c->after) AppendLineRow(out, r, token, name, none, "context");
  if (c->more_below && !c->after.empty()) more("below", "more below", c->after.back().id);
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(out);
}

void SearchLineFieldsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  LineRequest line;
  if (!ParseLineRequest(ctx, req, line, res)) return;
  // No neighbours are needed here, only the line itself.
  auto c = ReadContext(*line.store, line.id, 0, 0);
  if (!Found(c, res)) return;
  // The five columns match the head of the table that ServeLines writes, so the row spans its full
  // width.
  std::string out = "<tr class=\"line-fields-row bg-amber-50\"><td colspan=\"5\" class=\"px-3 py-2\">";
  AppendFieldTable(out, FieldsOf(c->line.msg));
  out += "</td></tr>\n";
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(out);
}

void SearchFacetsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  // Reads the field panel for the same words, range and filters as the line list; the paging
  // values have no part in it.
  Explore e = Parse(ctx, req.query);
  auto store = Store(ctx, e.token);
  if (!store) {
    web::ErrorText(res, store.error().message);
    return;
  }
  auto f = ReadFacets(**store, e.query);
  if (!f) {
    web::ErrorText(res, f.error().message);
    return;
  }
  std::string out;
  AppendFacetPanel(out, *f);
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(out);
}

}  // namespace qm::search
