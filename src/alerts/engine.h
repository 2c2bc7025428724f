#pragma once
// The alert engine: the three scheduled jobs over the alerts and alert_rules tables.
//
// - createAlerts (every 5 minutes): evaluates each active rule whose last alert (recovery
//   messages aside) is at least MaxFrequency old and inserts an Alert (AlertRuleID set,
//   nothing else) when it holds; the rule is then marked firing.
// - clearFiringAlerts (every 8 minutes): clears the mark of each active firing rule whose
//   check answers false; a rule with a RecoveryMessage then raises an alert with that text
//   (tag kRecoveryTag).
// - sendAlerts (every minute): delivers the unsent, unremoved alerts in ID order with the
//   channel choice and per-channel burst limit of delivery.h. The text is the alert's
//   Message, or the rule's Description when Message is empty. A failure keeps the alert
//   unsent with SendError set, so the next run retries it.
//
// Runs of one job never overlap: a run that finds the previous one still going logs
// "<job>: previous run still going, skipping" and does nothing. The guard is per process (a
// scheduled run, a test-setting loop and a direct call all share it), which is what keeps an
// alert from being delivered twice when a slow channel makes a run outlast its minute.
//
// Rule statements run through sqlsafe on a read-only connection to the source's store, one
// row at most, each evaluation cut off after EngineOptions::eval_time_limit (logged with
// "WARN:"). The writes that raise an alert or clear a mark hold env.LogWritingMu.
//
// Thread-safe; env.DB, env.LogWritingMu and env.Logs must be set.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "alerts/send.h"
#include "core/environment.h"
#include "core/timefmt.h"

namespace qm::alerts {

inline constexpr int64_t kDefaultMaxFrequency = 86'400'000'000'000;  // 24 hours in ns
inline constexpr std::string_view kRecoveryTag = "recovery";

struct EngineOptions {
  // The wall clock that MaxFrequency is measured with.
  std::function<timefmt::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds eval_time_limit{30'000};
  SendOptions send = SendOptions::FromEnvironment();
};

// Each returns false when it skipped because its previous run is still going.
bool createAlerts(const Environment& env, const EngineOptions& options = {});
bool clearFiringAlerts(const Environment& env, const EngineOptions& options = {});
bool sendAlerts(const Environment& env, const EngineOptions& options = {});

// Delivers one alert now (delivery.h DeliverOne), under sendAlerts' guard so that it never
// races a run over the same alert; fails at once when a run is going on.
Result<std::string> RetryAlert(const Environment& env, uint64_t alert_id,
                               const EngineOptions& options = {});

// Test setting: when QM_TEST_ALERT_JOBS_EVERY_MS holds a positive number, a task that runs
// createAlerts, clearFiringAlerts and sendAlerts one after another at that period, until
// stopped (in addition to the schedule). Nothing otherwise. Only the process environment
// turns it on; no request can.
std::optional<std::jthread> StartQuickAlertJobs(const Environment& env);

}  // namespace qm::alerts
