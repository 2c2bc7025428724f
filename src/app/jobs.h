#pragma once
// The jobs table: every scheduled job with its five-field schedule (local time), in
// registration order. In development mode (DEV set) only the rows marked for it run.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "cron/scheduler.h"

namespace qm::app {

struct JobRow {
  std::string schedule;
  std::string name;
  std::function<void(const Environment&)> work;
  bool in_dev_mode;
};

// The rows of the jobs table whose work is built, in order.
std::vector<JobRow> JobsTable();

// The rows that apply in this mode.
std::vector<JobRow> ApplicableJobs(const std::vector<JobRow>& table, bool dev_mode);

// Registers the applicable jobs, each wrapped with the crash notifier, and starts the
// scheduler. A schedule that cannot be registered is logged ("Error setting up cron:") and
// skipped. `env` must outlive the scheduler.
std::unique_ptr<cron::Scheduler> StartJobs(const Environment& env, bool dev_mode,
                                           const std::vector<JobRow>& table);

}  // namespace qm::app
