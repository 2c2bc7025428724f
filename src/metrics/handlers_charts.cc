// The metric views: sources, series list, chart fragment and standalone chart.
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "metrics/chart_data.h"
#include "metrics/handlers.h"
#include "models/source.h"
#include "strutil/path_escape.h"
#include "timeutil/time_range.h"
#include "web/page.h"

namespace qm::metrics {
namespace {

std::string Param(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

// Turns an empty result into an error, so callers have a single failure path and a success always
// holds a row.
Result<models::MetricSource> LoadByToken(const web::WebContext& ctx, const std::string& token) {
  auto row = record::First<models::MetricSource>(*ctx.env.GDB, "token = ?", {token});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail("record not found");
  return std::move(**row);
}

// The store of the source; on failure answers 500 with the error.
std::shared_ptr<tslite::DB> StoreOr500(const web::WebContext& ctx, const std::string& token,
                                       http::Response& res) {
  // Both callers look the token up with LoadByToken first, so a store is requested only for a
  // token that belongs to a source record.
  auto store = ctx.env.GetMetricsDB(token);
  if (!store) {
    QM_LOG("ERROR opening metrics store {}: {}", token, store.error().message);
    web::ErrorText(res, store.error().message);
    return nullptr;
  }
  return *store;
}

// kRates draws rates whatever the series is; kByKind does so only for counters and plots other
// series as stored.
enum class Plot { kByKind, kRates };

// Shared part of the two chart routes; false when an error answer was written.
bool ChartData(const web::WebContext& ctx, const http::Request& req, http::Response& res, Plot plot,
               web::Page& page) {
  // Fills `page` but does not render it, since the two routes use different templates. The source
  // is checked before the store is opened, and any early return has already written its answer to
  // `res`.
  const std::string token = Param(req, "source_token");
  const std::string name = Param(req, "name");
  auto source = LoadByToken(ctx, token);
  if (!source) {
    QM_LOG("ERROR loading metric source {}: {}", token, source.error().message);
    web::ErrorText(res, source.error().message, 404);
    return false;
  }
  std::string from = text::QueryValue(req.query, "from");
  std::string to = text::QueryValue(req.query, "to");
  // Each bound has its own default, so a request with only `from` runs up to now, and one with
  // neither shows the last 8 hours.
  auto range = timeutil::ParseTimeRange(from.empty() ? "now-8h" : from, to.empty() ? "now" : to);
  auto store = StoreOr500(ctx, token, res);
  if (!store) return false;
  // An unknown series reads as "no such table": the chart is drawn without points.
  auto points = store->Select(name, range.start.UnixSeconds(), range.end.UnixSeconds());
  // A named empty vector lets `pts` refer to either list without a copy; it has to live as long as
  // `pts` does.
  std::vector<tslite::Metric> none;
  const auto& pts = points ? *points : none;
  // The stored type is looked up only when the route has not already asked for rates.
  bool rates = plot == Plot::kRates || store->GetMetricType(name) == "counter";
  page.Set("METRIC_NAME", name);
  page.Set("METRIC_PATH", strutil::PathEscape(name));
  page.Set("SOURCE_TOKEN", token);
  // A fresh hash for each answer keeps element ids apart when several chart fragments land on one
  // page.
  page.Set("METRIC_HASH", NewMetricHash());
  page.Set("DATA", rates ? RatePlotData(pts) : RawPlotData(pts));
  // The RATES section has to follow the same flag as DATA, or the page would describe the numbers
  // wrongly.
  if (rates) page.Show("RATES");
  return true;
}

}  // namespace

void MetricsSourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto sources = record::Find<models::MetricSource>(*ctx.env.GDB);
  if (!sources) {
    QM_LOG("ERROR listing metric sources: {}", sources.error().message);
    web::ErrorText(res, sources.error().message);
    return;
  }
  web::Page page(req, ctx);
  for (const auto& s : *sources) {
    auto* row = page.dict().AddSectionDictionary("SOURCE");
    row->SetValue("NAME", s.Name);
    row->SetValue("TOKEN", s.Token);
  }
  if (sources->empty()) page.Show("NO_SOURCES");
  page.Render(res, "metrics_source_list.html");
}

void MetricsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  const std::string token = Param(req, "source_token");
  auto source = LoadByToken(ctx, token);
  if (!source) {
    QM_LOG("ERROR loading metric source {}: {}", token, source.error().message);
    web::ErrorText(res, source.error().message, 404);
    return;
  }
  auto store = StoreOr500(ctx, token, res);
  if (!store) return;
  // Unlike a failed Select in ChartData, which draws an empty chart, a failure here is answered as
  // an error, because the list is all this page has to show.
  auto names = store->MetricNames();
  if (!names) {
    QM_LOG("ERROR listing series of {}: {}", token, names.error().message);
    web::ErrorText(res, names.error().message);
    return;
  }
  web::Page page(req, ctx);
  page.Set("SOURCE_TOKEN", token);
  page.Set("SOURCE_NAME", source->Name);
  for (const auto& n : *names) {
    auto* row = page.dict().AddSectionDictionary("METRIC");
    row->SetValue("NAME", n);
    // NAME is the series name as stored; PATH is the same name escaped for use in a URL path, as a
    // name may contain characters with a meaning there.
    row->SetValue("PATH", strutil::PathEscape(n));
  }
  if (names->empty()) page.Show("NO_METRICS");
  page.Render(res, "metrics_list.html", source->Name);
}

void MetricShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::Page page(req, ctx);
  // On false the error answer is already in `res`; rendering after it would overwrite that answer.
  if (!ChartData(ctx, req, res, Plot::kRates, page)) return;
  page.Render(res, "metric_show.html", Param(req, "name"));
}

// Serves the chart fragment, choosing between rates and raw values by the type of the series,
// where MetricShowHandler always shows rates.
void MetricPlotHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::Page page(req, ctx);
  if (!ChartData(ctx, req, res, Plot::kByKind, page)) return;
  page.Render(res, "_metric_plot.html");
}

}  // namespace qm::metrics
