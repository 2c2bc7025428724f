/*
 * Gathers title, items, banner, maintenance windows and incidents from the main database into one
 * Snapshot for a given moment. BuildSnapshot drives the work: BuildItem turns a picked item into a
 * view from its samples and stored days, and BuildIncident does the same for an incident and its
 * updates. The order matters: windows are read first because they override item states, the banner
 * needs the final states, and the window views take their names from the finished items. A failed
 * query ends the build, except in CronState, which answers unknown instead.
 */
#include "status/snapshot.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "maintenance/maintenance.h"
#include "models/monitor.h"
#include "models/status.h"
#include "monitors/cron_logs.h"
#include "status/rollup.h"

namespace qm::status {
namespace {

int64_t UnixOf(const record::TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The state of a website from its newest result of the last day (none: unknown).
std::string WebsiteState(const std::vector<Sample>& raw) {
  if (raw.empty()) return kUnknown;
  // Takes the last element as the newest, so the samples must come oldest first.
  return raw.back().failed ? kDown : kUp;
}

// A latest check-in in one of the three failure states means down at once. Otherwise IsHealthy
// judges the complete check-ins against now, so a job whose last check-in did not fail can still
// be down.
std::string CronState(sql::Db& db, const std::string& job, int64_t now) {
  auto latest = monitors::JobCheckins(db, job, 1);
  if (!latest || latest->empty()) return kUnknown;
  const std::string& s = latest->front().State;
  if (s == "fail" || s == "failed" || s == "error") return kDown;
  auto complete = monitors::CompleteCheckins(db, job);
  if (!complete) return kUnknown;
  return monitors::IsHealthy(*complete, now) ? kUp : kDown;
}

std::vector<double> Hourly(const std::vector<Sample>& raw, int64_t now) {
  std::vector<double> sum(24, 0), count(24, 0);
  for (const auto& s : raw) {
    if (s.ms <= 0 || s.at > now || s.at <= now - kDay) continue;
    // Slot 23 is the hour ending at now: a sample 120 s old gives 23 - 0 = 23, one 7200 s old
    // gives 21. The bounds above keep the age between zero and a day; outside them the unsigned
    // subtraction could wrap and index past the vector.
    size_t slot = 23 - static_cast<size_t>((now - s.at) / 3600);
    sum[slot] += s.ms;
    count[slot] += 1;
  }
  for (size_t i = 0; i < 24; ++i) sum[i] = count[i] > 0 ? sum[i] / count[i] : 0;
  return sum;
}

// Has three outcomes: an error aborts the snapshot, an empty optional makes BuildSnapshot skip the
// item (monitor gone or kind not handled here), and a value is shown.
Result<std::optional<ItemView>> BuildItem(sql::Db& db, const models::StatusItem& item,
                                          int64_t now) {
  ItemView v;
  v.id = item.Model.ID;
  v.kind = item.Kind;
  v.key = item.ItemKey;
  const int64_t from = std::min(now - kDay, DayStart(now));
  std::vector<Sample> raw;
  if (item.Kind == "website") {
    uint64_t id = std::strtoull(item.ItemKey.c_str(), nullptr, 10);
    auto m = record::FindById<models::WebsiteMonitor>(db, id);
    if (!m) return std::unexpected(m.error());
    if (!*m) return std::optional<ItemView>();  // removed since it was picked
    v.name = !item.Label.empty()   ? item.Label
             : !(*m)->Name.empty() ? (*m)->Name
                                   : "Website " + item.ItemKey;
    if (item.ShowURL) v.url = (*m)->URL;
    auto samples = WebsiteSamples(db, id, from, now + 1);
    if (!samples) return std::unexpected(samples.error());
    raw = std::move(*samples);
    v.state = WebsiteState(raw);
    v.hourly_ms = Hourly(raw, now);
  } else if (item.Kind == "cron") {
    v.name = item.Label.empty() ? item.ItemKey : item.Label;
    auto samples = CronSamples(db, item.ItemKey, from, now + 1);
    if (!samples) return std::unexpected(samples.error());
    raw = std::move(*samples);
    v.state = CronState(db, item.ItemKey, now);
  } else {
    return std::optional<ItemView>();
  }
  auto days = ReadDays(db, item.Kind, item.ItemKey, DayOf(DayStart(now) - kBarDays * kDay));
  if (!days) return std::unexpected(days.error());
  // ItemView::uptime has four slots, so kPeriods must not grow beyond four without it.
  for (size_t i = 0; i < std::size(kPeriods); ++i)
    v.uptime[i] = Uptime(*days, raw, now, kPeriods[i]);
  v.bars = DayBars(*days, raw, now);
  return std::optional<ItemView>(std::move(v));
}

Result<IncidentView> BuildIncident(sql::Db& db, const models::Incident& i) {
  IncidentView v;
  v.id = i.Model.ID;
  v.title = i.Title;
  v.state = i.State;
  v.at = UtcText(UnixOf(i.Model.CreatedAt));
  // Newest first with a limit, so an incident with more than 50 updates loses its oldest ones
  // here.
  auto updates = record::Find<models::IncidentUpdate>(
      db, "incident_id = ?", {static_cast<int64_t>(i.Model.ID)}, "id DESC", kMaxUpdatesShown);
  if (!updates) return std::unexpected(updates.error());
  for (const auto& u : *updates)
    v.updates.push_back({u.State, u.Body, UtcText(UnixOf(u.Model.CreatedAt))});
  return v;
}

}  // namespace

Banner OverallBanner(const std::vector<std::string>& states) {
  size_t known = 0, down = 0, maintenance = 0;
  for (const auto& s : states) {
    if (s == kDown) ++down;
    if (s == kMaintenance) ++maintenance;
    if (s != kUnknown) ++known;
  }
  // Items under maintenance count as known, unknown ones do not. One down of two known is 2 > 2,
  // false, hence partial; two down of three is 4 > 3, hence major.
  if (down > 0)
    return down * 2 > known ? Banner{"Major outage", "major"} : Banner{"Partial outage", "partial"};
  if (maintenance > 0) return {"Maintenance", "maintenance"};
  return {"All systems operational", "ok"};
}

std::string UtcText(int64_t unix) {
  // Seconds are cut, not rounded: 11:05:59 shows as 11:05.
  return fmt::format("{:%Y-%m-%d %H:%M} UTC", std::chrono::sys_seconds(std::chrono::seconds(unix)));
}

Result<Snapshot> BuildSnapshot(sql::Db& db, int64_t now) {
  Snapshot s;
  s.built_at = now;
  auto page = record::First<models::StatusPage>(db);
  if (!page) return std::unexpected(page.error());
  s.title = *page && !(*page)->Title.empty() ? (*page)->Title : "Status";

  auto windows = maintenance::CurrentAndUpcoming(db, now);
  if (!windows) return std::unexpected(windows.error());

  auto items = record::Find<models::StatusItem>(db, "", {}, "position, id", kMaxItems);
  if (!items) return std::unexpected(items.error());
  std::vector<std::string> states;
  for (const auto& item : *items) {
    auto v = BuildItem(db, item, now);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    maintenance::Subject subject{item.Kind, item.ItemKey};
    // Maintenance replaces even a down state, and does so before the state is collected for the
    // banner, so a covered item that is down does not raise an outage.
    for (const auto& w : *windows) {
      if (maintenance::ActiveAt(w, now) && maintenance::Covers(w, subject))
        (*v)->state = kMaintenance;
    }
    states.push_back((*v)->state);
    s.items.push_back(std::move(**v));
  }
  s.banner = OverallBanner(states);

  for (const auto& w : *windows) {
    WindowView v;
    v.id = w.Model.ID;
    v.title = w.Title;
    v.starts = UtcText(w.StartsAt);
    v.ends = UtcText(w.EndsAt);
    v.active = maintenance::ActiveAt(w, now);
    for (const auto& key : maintenance::CoveredKeys(w)) {
      // Matches on "kind:key", such as "website:7"; a covered key without an item on the page adds
      // no name.
      for (const auto& item : s.items)
        if (item.kind + ":" + item.key == key) v.covered.push_back(item.name);
    }
    s.windows.push_back(std::move(v));
  }

  // Each state other than resolved counts as open, and the limit for past incidents applies here
  // too.
  auto open =
      record::Find<models::Incident>(db, "state != 'resolved'", {}, "id DESC", kMaxPastIncidents);
  if (!open) return std::unexpected(open.error());
  for (const auto& i : *open) {
    auto v = BuildIncident(db, i);
    if (!v) return std::unexpected(v.error());
    s.open.push_back(std::move(*v));
  }
  auto past =
      record::Find<models::Incident>(db, "state = 'resolved'", {}, "id DESC", kMaxPastIncidents);
  if (!past) return std::unexpected(past.error());
  for (const auto& i : *past) {
    auto v = BuildIncident(db, i);
    if (!v) return std::unexpected(v.error());
    s.past.push_back(std::move(*v));
  }
  return s;
}

}  // namespace qm::status
