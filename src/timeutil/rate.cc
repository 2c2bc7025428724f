/*
 * Averages the rates between neighbouring samples into fixed buckets, and splits such a map into
 * two parallel arrays. Both functions rely on std::map keeping its keys ascending and unique, so
 * no sort is needed and the time step between samples is never zero.
 */
#include "timeutil/rate.h"

namespace qm::timeutil {

std::map<int64_t, double> RateAggregatePoints(const std::map<int64_t, double>& points,
                                              Duration bucket) {
  std::map<int64_t, double> out;
  const int64_t len = bucket / kSecond;
  if (points.size() < 2 || len <= 0) return out;
  std::map<int64_t, std::pair<double, int64_t>> sums;  // bucket → (sum of rates, count)
  auto prev = points.begin();
  // The postfix increment leaves prev on the sample just used, one behind it.
  for (auto it = std::next(prev); it != points.end(); prev = it++) {
    double rate = (it->second - prev->second) / static_cast<double>(it->first - prev->first);
    int64_t t = it->first;
    // Adding len handles negative times: t = -5 with len = 60 gives 55, so start is -60.
    int64_t start = t - (((t % len) + len) % len);  // floor to a multiple of len
    auto& [sum, n] = sums[start];
    sum += rate;
    ++n;
  }
  for (const auto& [start, s] : sums) out.emplace(start, s.first / static_cast<double>(s.second));
  return out;
}

std::pair<std::vector<int64_t>, std::vector<double>> SplitAndSortTimeSeries(
    const std::map<int64_t, double>& points) {
  std::pair<std::vector<int64_t>, std::vector<double>> out;
  out.first.reserve(points.size());
  out.second.reserve(points.size());
  for (const auto& [t, v] : points) {
    out.first.push_back(t);
    out.second.push_back(v);
  }
  return out;
}

}  // namespace qm::timeutil
