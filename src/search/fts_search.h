#pragma once
// doSQLiteFTSSearch: the full-text and time-range search of one source's log store.
//
// - Words empty or "*": the newest 100 lines of the range, all columns of `logs`
//   ("select * from logs where timestamp >= ? and timestamp <= ? order by timestamp desc
//   limit 100;"), served by the timestamp index.
// - Otherwise: columns id, timestamp, msg of the best-ranked 100 matches (ORDER BY rank) of
//   the words (SQLite full-text query syntax, bound as given) whose timestamp lies in the
//   range, every matched term in msg wrapped in the request's markers (highlight.h).
//
// The time range is applied twice: as the exact timestamp condition, and as a bound on the
// row ids (`rowid BETWEEN lo AND hi`, the smallest and largest id of the lines in the range,
// read from the timestamp index), which FTS5 uses to skip every match outside the range
// before ranking; `timestamp` is not indexed in logs_fts, so without the bound the ranking
// cost grows with every match in the whole store. When the range covers the whole store no
// bound is computed. Ids follow time closely in a live store (lines are stamped when they
// arrive and written in queue order); a line whose id is far out of time order (a clock set
// back) widens the bound, which keeps the result exact and only costs speed.
//
// Both bounds are inclusive Unix seconds. Errors: the store's (a full-text syntax error comes
// back as SQLite's text, e.g. "fts5: syntax error near ..."), and those of GetLogDB for an
// empty or unknown token (which never open or create a store).
//
// Thread safety: any number of searches may run at once; each uses a read connection of the
// store's pool.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "search/highlight.h"
#include "search/result_map.h"
#include "timeutil/time_range.h"

namespace qm::logs {
class LogService;
class LogStore;
}  // namespace qm::logs

namespace qm::search {

inline constexpr int kSearchRowLimit = 100;

// Parses from/to with ParseTimeRange (callers substitute "now-48h" and "now" for empty
// texts) and searches the store of `token`. Fresh markers are drawn for the call; they are
// returned in the result map.
Result<ResultMap> doSQLiteFTSSearch(logs::LogService& logs, const std::string& token,
                                    std::string_view words, std::string_view from,
                                    std::string_view to, const timeutil::Clock& now);
Result<ResultMap> doSQLiteFTSSearch(logs::LogService& logs, const std::string& token,
                                    std::string_view words, std::string_view from,
                                    std::string_view to);

// The search on an open store with a range already in Unix seconds.
Result<ResultMap> SearchStore(logs::LogStore& store, std::string_view words, int64_t start,
                              int64_t end, const Markers& markers);

}  // namespace qm::search
