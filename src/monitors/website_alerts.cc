// The alert rules of website monitors.
#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/timefmt.h"
#include "humanstr/duration_words.h"
#include "monitors/monitor_settings.h"
#include "monitors/website.h"

namespace qm::monitors {
namespace {

// Drops fractions of a second, so two results stored within the same second compare as equal.
int64_t Seconds(const record::TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Uses the process's time zone, so the date can differ by a day from the UTC one.
std::string LocalDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The tag joins rule and monitor: "website-monitor-error-" with id 7 gives
// "website-monitor-error-7", so the same rule on two monitors yields two different tags.
models::Alert MakeAlert(const std::string& tag, uint64_t id, std::string message) {
  models::Alert a;
  a.Tag = tag + std::to_string(id);
  a.Message = std::move(message);
  return a;
}

// What an alert about a failing check carries (the evidence members of docs/alerting.md):
// the last error, and when the newest good check (no error, status in the expected set)
// was and how long ago.
std::string Evidence(const WebsiteMonitorLogs& logs, const StatusSet& expected,
                     const std::string& last_error, std::chrono::system_clock::time_point now) {
  // Points into `logs`, which needs no particular order; stays null when no given result was good,
  // and then the two last_good members are left out of the JSON.
  const models::WebsiteMonitorLog* good = nullptr;
  for (const auto& l : logs) {
    bool ok = l.Error.empty() && l.StatusCode > 0 && expected.Contains(l.StatusCode);
    if (ok && (!good || Seconds(l.Model.CreatedAt) > Seconds(good->Model.CreatedAt))) good = &l;
  }
  nlohmann::ordered_json j;
  j["last_error"] = last_error;
  if (good) {
    j["last_good"] = timefmt::FormatDbTime(good->Model.CreatedAt).substr(0, 19);
    j["since_last_good"] = humanstr::DurationLimitFirstN(
        (Seconds(now) - Seconds(good->Model.CreatedAt)) * timeutil::kSecond, 2);
  }
  // Error texts may hold bytes that are not UTF-8; the replace handler substitutes them where dump
  // would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// On equal seconds the earlier element wins, as only a strictly later one replaces it. An empty
// list gives a default result, which has no error.
models::WebsiteMonitorLog MostRecent(const WebsiteMonitorLogs& logs) {
  const models::WebsiteMonitorLog* best = nullptr;
  for (const auto& l : logs)
    if (!best || Seconds(l.Model.CreatedAt) > Seconds(best->Model.CreatedAt)) best = &l;
  return best ? *best : models::WebsiteMonitorLog{};
}

// The stable sort keeps ties in list order, matching MostRecent: with A at 10 s, B at 10 s and C
// at 5 s, MostRecent picks A and this picks B, never the same element twice. Fewer than two
// results give the empty result.
models::WebsiteMonitorLog SecondMostRecent(const WebsiteMonitorLogs& logs) {
  if (logs.size() < 2) return {};
  WebsiteMonitorLogs sorted = logs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return Seconds(a.Model.CreatedAt) > Seconds(b.Model.CreatedAt);
  });
  return sorted[1];
}

bool IsHealthy(const WebsiteMonitorLogs& logs) { return MostRecent(logs).Error.empty(); }

// Compares the latest result with the one before it, so most rules fire on a change and stay quiet
// while a state lasts. With a single result the earlier one is the empty result. Several rules can
// fire in one call.
std::vector<models::Alert> Alerts(const models::WebsiteMonitor& monitor,
                                  const WebsiteMonitorLogs& logs,
                                  std::chrono::system_clock::time_point now) {
  std::vector<models::Alert> out;
  if (logs.empty()) return out;
  auto m = MostRecent(logs);
  auto s = SecondMostRecent(logs);
  uint64_t id = monitor.Model.ID;
  const std::string& kw = monitor.Keyword;
  const StatusSet expected = ExpectedStatusOf(monitor);
  // A second error in a row adds nothing, but an error in the very first result does, since the
  // empty result before it has none.
  if (!m.Error.empty() && s.Error.empty()) {
    out.push_back(MakeAlert("website-monitor-error-", id,
                            "Error connecting to " + text::Quote(monitor.URL) + ": " + text::Quote(m.Error)));
    out.back().Evidence = Evidence(logs, expected, m.Error, now);
  }
  if (m.Error.empty() && !s.Error.empty()) {
    out.push_back(MakeAlert("website-monitor-error-recovered-", id,
                            "Recovered from error connecting to " + text::Quote(monitor.URL)));
  }
  if (!kw.empty() && monitor.AlertWhen == "exists" && m.KeywordFound && !s.KeywordFound) {
    out.push_back(MakeAlert("website-monitor-keyword-exists-", id,
                            "Keyword " + text::Quote(kw) + " found in response"));
  }
  if (!kw.empty() && monitor.AlertWhen == "not_exists" && !m.KeywordFound && s.KeywordFound) {
    out.push_back(MakeAlert("website-monitor-keyword-not-exists-", id,
                            "Keyword " + text::Quote(kw) + " not found in response"));
  }
  if (!kw.empty() && monitor.AlertWhen == "not_exists" && m.KeywordFound && !s.KeywordFound) {
    out.push_back(MakeAlert("website-monitor-keyword-not-exists-recovered-", id,
                            "Recovered from alert: Keyword " + text::Quote(kw) + " not found in response"));
  }
  // A response whose status is outside the expected set; a result without a response (an
  // error, or the empty result before the first) counts as neither in nor out.
  auto answered = [](const models::WebsiteMonitorLog& l) { return l.Error.empty() && l.StatusCode > 0; };
  auto out_of_set = [&](const models::WebsiteMonitorLog& l) {
    return answered(l) && !expected.Contains(l.StatusCode);
  };
  // With only 200 expected, 200 then 500 alerts and 500 then 503 does not. An error then 500
  // alerts too, because an error is not out of the set.
  if (out_of_set(m) && !out_of_set(s)) {
    out.push_back(MakeAlert("website-monitor-status-", id,
                            "Unexpected status " + std::to_string(m.StatusCode) + " from " +
                                text::Quote(monitor.URL) + " (expected " + expected.Text() + ")"));
    out.back().Evidence = Evidence(logs, expected, "status " + std::to_string(m.StatusCode), now);
  }
  // Needs a real answer now: 500 followed by a connection error is no recovery.
  if (answered(m) && !out_of_set(m) && out_of_set(s)) {
    out.push_back(MakeAlert("website-monitor-status-recovered-", id,
                            "Recovered: status " + std::to_string(m.StatusCode) + " from " +
                                text::Quote(monitor.URL)));
  }
  // Looks at the latest result alone, so it fires on each call while the date is inside the
  // window. With 14 days the window is 14 * 86400 = 1209600 seconds from now.
  int64_t warn_until = Seconds(now) + CertWarningDaysOf(monitor) * 86400;
  // A TLSNotAfter of 0 means no certificate date was recorded, as after a plain http check, and
  // must not count as long expired.
  if (m.TLSNotAfter > 0 && m.TLSNotAfter < warn_until) {
    out.push_back(MakeAlert("website-monitor-tls-expires-", id,
                            "TLS expires soon on " + LocalDate(m.TLSNotAfter)));
  }
  return out;
}

}  // namespace qm::monitors
