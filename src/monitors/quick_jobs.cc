// The test setting that runs the monitor jobs at a short period.
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "monitors/jobs.h"

namespace qm::monitors {

std::optional<std::jthread> StartQuickMonitorJobs(const Environment& env) {
  const char* v = std::getenv("QM_TEST_MONITOR_JOBS_EVERY_MS");
  // strtol gives 0 for text that does not start with a number, so such a value leaves the jobs
  // off, as unset, zero and negative ones do.
  long period = v ? std::strtol(v, nullptr, 10) : 0;
  if (period <= 0) return std::nullopt;
  QM_LOG("test setting: monitor jobs every {} ms", period);
  return std::jthread([env, period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      createCronAlerts(env);
      websiteMonitors(env);
      std::unique_lock lock(mu);
      // The predicate stays false, so the wait ends on the timeout or at once on a stop request.
      cv.wait_for(lock, stop, std::chrono::milliseconds(period), [] { return false; });
    }
  });
}

}  // namespace qm::monitors
