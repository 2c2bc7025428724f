#pragma once
// Parser for the Prometheus text exposition format, version 0.0.4.
//
// Accepted: "# HELP <name> <text>" (escapes \\ and \n), "# TYPE <name> <type>" with type
// counter, gauge, histogram, summary or untyped, other comment lines, blank lines, and
// samples "<name>[{<label>="<value>",...}] <value> [<timestamp>]" with label-value escapes
// \\, \" and \n, values such as 1.5e3, +Inf, -Inf and NaN, and an optional integer
// timestamp (kept, but the scraper ignores it).
// Samples named <family>_bucket/_sum/_count belong to a histogram family, <family>_sum and
// _count to a summary family. A family without a TYPE line is untyped.
//
// Errors carry the line number: "text format parsing error in line 3: ...".
// Pure functions; thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm::promutil {

enum class MetricType { kCounter, kGauge, kHistogram, kSummary, kUntyped };

std::string_view TypeName(MetricType t);

struct Sample {
  std::string name;  // as written (with _bucket/_sum/_count for histograms and summaries)
  std::vector<std::pair<std::string, std::string>> labels;  // in the order written
  double value = 0;
  std::optional<int64_t> timestamp_ms;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;  // in order of appearance
};

using Families = std::map<std::string, MetricFamily>;

Result<Families> ParseText(std::string_view text);

// The series name of a sample: its name alone when it has no labels, otherwise the name and
// the labels sorted by name in exposition form: node_cpu_seconds_total{cpu="0",mode="idle"}.
std::string SeriesName(const Sample& s);

}  // namespace qm::promutil
