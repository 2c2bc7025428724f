/*
 * Turns stored metric points into the two-array JSON text that the charts read. Both plot
 * functions build a list of times and a list of values of equal length and hand them to ToJSON,
 * which pairs them by position.
 */
#include "metrics/chart_data.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "strutil/rand_str.h"
#include "timeutil/rate.h"

namespace qm::metrics {
namespace {

// JSON has no NaN or Inf: such points become gaps (null).
void AppendNumber(std::string& out, double v) {
  if (std::isfinite(v)) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else {
    out += "null";
  }
}

template <typename Ts, typename Vs>
std::string ToJSON(const Ts& ts, const Vs& vs) {
  std::string out = "[[";
  // A rough guess of 24 bytes per point, to limit regrowth; longer output still fits.
  out.reserve(ts.size() * 24 + 8);
  for (size_t i = 0; i < ts.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", ts[i]);
  }
  out += "],[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ',';
    AppendNumber(out, vs[i]);
  }
  out += "]]";
  return out;
}

}  // namespace

std::string RawPlotData(const std::vector<tslite::Metric>& points) {
  std::vector<int64_t> ts;
  std::vector<double> vs;
  ts.reserve(points.size());
  vs.reserve(points.size());
  for (const auto& p : points) {
    ts.push_back(p.Timestamp);
    vs.push_back(p.Value);
  }
  return ToJSON(ts, vs);
}

std::string RatePlotData(const std::vector<tslite::Metric>& points) {
  std::map<int64_t, double> by_time;
  // The end hint makes inserting cheap when points arrive in time order. For a repeated timestamp
  // the first value stays.
  for (const auto& p : points) by_time.emplace_hint(by_time.end(), p.Timestamp, p.Value);
  auto [ts, vs] = timeutil::SplitAndSortTimeSeries(
      timeutil::RateAggregatePoints(by_time, 60 * timeutil::kSecond));
  return ToJSON(ts, vs);
}

std::string NewMetricHash() { return "_" + strutil::RandStr(8); }

}  // namespace qm::metrics
