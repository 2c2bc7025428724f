#pragma once
// Plot data for the chart pages: [[timestamps...],[values...]] as JSON for uPlot.
#include <string>
#include <vector>

#include "tslite/tslite.h"

namespace qm::metrics {

// The points as read.
std::string RawPlotData(const std::vector<tslite::Metric>& points);

// Per-second rates averaged into 60-second buckets.
std::string RatePlotData(const std::vector<tslite::Metric>& points);

// An underscore and 8 random letters: distinct element ids for several charts on a page.
std::string NewMetricHash();

}  // namespace qm::metrics
