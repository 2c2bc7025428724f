#pragma once
// The status page's scheduled work.
#include "core/environment.h"

namespace qm::status {

// Rolls up the raw results of past days (status/rollup.h BuildRollups at the current time).
void rollUpStatusDays(const Environment& env);

}  // namespace qm::status
