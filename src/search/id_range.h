#pragma once
// The row-id bound of the lines of a time range in one store (see fts_search.h for why
// full-text reads use it). Caller holds the connection's lock.
#include <cstdint>
#include <limits>
#include <optional>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::search {

struct IdRange {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
};

// The smallest and largest id of the lines in [start, end]; nullopt when none lies in it;
// the unbounded range when [start, end] covers the whole store.
Result<std::optional<IdRange>> IdsInRange(sql::Db& db, int64_t start, int64_t end);

}  // namespace qm::search
