#pragma once
// The reads behind the search page, on one source's store: a page of lines, the hits over
// time, the lines around one line, and the field counts. The handlers and views use only
// these, so a different store layout replaces this file, not them.
//
// A query is words (SQLite full-text syntax; empty or "*" for every line), an inclusive
// range of Unix seconds and field filters (line_fields.h: a filter keeps the lines whose
// field equals the value as text, or, negated, every other line).
//
// Full-text matches are read from the index walking back from the newest id inside the
// range's id bound (fts_search.h explains the bound), so the first page costs the same
// whatever the number of matches, and "older" pages (keyset: ids below the last one shown)
// cost the same as the first. Rank order is kept as a choice; it ranks every match in the
// range. Lines without words come newest first by time from the timestamp index.
//
// Every read stops at its deadline and says so (`cut`) with what it has.
//
// Thread safety: each call leases its own read connection.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "search/highlight.h"
#include "search/line_fields.h"

namespace qm::logs {
class LogStore;
}

namespace qm::search {

struct FieldFilter {
  std::string field;  // "level" is the line's level (line_fields.h)
  std::string value;
  bool negate = false;
};

struct LineQuery {
  std::string words;
  int64_t start = 0, end = 0;  // inclusive Unix seconds
  std::vector<FieldFilter> filters;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

enum class LineOrder { kNewest, kRank };

struct LineRow {
  int64_t id = 0;
  int64_t timestamp = 0;
  std::string msg;  // full-text matches: highlighted with the request's markers
};

struct LinePage {
  std::vector<LineRow> rows;
  bool more = false;  // lines past this page exist
  bool cut = false;   // the deadline stopped the read
};

// Up to `limit` lines; with `before` > 0 (newest order only) the lines older than that one
// (full text: ids below it; every line: (timestamp, id) below its own).
Result<LinePage> ReadLines(logs::LogStore& store, const LineQuery& q, LineOrder order,
                           int64_t before, int limit, const Markers& markers);

struct Histogram {
  int64_t start = 0, step = 1;  // bucket i covers [start + i*step, start + (i+1)*step)
  // Per bucket, the lines of each level in LineLevel order.
  std::vector<std::array<int64_t, kLineLevels>> counts;
  int64_t total = 0;
  bool estimated = false;  // the levels of a busy bucket come from a sample of its lines
  // Full-text matches are placed by id (the bar of when they arrived), not by their stamp.
  bool by_arrival = false;
  bool cut = false;
};

// Hits over the range in about `buckets` buckets of whole seconds. Totals are exact; the
// level split of a bucket with more than kLevelSample matches is scaled from its newest ones.
// Without filters, full-text matches are counted from the index alone and placed by id:
// each bar starts at the first line of its time, so a line stored out of time order counts
// where it arrived (`by_arrival`). With filters every match is read and placed by its stamp.
inline constexpr int kLevelSample = 200;
Result<Histogram> ReadHistogram(logs::LogStore& store, const LineQuery& q, int buckets);

struct LineContext {
  std::vector<LineRow> before;  // oldest first
  LineRow line;
  std::vector<LineRow> after;   // oldest first
  bool more_above = false, more_below = false;
  bool found = false;
};

// The `n_before` lines stored before line `id` and `n_after` after it, by id.
Result<LineContext> ReadContext(logs::LogStore& store, int64_t id, int n_before, int n_after);

struct FieldValueCount {
  std::string value;
  int64_t count = 0;
};
struct FieldFacet {
  std::string field;
  std::vector<FieldValueCount> top;  // most frequent first, at most 10
};
struct Facets {
  std::vector<FieldFacet> fields;  // "level" first, then up to 5 members
  int64_t lines = 0;               // lines read (the newest matches, at most `sample`)
  bool cut = false;
};

// The top values of the level and of the most common fields over the newest `sample` matches.
Result<Facets> ReadFacets(logs::LogStore& store, const LineQuery& q, int sample = 10000);

}  // namespace qm::search
