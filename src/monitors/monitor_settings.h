#pragma once
// A website monitor's own settings: the status codes that count as up, the check interval,
// the check timeout and the certificate warning period; their defaults for monitors stored
// without them, and the edit form's fields checked.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "models/monitor.h"

namespace qm::monitors {

inline constexpr const char* kDefaultExpectedStatus = "200-399";
inline constexpr int64_t kDefaultCertWarningDays = 7;
inline constexpr int64_t kDefaultTimeoutSeconds = 5;
inline constexpr int64_t kMinIntervalMinutes = 1, kMaxIntervalMinutes = 60;
inline constexpr int64_t kMinTimeoutSeconds = 1, kMaxTimeoutSeconds = 30;
inline constexpr int64_t kMinCertWarningDays = 1, kMaxCertWarningDays = 365;
inline constexpr size_t kMaxStatusRanges = 32;

// A set of status codes as inclusive ranges, written "200-299,301" (spaces allowed).
class StatusSet {
 public:
  // Codes from 100 to 599; at most kMaxStatusRanges parts; an error says what is wrong.
  static Result<StatusSet> Parse(const std::string& text);
  bool Contains(int64_t code) const;
  // The canonical text ("200-299,301").
  std::string Text() const;

 private:
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

// The settings in force for a stored monitor (defaults where a field is 0 or empty; a stored
// status set that no longer parses counts as the default).
StatusSet ExpectedStatusOf(const models::WebsiteMonitor& m);
int64_t IntervalSecondsOf(const models::WebsiteMonitor& m);  // 0: every run
int64_t TimeoutSecondsOf(const models::WebsiteMonitor& m);
int64_t CertWarningDaysOf(const models::WebsiteMonitor& m);

// The edit form's fields as sent (all text).
struct MonitorForm {
  std::string name, url, keyword, alert_when, case_sensitive;
  std::string interval_minutes, timeout_seconds, expected_status, cert_warning_days;
};

// Writes the form's fields into `m` when every one is valid; otherwise leaves `m` as it was
// and returns the first problem as a sentence for the page. Name and URL are required;
// alert_when is "exists" or "not_exists"; interval 1-60 minutes; timeout 1-30 seconds;
// warning 1-365 days; the status set as StatusSet::Parse takes it.
Status ApplyMonitorForm(const MonitorForm& form, models::WebsiteMonitor& m);

// A monitor's stored defaults at creation: every minute, 5 s, 200-399, 7 days.
void SetMonitorDefaults(models::WebsiteMonitor& m);

}  // namespace qm::monitors
