#pragma once
// Counter rates for charts: per-second rates between neighbouring points, averaged into
// fixed buckets. Pure functions; thread-safe.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "timeutil/duration.h"

namespace qm::timeutil {

// Points (Unix seconds → value) → bucket start → mean rate per second of the pairs whose
// later point falls in the bucket. Fewer than two points, or a bucket shorter than one
// second, give an empty map. A decrease gives a negative rate (resets are not special).
std::map<int64_t, double> RateAggregatePoints(const std::map<int64_t, double>& points,
                                              Duration bucket);

// Timestamps ascending and the values in the same order.
std::pair<std::vector<int64_t>, std::vector<double>> SplitAndSortTimeSeries(
    const std::map<int64_t, double>& points);

}  // namespace qm::timeutil
