#pragma once
// The crash notifier called when an exception escapes start-up or a scheduled job.
// It logs the fault; delivery through the default notification channel is added with
// the alerting subsystem.
#include <string>

namespace qm::app {

void NotifyOnCrash(const std::string& what);

}  // namespace qm::app
