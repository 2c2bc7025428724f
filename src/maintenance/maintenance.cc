/*
 * Ties pending alerts to maintenance windows through text keys of the form kind:key. SubjectOf
 * derives the subject behind such a key from an alert's tag, CoveredKeys reads the keys a window
 * stores as JSON, and HoldAndRelease compares the two to set or clear `held`. Nothing is
 * remembered between calls: a run works from the rows in the database and the `now` it is given,
 * so ending a window reaches its alerts only at the next HoldAndRelease.
 */
#include "maintenance/maintenance.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/record.h"
#include "core/timefmt.h"

namespace qm::maintenance {
namespace {

// Website alert tags: "website-monitor-<what>-<id>" (see monitors/website_alerts.cc).
constexpr std::string_view kWebsitePrefix = "website-monitor-";
constexpr std::string_view kHostPrefix = "host-mia-";

}  // namespace

// The order of the tests matters: host and website prefixes are tried first, because whatever tag
// is left counts as a cron job's name.
std::optional<Subject> SubjectOf(const models::Alert& alert) {
  if (alert.AlertRuleID != 0 || alert.Tag.empty()) return std::nullopt;
  const std::string& tag = alert.Tag;
  if (tag.starts_with(kHostPrefix)) return std::nullopt;
  if (tag.starts_with(kWebsitePrefix)) {
    // The prefix itself ends in a dash, so rfind finds one. "website-monitor-status-recovered-3"
    // gives "3"; a tag ending in the dash gives an empty id.
    size_t dash = tag.rfind('-');
    std::string id = tag.substr(dash + 1);
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return Subject{"website", id};
  }
  return Subject{"cron", tag};  // cron alerts are tagged with the job's name
}

std::vector<std::string> CoveredKeys(const models::MaintenanceWindow& w) {
  std::vector<std::string> out;
  // With exceptions off, bad JSON yields a discarded value, which is not an array and so ends as
  // an empty list.
  auto j = nlohmann::json::parse(w.Covers, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    if (out.size() >= kMaxCovered) break;
  }
  return out;
}

std::string CoversText(const std::vector<std::string>& keys) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& k : keys) j.push_back(k);
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The end is exclusive, and the SQL in ActiveWindows must keep the same bounds.
bool ActiveAt(const models::MaintenanceWindow& w, int64_t now) {
  return w.StartsAt <= now && now < w.EndsAt;
}

bool Covers(const models::MaintenanceWindow& w, const Subject& s) {
  auto keys = CoveredKeys(w);
  return std::find(keys.begin(), keys.end(), s.Joined()) != keys.end();
}

Result<std::vector<models::MaintenanceWindow>> ActiveWindows(sql::Db& db, int64_t now) {
  return record::Find<models::MaintenanceWindow>(db, "starts_at <= ? AND ends_at > ?", {now, now},
                                                 "starts_at, id");
}

Result<std::vector<models::MaintenanceWindow>> CurrentAndUpcoming(sql::Db& db, int64_t now) {
  return record::Find<models::MaintenanceWindow>(db, "ends_at > ?", {now}, "starts_at, id", 100);
}

Result<HoldResult> HoldAndRelease(sql::Db& db, int64_t now) {
  HoldResult out;
  auto windows = ActiveWindows(db, now);
  if (!windows) return std::unexpected(windows.error());
  // Pending alerts with a subject: unsent, live, not from a rule.
  auto pending = record::Find<models::Alert>(db, "sent = 0 AND alert_rule_id = 0", {}, "id");
  if (!pending) return std::unexpected(pending.error());
  // keys[i] belongs to (*windows)[i]; parsing here spares a JSON parse per alert.
  std::vector<std::vector<std::string>> keys;
  for (const auto& w : *windows) keys.push_back(CoveredKeys(w));
  for (const auto& a : *pending) {
    auto subject = SubjectOf(a);
    uint64_t window = 0;
    if (subject) {
      // The first match wins, so of several covering windows the one that starts earliest is
      // recorded. Zero stands for no window.
      for (size_t i = 0; i < windows->size() && !window; ++i) {
        if (std::find(keys[i].begin(), keys[i].end(), subject->Joined()) != keys[i].end())
          window = (*windows)[i].Model.ID;
      }
    }
    // An alert that is held and still covered takes neither branch, so it keeps the window that
    // first held it.
    if (window && !a.Held) {
      auto r = db.Run(
          "UPDATE alerts SET held = 1, maintenance_window_id = ?, updated_at = ? WHERE id = ?",
          {static_cast<int64_t>(window), timefmt::NowDbTime(), static_cast<int64_t>(a.Model.ID)});
      if (!r) return std::unexpected(r.error());
      ++out.held;
    } else if (!window && a.Held) {
      auto r = db.Run("UPDATE alerts SET held = 0, updated_at = ? WHERE id = ?",
                      {timefmt::NowDbTime(), static_cast<int64_t>(a.Model.ID)});
      if (!r) return std::unexpected(r.error());
      ++out.released;
    }
  }
  return out;
}

// A window already over is left alone, so its recorded end does not move. Ending a span of 5000 to
// 6000 at 100 sets EndsAt to 5000, an empty span that ActiveAt never matches.
Status EndNow(sql::Db& db, uint64_t id, int64_t now) {
  auto w = record::FindById<models::MaintenanceWindow>(db, id);
  if (!w) return std::unexpected(w.error());
  if (!*w) return Fail("no such maintenance window");
  if ((*w)->EndsAt <= now) return Ok();
  (*w)->EndsAt = std::max(now, (*w)->StartsAt);
  return record::Save(db, **w);
}

}  // namespace qm::maintenance
