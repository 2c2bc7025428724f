// The website monitor jobs: due checks every minute and retention of old results.
#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "monitors/jobs.h"
#include "monitors/page_util.h"
#include "monitors/website.h"

namespace qm::monitors {
namespace {

constexpr auto kResultRetention = std::chrono::hours(720);  // 30 days
constexpr int64_t kDueSlackSeconds = 30;

std::atomic<bool>& RunGoing() {
  static std::atomic<bool> going{false};
  return going;
}

// Checks one monitor and stores the alerts of the results stored before this check.
void CheckAndAlert(sql::Db& db, const models::WebsiteMonitor& loaded, const WebsiteMonitorLogs& logs) {
  models::WebsiteMonitor copy = loaded;
  Do(db, copy);
  auto alerts = Alerts(loaded, logs, Clock::now());
  if (alerts.empty()) return;
  std::string listed;
  for (const auto& a : alerts) listed += (listed.empty() ? "" : " ") + a.Tag + ": " + a.Message;
  QM_LOG("monitor {} has alerts: [{}]", text::QuoteCut(loaded.URL), listed);
  for (auto& a : alerts) {
    if (auto st = record::Insert(db, a); !st) QM_LOG("ERROR storing alert: {}", st.error().message);
  }
}

}  // namespace

bool websiteMonitors(const Environment& env) {
  bool expected = false;
  if (!RunGoing().compare_exchange_strong(expected, true)) {
    QM_LOG("web monitors: the previous run is still going, skipping this one");
    return false;
  }
  QM_LOG("running web monitors...");
  sql::Db& db = *env.GDB;
  // Due once `interval` seconds have passed since the last answered check. The scheduler
  // runs on the minute and a check starts a little after it, so up to kDueSlackSeconds early
  // counts as due: a 1-minute monitor is checked at every run, not every second one.
  auto monitors = record::Find<models::WebsiteMonitor>(
      db, "last_check + max(interval - ?, 0) < ?", {kDueSlackSeconds, NowUnix()});
  if (!monitors) QM_LOG("ERROR loading website monitors: {}", monitors.error().message);
  std::vector<models::WebsiteMonitor> due = monitors ? std::move(*monitors) : std::vector<models::WebsiteMonitor>{};
  std::vector<WebsiteMonitorLogs> logs(due.size());
  for (size_t i = 0; i < due.size(); ++i) {
    const auto& m = due[i];
    auto l = record::Find<models::WebsiteMonitorLog>(db, "website_monitor_id = ?",
                                                     {static_cast<int64_t>(m.Model.ID)});
    if (!l) {
      QM_LOG("ERROR loading results of monitor {}: {}", m.Model.ID, l.error().message);
      continue;
    }
    logs[i] = std::move(*l);
  }
  // At most kParallelChecks checks at a time; each monitor is checked once.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < due.size(); i = next++) CheckAndAlert(db, due[i], logs[i]);
  };
  {
    std::vector<std::jthread> pool;
    size_t n = std::min<size_t>(kParallelChecks, due.size());
    for (size_t i = 0; i < n; ++i) pool.emplace_back(worker);
  }
  RunGoing() = false;
  return true;
}

void removeOldWebsiteMonitors(const Environment& env, Clock::time_point now) {
  QM_LOG("removing old website monitor logs...");
  auto res = env.GDB->Run("DELETE FROM website_monitor_logs WHERE created_at < ?",
                          {timefmt::FormatDbTime(now - kResultRetention)});
  if (!res) QM_LOG("ERROR removing old website monitor logs: {}", res.error().message);
}

void removeOldWebsiteMonitors(const Environment& env) { removeOldWebsiteMonitors(env, Clock::now()); }

}  // namespace qm::monitors
