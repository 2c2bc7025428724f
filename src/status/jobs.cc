/*
 * Runs the roll-up at the current time and logs an error, or the day count when it is above zero.
 */
#include "status/jobs.h"

#include <ctime>

#include "core/log.h"
#include "status/rollup.h"

namespace qm::status {

void rollUpStatusDays(const Environment& env) {
  auto built = BuildRollups(*env.GDB, std::time(nullptr));
  if (!built) {
    QM_LOG("ERROR rolling up status days: {}", built.error().message);
    return;
  }
  if (*built > 0) QM_LOG("rolled up {} days of monitor results", *built);
}

}  // namespace qm::status
