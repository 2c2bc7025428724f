/*
 * Turns the settings of a website monitor from text into checked values and back. A submitted form
 * passes through ApplyMonitorForm, which parses and bounds every field before it writes the first
 * one, so a rejected form changes nothing. Reading goes the other way: the ...Of functions take a
 * stored monitor and put a default in place of an unset value, so callers needn't test for zero or
 * empty text. StatusSet serves both paths, giving the form its canonical text and the stored
 * monitor its ranges.
 */
#include "monitors/monitor_settings.h"

#include <fmt/format.h>

#include <string_view>

#include "strutil/parse_int.h"

namespace qm::monitors {
namespace {

// Strips spaces and tabs only, not line breaks. The result is a view into the caller's text and is
// valid only as long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Trims its own input, so blanks around a range's dash are accepted: "200 - 204" reaches it as
// "200 " and " 204".
Result<int64_t> Code(std::string_view text) {
  auto v = strutil::ParseInt64(std::string(Trim(text)));
  if (!v || *v < 100 || *v > 599) {
    return Failf("\"{}\" is not a status code from 100 to 599", std::string(Trim(text)));
  }
  return *v;
}

// A whole number within [lo, hi], or the default when the field is empty.
Result<int64_t> Bounded(const std::string& text, int64_t fallback, int64_t lo, int64_t hi,
                        std::string_view what) {
  std::string_view t = Trim(text);
  if (t.empty()) return fallback;
  auto v = strutil::ParseInt64(std::string(t));
  if (!v || *v < lo || *v > hi) return Failf("{} must be a whole number from {} to {}.", what, lo, hi);
  return *v;
}

}  // namespace

// Takes one comma-separated part per pass. For "200-299,301" the first pass stores {200, 299} and
// leaves "301"; the second finds no comma, stores {301, 301} and ends the loop.
Result<StatusSet> StatusSet::Parse(const std::string& text) {
  StatusSet set;
  std::string_view rest = text;
  if (Trim(rest).empty()) return Fail("the expected status codes are empty");
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = Trim(rest.substr(0, comma));
    // Also catches a trailing comma: after "200-299," the remaining text is empty, and the next
    // pass stops here.
    if (part.empty()) return Fail("an empty part in the expected status codes");
    // Tested before the part is added, so the 32nd part is still accepted and the 33rd is refused.
    if (set.ranges_.size() == kMaxStatusRanges) {
      return Failf("at most {} parts in the expected status codes", kMaxStatusRanges);
    }
    auto dash = part.find('-');
    auto lo = Code(part.substr(0, dash));
    if (!lo) return std::unexpected(lo.error());
    // A single code is kept as a range whose two ends are equal, so Contains and Text need no
    // separate case for it.
    int64_t hi = *lo;
    if (dash != std::string_view::npos) {
      auto h = Code(part.substr(dash + 1));
      if (!h) return std::unexpected(h.error());
      if (*h < *lo) return Failf("the range \"{}\" ends before it starts", std::string(part));
      hi = *h;
    }
    set.ranges_.emplace_back(*lo, hi);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return set;
}

bool StatusSet::Contains(int64_t code) const {
  for (const auto& [lo, hi] : ranges_) {
    if (code >= lo && code <= hi) return true;
  }
  return false;
}

// Keeps the ranges in the order they were written and doesn't merge overlapping ones; a range with
// equal ends, such as "200-200", comes out as "200".
std::string StatusSet::Text() const {
  std::string out;
  for (const auto& [lo, hi] : ranges_) {
    if (!out.empty()) out += ',';
    out += lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi);
  }
  return out;
}

StatusSet ExpectedStatusOf(const models::WebsiteMonitor& m) {
  if (!m.ExpectedStatus.empty()) {
    if (auto set = StatusSet::Parse(m.ExpectedStatus)) return *set;
  }
  // Dereferenced unchecked, so kDefaultExpectedStatus must stay a text that Parse accepts.
  return *StatusSet::Parse(kDefaultExpectedStatus);
}

int64_t IntervalSecondsOf(const models::WebsiteMonitor& m) { return m.Interval > 0 ? m.Interval : 0; }

int64_t TimeoutSecondsOf(const models::WebsiteMonitor& m) {
  return m.Timeout > 0 ? m.Timeout : kDefaultTimeoutSeconds;
}

int64_t CertWarningDaysOf(const models::WebsiteMonitor& m) {
  return m.CertWarningDays > 0 ? m.CertWarningDays : kDefaultCertWarningDays;
}

Status ApplyMonitorForm(const MonitorForm& form, models::WebsiteMonitor& m) {
  if (Trim(form.name).empty() || Trim(form.url).empty()) {
    return Fail("Please fill out all required fields");
  }
  std::string when = form.alert_when.empty() ? "exists" : form.alert_when;
  if (when != "exists" && when != "not_exists") return Fail("Choose when the keyword alerts.");
  auto interval = Bounded(form.interval_minutes, kMinIntervalMinutes, kMinIntervalMinutes,
                          kMaxIntervalMinutes, "The check interval (minutes)");
  if (!interval) return std::unexpected(interval.error());
  auto timeout = Bounded(form.timeout_seconds, kDefaultTimeoutSeconds, kMinTimeoutSeconds,
                         kMaxTimeoutSeconds, "The timeout (seconds)");
  if (!timeout) return std::unexpected(timeout.error());
  auto warn = Bounded(form.cert_warning_days, kDefaultCertWarningDays, kMinCertWarningDays,
                      kMaxCertWarningDays, "The certificate warning (days)");
  if (!warn) return std::unexpected(warn.error());
  std::string status_text = std::string(Trim(form.expected_status));
  auto status = StatusSet::Parse(status_text.empty() ? kDefaultExpectedStatus : status_text);
  if (!status) return Failf("Expected status codes: {}.", status.error().message);
  // Every check has passed by now; a new check belongs above this line, or a refused form would
  // leave the monitor half changed.
  m.Name = form.name;
  m.URL = std::string(Trim(form.url));
  m.Keyword = form.keyword;
  m.AlertWhen = when;
  m.CaseSensitive = form.case_sensitive == "on";
  // The form counts in minutes and the monitor stores seconds: 15 becomes 900.
  m.Interval = *interval * 60;
  m.Timeout = *timeout;
  m.CertWarningDays = *warn;
  m.ExpectedStatus = status->Text();
  return {};
}

void SetMonitorDefaults(models::WebsiteMonitor& m) {
  m.Interval = 60;
  m.Timeout = kDefaultTimeoutSeconds;
  m.ExpectedStatus = kDefaultExpectedStatus;
  m.CertWarningDays = kDefaultCertWarningDays;
  m.AlertWhen = "exists";
}

}  // namespace qm::monitors
