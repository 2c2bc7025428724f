/*
 * Collects what the home page shows into one Overview. BuildOverview fills it in a fixed order:
 * the sources first, then rules, cron jobs, websites and hosts, whose helpers append to the shared
 * problems list, so call order is display order within that list. A helper returns nothing; when
 * its read fails it leaves the defaults in place and the rest is still built. OverviewCache::Get
 * stands in front and hands the same finished, immutable object to callers until it is too old.
 */
#include "overview/overview.h"

#include <fmt/chrono.h>
#include <sys/statvfs.h>

#include <any>
#include <map>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "hosts/host_ops.h"
#include "logs/log_service.h"
#include "logs/log_store.h"
#include "models/alert.h"
#include "models/misc.h"
#include "models/monitor.h"
#include "models/source.h"
#include "monitors/cron_logs.h"
#include "settings/settings.h"

namespace qm::overview {
namespace {

// The sources page keeps its measured counts under this key for 15 minutes; the overview
// shows them when they are there rather than counting any store itself.
constexpr const char* kSourceInfoCacheKey = "log_source_info";
using SourceInfoMap = std::shared_ptr<const std::map<std::string, logs::LogSourceDBInfo>>;
constexpr int kPoints = 96;  // a point per quarter of an hour over the day

void AddSources(const Environment& env, int64_t now, Overview& out) {
  auto sources = record::Find<models::LogSource>(*env.GDB);
  if (!sources) {
    QM_LOG("ERROR reading log sources for the overview: {}", sources.error().message);
    return;
  }
  SourceInfoMap info;
  // Both the cache and the entry are optional. On a miss info stays null, and stored_lines keeps
  // its -1.
  if (env.cache) {
    if (auto cached = env.cache->GetAs<SourceInfoMap>(kSourceInfoCacheKey)) info = *cached;
  }
  for (const auto& s : *sources) {
    SourceLine line;
    line.id = s.Model.ID;
    line.name = s.Name;
    line.token = s.Token;
    if (env.Logs) {
      auto minutes = env.Logs->line_rate().LastDay(s.Token, now);
      // The width of a point follows from the length of the series: 1440 minutes over 96 points
      // give 15, so point 0 sums minutes 0 to 14 and point 95 sums 1425 to 1439.
      const size_t per = minutes.size() / kPoints;
      for (size_t p = 0; p < kPoints; ++p) {
        int64_t sum = 0;
        for (size_t m = p * per; m < (p + 1) * per; ++m) sum += minutes[m];
        line.per_hour.push_back(sum);
      }
      // The series runs oldest first, so its last 60 entries are the latest hour. It must hold at
      // least 60, because the unsigned subtraction would wrap below that.
      for (size_t m = minutes.size() - 60; m < minutes.size(); ++m) line.last_hour += minutes[m];
      if (auto store = env.Logs->FindLogDB(s.Token)) {
        if (auto bytes = logs::UsedSpace(*store)) line.stored_bytes = static_cast<int64_t>(*bytes);
      }
      auto queued = env.Logs->QueueLength(s.Token + "/" + std::string(logs::kIngestQueueKind));
      if (queued) line.queued = static_cast<int64_t>(*queued);
    }
    // Runs after the store was asked for its size, so a cached measurement replaces that figure; a
    // source absent from the map keeps it.
    if (info) {
      if (auto it = info->find(s.Token); it != info->end()) {
        line.stored_lines = it->second.LogCount;
        line.stored_bytes = static_cast<int64_t>(it->second.UsedBytes);
      }
    }
    out.sources.push_back(std::move(line));
  }
}

void AddRules(const Environment& env, Overview& out) {
  auto rules = record::Find<models::AlertRule>(*env.GDB);
  if (!rules) return;
  out.rules = static_cast<int64_t>(rules->size());
  for (const auto& r : *rules) {
    if (!r.Firing) continue;
    out.problems.push_back({"alert rule", "Alert rule \"" + r.Name + "\" is firing",
                            "/alert_rule/" + std::to_string(r.Model.ID)});
  }
  auto failed = env.DB->QueryRow(
      "SELECT count(*) AS n FROM alerts WHERE deleted_at IS NULL AND sent = 0 AND send_error != ''");
  // Two layers are checked, the query's success and the presence of a row. One failed alert reads
  // "1 alert could not be delivered", three read "3 alerts could not be delivered".
  if (failed && *failed) {
    if (int64_t n = (*failed)->Int("n"); n > 0) {
      out.problems.push_back({"delivery", fmt::format("{} alert{} could not be delivered", n,
                                                      n == 1 ? "" : "s"),
                              "/alerts/history?status=failed"});
    }
  }
}

void AddCron(const Environment& env, int64_t now, Overview& out) {
  auto jobs = monitors::JobSummaries(*env.DB);
  if (!jobs) return;
  // Health has to be filled in before the loop reads IsHealthy. If that fails, the return comes
  // before the count is set, so no job is called late on unknown health.
  if (auto st = monitors::FillHealth(*env.DB, *jobs, now); !st) {
    QM_LOG("ERROR reading cron job health for the overview: {}", st.error().message);
    return;
  }
  out.jobs = static_cast<int64_t>(jobs->size());
  for (const auto& j : *jobs) {
    if (j.IsHealthy) continue;
    out.problems.push_back({"cron job", "Cron job \"" + j.JobName + "\" is late",
                            "/cron/" + text::QueryEscape(j.JobName)});
  }
}

void AddWebsites(const Environment& env, Overview& out) {
  auto monitors = record::Find<models::WebsiteMonitor>(*env.GDB);
  if (!monitors) return;
  out.websites = static_cast<int64_t>(monitors->size());
  // The newest result of each monitor, one indexed read each.
  for (const auto& m : *monitors) {
    auto last = env.DB->QueryRow(
        "SELECT error, status_code FROM website_monitor_logs WHERE website_monitor_id = ? "
        "ORDER BY id DESC LIMIT 1",
        {static_cast<int64_t>(m.Model.ID)});
    // A monitor without a result yet is neither good nor bad, so it is passed over, as is one
    // whose read failed.
    if (!last || !*last) continue;
    std::string error = (*last)->Text("error");
    int64_t status = (*last)->Int("status_code");
    // Fine means no error text and a status from 1 to 399: 200 and 302 pass, while 404 is listed
    // as "answers 404". Any error text gives "is down", whatever the status.
    if (error.empty() && status > 0 && status < 400) continue;
    std::string name = m.Name.empty() ? m.URL : m.Name;
    out.problems.push_back(
        {"website",
         error.empty() ? fmt::format("Website \"{}\" answers {}", name, status)
                       : "Website \"" + name + "\" is down",
         "/website_monitor/" + std::to_string(m.Model.ID)});
  }
}

void AddHosts(const Environment& env, int64_t now, Overview& out) {
  auto hosts = record::Find<models::Host>(*env.GDB);
  if (!hosts) return;
  out.hosts = static_cast<int64_t>(hosts->size());
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(now));
  for (const auto& h : *hosts) {
    // Inactive hosts still count in out.hosts but are not reported as silent.
    if (!h.IsActive || !hosts::IsMIA(h, at)) continue;
    out.problems.push_back({"host", "Host \"" + h.Hostname + "\" is silent",
                            "/host/" + text::QueryEscape(h.HostID)});
  }
}

}  // namespace

Result<Overview> BuildOverview(const Environment& env, int64_t now) {
  Overview out;
  out.built_at = now;
  AddSources(env, now, out);
  AddRules(env, out);
  AddCron(env, now, out);
  AddWebsites(env, out);
  AddHosts(env, now, out);
  struct statvfs fs{};
  if (::statvfs(env.QMDataDir.c_str(), &fs) == 0) {
    // f_bavail counts the blocks open to unprivileged processes, and both counts are in units of
    // f_frsize: 1000 blocks of 4096 bytes make 4096000. If statvfs fails, both totals stay 0.
    out.disk_free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
    out.disk_total = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
  }
  // Ids descending with a limit of 1 give the newest run alone; without one the text stays empty.
  auto runs = record::Find<models::BackupRun>(*env.GDB, "", {}, "id DESC", 1);
  if (runs && !runs->empty()) {
    const auto& run = runs->front();
    out.last_backup = fmt::format("{:%Y-%m-%d %H:%M} UTC",
                                  std::chrono::floor<std::chrono::seconds>(run.Model.CreatedAt));
    out.last_backup_result = run.Result;
  }
  return out;
}

Result<std::shared_ptr<const Overview>> OverviewCache::Get(const Environment& env) {
  // The lock is held through the build, so callers arriving together wait and share one result
  // instead of each building their own.
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // The age uses the steady clock, so setting the system time can't stretch or cut it. With the
  // default of 10 s, a call after 9.9 s gets the old object and one after 10 s rebuilds.
  if (last_ && now - at_ < max_age_) return last_;
  auto built = BuildOverview(env, std::time(nullptr));
  if (!built) return std::unexpected(built.error());
  last_ = std::make_shared<const Overview>(std::move(*built));
  // Set only after a successful build, so an error leaves the cache as it was and the next call
  // tries again. Callers still holding the earlier object keep it alive through their own pointer.
  at_ = now;
  return last_;
}

}  // namespace qm::overview
