/*
 * Turns overdue hosts into alert rows. The task passes the wall clock to createHostAlerts, which
 * filters the active hosts through IsMIA, looks for a recent alert by tag and inserts one if none
 * is found. The alert table is the only memory between runs, so the tag and the creation time
 * together prevent repeats.
 */
#include "hosts/host_alerts.h"

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/timefmt.h"
#include <nlohmann/json.hpp>

#include "hosts/host_ops.h"
#include "humanstr/duration_words.h"
#include "models/alert.h"
#include "models/monitor.h"

namespace qm::hosts {

Status createHostAlerts(sql::Db& db, std::chrono::system_clock::time_point now) {
  auto hosts = record::Find<models::Host>(db, "is_active = ?", {record::ToValue(true)});
  if (!hosts) return std::unexpected(hosts.error());
  const std::string window_start = timefmt::FormatDbTime(now - std::chrono::hours(4));
  for (const auto& h : *hosts) {
    if (!IsMIA(h, now)) continue;
    std::string tag = "host-mia-" + h.HostID;
    auto recent = record::First<models::Alert>(db, "tag = ? and created_at > ?", {tag, window_start});
    // A failed lookup and a found alert both skip the host, so a read error can delay an alert but
    // not duplicate it.
    if (!recent || *recent) continue;
    models::Alert alert;
    // Stamped from the caller's clock, since the next run compares this value with its own window
    // start.
    alert.Model.CreatedAt = now;
    alert.Tag = tag;
    alert.Message = fmt::format("The host {} is no longer checking in.", text::Quote(h.Hostname));
    // The evidence members of docs/alerting.md: what went wrong and the last good check-in.
    nlohmann::ordered_json evidence;
    auto silent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - h.LastSeen).count();
    evidence["last_error"] =
        "no check-in within " + humanstr::DurationLimitFirstN(h.MaxCheckin, 2);
    evidence["last_good"] = timefmt::FormatDbTime(h.LastSeen).substr(0, 19);
    evidence["since_last_good"] = humanstr::DurationLimitFirstN(silent, 2);
    // Bytes that are not valid UTF-8 become replacement characters; the default handler would
    // throw here.
    alert.Evidence = evidence.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto st = record::Insert(db, alert); !st) {
      QM_LOG("ERROR creating the silence alert of host {}: {}", text::QuoteCut(h.HostID),
             st.error().message);
      return st;
    }
  }
  return Ok();
}

void createHostAlertsTask(const Environment& env) {
  if (auto st = createHostAlerts(*env.DB, std::chrono::system_clock::now()); !st) {
    QM_LOG("ERROR creating host alerts: {}", st.error().message);
  }
}

}  // namespace qm::hosts
