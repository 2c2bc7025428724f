/*
 * Turns active alert rules into stored alerts, takes back a rule's firing mark once its check
 * answers false, and hands pending alerts to delivery. Each public job wraps its run in a
 * process-wide flag, so two runs of one job cannot overlap while different jobs may run side by
 * side. The create and clear runs share a path: load the rules, resolve the log source's token,
 * open that store read-only and evaluate. They meet in the database, where the firing mark set by
 * one selects the rules of the other. A rule that fails is logged and skipped, so it does not stop
 * the rules after it.
 */
#include "alerts/engine.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "alerts/delivery.h"
#include "alerts/rule.h"
#include "core/log.h"
#include "core/record.h"
#include "logs/log_service.h"
#include "models/source.h"
#include "settings/settings.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {
namespace {

// One flag per job for the whole process (see the header: the guard is what prevents a
// second delivery of the same alert).
struct Guard {
  std::atomic<bool> running{false};
};
// A function-local static is built once, even when several threads make the first call together,
// and then lives as long as the process.
Guard& CreateGuard() {
  static Guard g;
  return g;
}
Guard& ClearGuard() {
  static Guard g;
  return g;
}
// Taken by RetryAlert as well as sendAlerts, so a single retry and a full run exclude each other.
Guard& SendGuard() {
  static Guard g;
  return g;
}

// Runs `job` unless the previous run holding `guard` is still going.
bool RunAlone(Guard& guard, const char* name, const std::function<void()>& job) {
  // The exchange sets the flag and returns its old value in one atomic step, so of two threads
  // arriving together one sees false. A separate read and write could let both in.
  if (guard.running.exchange(true)) {
    QM_LOG("{}: previous run still going, skipping", name);
    return false;
  }
  // Clears the flag on every way out of the job, an exception included. It is set up after the
  // check above, so a skipped run leaves the flag of the running one alone.
  struct Release {
    Guard& g;
    ~Release() { g.running = false; }
  } release{guard};
  job();
  return true;
}

// The token of the rule's log source; "" when it has none or it was removed.
std::string SourceToken(sql::Db& db, const models::AlertRule& rule) {
  if (rule.LogSourceID == 0) return "";
  auto source = record::FindById<models::LogSource>(db, rule.LogSourceID);
  // A failed lookup gives the same answer as a removed source; both callers then skip the rule and
  // keep its firing mark.
  if (!source || !*source) return "";
  return (*source)->Token;
}

// Runs the rule's check on its source's store.
Result<bool> Evaluate(const Environment& env, const models::AlertRule& rule,
                      const std::string& token, const EngineOptions& options) {
  if (!env.Logs) return Fail("log stores are not available");
  auto store = env.Logs->GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  auto ro = sqlsafe::OpenReadOnly((*store)->path());
  if (!ro) return std::unexpected(ro.error());
  return CheckIfShouldAlert(rule, **ro, options.eval_time_limit, options.now());
}

// The address links in messages start with: the public address setting when set, else
// https://<host setting>, else nothing (the link is then a path).
std::string BaseURL(sql::Db& db) {
  std::string base = settings::SettingString(db, settings::kPublicURL);
  // A stored address that does not pass validation counts as unset, and the host setting is tried
  // instead.
  if (base.empty() || !settings::ValidatePublicURL(base)) {
    std::string host = settings::SettingString(db, settings::kHost);
    base = host.empty() ? "" : "https://" + host;  // no address known: a path on this server
  }
  while (base.ends_with('/')) base.pop_back();
  // With the trailing slashes gone, a path such as /search can be appended without doubling the
  // slash.
  return base;
}

// The evidence of a firing rule as stored JSON; "" when it could not be gathered (logged).
std::string EvidenceOf(const Environment& env, const models::AlertRule& rule,
                       const std::string& token, const EngineOptions& options) {
  // env.Logs is used unchecked here because Evaluate has already succeeded for this rule, and it
  // fails when the pointer is null.
  auto store = env.Logs->GetLogDB(token);
  if (!store) return "";
  auto ro = sqlsafe::OpenReadOnly((*store)->path());
  if (!ro) return "";
  // This reads the store again after the check, so lines written in between can turn up in the
  // evidence.
  auto e = GatherEvidence(rule, **ro, token, BaseURL(*env.DB), options.eval_time_limit, options.now());
  if (!e) {
    QM_LOG("WARN: alert rule {}: gathering its evidence: {}", rule.Model.ID, e.error().message);
    return "";
  }
  return e->ToJSON();
}

// Both callers hold env.LogWritingMu around this call.
Status SetFiring(sql::Db& db, uint64_t rule_id, bool firing) {
  // Only the mark and the update time: a rule edited meanwhile keeps its new values.
  auto r = db.Run("UPDATE alert_rules SET firing = ?, updated_at = ? WHERE id = ?",
                  {int64_t{firing ? 1 : 0}, timefmt::NowDbTime(), static_cast<int64_t>(rule_id)});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// The throttle and the source are looked at before the store is opened, so a rule that may not
// alert yet costs no evaluation.
void CreateAlertsRun(const Environment& env, const EngineOptions& options) {
  QM_LOG("running create alerts...");
  sql::Db& db = *env.DB;
  auto rules = record::Find<models::AlertRule>(db, "is_active = 1");
  if (!rules) {
    QM_LOG("ERROR loading alert rules: {}", rules.error().message);
    return;
  }
  int created = 0;
  for (const auto& rule : *rules) {
    // A recovery message is not a firing: it does not hold back the next alert.
    auto last = record::First<models::Alert>(db, "alert_rule_id = ? and tag != ?",
                                             {static_cast<int64_t>(rule.Model.ID),
                                              std::string(kRecoveryTag)},
                                             "id desc");
    // Without the last alert the throttle cannot be decided, so the rule waits for the next run
    // instead of risking a repeat.
    if (!last) {
      QM_LOG("WARN: {}", last.error().message);
      continue;
    }
    if (*last) {
      auto since = options.now() - (*last)->Model.CreatedAt;
      // The comparison is strict: with MaxFrequency at 24 hours, an alert 23 h 59 min old holds
      // the rule back and one exactly 24 h old does not.
      if (since < std::chrono::nanoseconds(rule.MaxFrequency)) continue;
    }
    std::string token = SourceToken(db, rule);
    if (token.empty()) {
      QM_LOG("skipping alert rule {} because log source is not set", rule.Model.ID);
      continue;
    }
    auto should = Evaluate(env, rule, token, options);
    if (!should) {
      QM_LOG("WARN: alert rule {}: {}", rule.Model.ID, should.error().message);
      continue;
    }
    if (!*should) continue;
    // Gathered before the mutex is taken, so a slow query does not hold up the other writers.
    std::string evidence = EvidenceOf(env, rule, token, options);
    {
      std::lock_guard lock(*env.LogWritingMu);
      models::Alert alert;
      alert.AlertRuleID = rule.Model.ID;
      alert.Evidence = std::move(evidence);
      // Later runs subtract this value from options.now(), so it has to come from the same clock.
      alert.Model.CreatedAt = options.now();
      if (auto st = record::Insert(db, alert); !st) QM_LOG("WARN: {}", st.error().message);
      if (auto st = SetFiring(db, rule.Model.ID, true); !st) QM_LOG("WARN: {}", st.error().message);
    }
    ++created;
  }
  QM_LOG("{} alerts created", created);
}

void ClearFiringAlertsRun(const Environment& env, const EngineOptions& options) {
  sql::Db& db = *env.DB;
  // An inactive rule's check answers false without running, so without the is_active condition a
  // rule switched off while firing would be cleared and announce a recovery.
  auto rules = record::Find<models::AlertRule>(db, "is_active = 1 and firing = 1");
  if (!rules) {
    QM_LOG("ERROR loading firing alert rules: {}", rules.error().message);
    return;
  }
  for (const auto& rule : *rules) {
    std::string token = SourceToken(db, rule);
    if (token.empty()) {
      QM_LOG("skipping alert rule {} because log source is not set", rule.Model.ID);
      continue;
    }
    auto should = Evaluate(env, rule, token, options);
    if (!should) {
      QM_LOG("WARN: alert rule {}: {}", rule.Model.ID, should.error().message);
      continue;
    }
    if (*should) continue;
    // Held to the end of this pass, so the mark and the recovery alert are written under one lock.
    std::lock_guard lock(*env.LogWritingMu);
    if (auto st = SetFiring(db, rule.Model.ID, false); !st) {
      QM_LOG("WARN: {}", st.error().message);
      // The rule is still marked firing and the next run will find it again; raising the recovery
      // now could raise it twice.
      continue;
    }
    if (rule.RecoveryMessage.empty()) continue;
    models::Alert recovered;
    recovered.AlertRuleID = rule.Model.ID;
    recovered.Message = rule.RecoveryMessage;
    // The tag keeps this alert out of the throttle query in CreateAlertsRun.
    recovered.Tag = std::string(kRecoveryTag);
    recovered.Model.CreatedAt = options.now();
    if (auto st = record::Insert(db, recovered); !st) QM_LOG("WARN: {}", st.error().message);
  }
}

void SendAlertsRun(const Environment& env, const EngineOptions& options) {
  QM_LOG("running send alerts...");
  DeliverPending(*env.DB, options.send);
}

}  // namespace

bool createAlerts(const Environment& env, const EngineOptions& options) {
  // RunAlone calls the lambda before it returns, so capturing the arguments by reference is
  // enough.
  return RunAlone(CreateGuard(), "createAlerts", [&] { CreateAlertsRun(env, options); });
}

bool clearFiringAlerts(const Environment& env, const EngineOptions& options) {
  return RunAlone(ClearGuard(), "clearFiringAlerts", [&] { ClearFiringAlertsRun(env, options); });
}

bool sendAlerts(const Environment& env, const EngineOptions& options) {
  return RunAlone(SendGuard(), "sendAlerts", [&] { SendAlertsRun(env, options); });
}

Result<std::string> RetryAlert(const Environment& env, uint64_t alert_id,
                               const EngineOptions& options) {
  // This answer stands when RunAlone skips; otherwise the lambda overwrites it with the outcome of
  // the delivery.
  Result<std::string> out = Fail("a delivery run is going on; it retries the alert itself");
  RunAlone(SendGuard(), "retryAlert", [&] { out = DeliverOne(*env.DB, alert_id, options.send); });
  return out;
}

// The returned jthread asks its loop to stop and joins when destroyed, so the caller has to keep
// it for as long as the jobs should run.
std::optional<std::jthread> StartQuickAlertJobs(const Environment& env) {
  const char* v = std::getenv("QM_TEST_ALERT_JOBS_EVERY_MS");
  // Text that does not start with a number parses as 0 and so counts as unset.
  long period = v ? std::strtol(v, nullptr, 10) : 0;
  if (period <= 0) return std::nullopt;
  QM_LOG("test setting: alert jobs every {} ms", period);
  // env is copied because the thread outlives this call; what its pointers refer to must outlive
  // the thread.
  return std::jthread([env, period](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    EngineOptions options;
    while (!stop.stop_requested()) {
      createAlerts(env, options);
      clearFiringAlerts(env, options);
      sendAlerts(env, options);
      std::unique_lock lock(mu);
      // The predicate stays false, so the wait ends when the period is over or at once on a stop
      // request, where a plain sleep would delay shutdown. The pause begins after the jobs finish,
      // so a round takes their run time plus the period.
      cv.wait_for(lock, stop, std::chrono::milliseconds(period), [] { return false; });
    }
  });
}

}  // namespace qm::alerts
