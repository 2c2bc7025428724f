#pragma once
// Silence alerts: an Alert row for every active host that has been silent longer than its
// limit, at most one per host in any 4 hours. The alert sender delivers the rows.
#include <chrono>

#include "core/environment.h"
#include "core/error.h"
#include "core/sqlite.h"

namespace qm::hosts {

// One run at `now`: for each active host that IsMIA, in the order read, unless a live alert
// tagged "host-mia-<HostID>" was created after now − 4 hours, inserts an Alert with that tag
// and the message "The host \"<hostname>\" is no longer checking in." (hostname quoted with
// backslash escapes). Returns the error of reading the hosts or of a failed insert (the
// remaining hosts wait for the next run); a failed lookup skips that host.
Status createHostAlerts(sql::Db& db, std::chrono::system_clock::time_point now);

// The scheduled job: createHostAlerts on the main database at the current time; logs an error.
void createHostAlertsTask(const Environment& env);

}  // namespace qm::hosts
