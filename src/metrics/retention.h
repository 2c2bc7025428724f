#pragma once
// The daily removal of metric points older than their source's RetentionDays.
#include <cstdint>

#include "core/environment.h"

namespace qm::metrics {

// For every metric source (paused ones included) with RetentionDays > 0, deletes the points
// older than now minus that many days from every series of its store. A source whose store
// cannot be opened or cleaned is logged and skipped. `now_unix` is the current Unix time.
void removeOldMetrics(const Environment& env, int64_t now_unix);
void removeOldMetrics(const Environment& env);

}  // namespace qm::metrics
