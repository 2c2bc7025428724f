#pragma once
// Mutes: a rule, a website monitor, a cron job, a host, or everything, muted until a time.
//
// A mute holds back every alert of its target that is raised while it lasts, and every
// pending alert of its target that a delivery run meets while it lasts. A held alert is kept,
// marked muted (with which mute held it) and never delivered, also not after the mute ends.
//
// Targets: "all", "rule:<id>", "website:<id>", "host:<host id>", "cron:<job name>". An
// alert's target follows its origin: its rule; a "website-monitor-…-<id>" tag; a
// "host-mia-<host id>" tag; any other tag is the cron job's name.
//
// As thread-safe as the Db.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "core/timefmt.h"
#include "models/alert.h"

namespace qm::alerts {

inline constexpr std::string_view kMuteAll = "all";

// The target of an alert ("" for an alert of no known origin).
std::string TargetOf(const models::Alert& a);

// Whether `target` has one of the forms above.
bool ValidTarget(std::string_view target);

// When a mute given as text ends: "1 h", "30 min", "90m", "2 d", "1 week"; "until 08:00"
// (today, or tomorrow when that has passed), "until tomorrow 08:00", "until 2026-12-19 08:00".
// Times are the server's local time. Fails on anything else, or on an end not after `now`.
Result<timefmt::TimePoint> ParseMuteUntil(std::string_view text, timefmt::TimePoint now);

// The mutes that have not ended at `now`, loaded once for a delivery run.
class ActiveMutes {
 public:
  static Result<ActiveMutes> Load(sql::Db& db, timefmt::TimePoint now);
  // The mute holding `a` back: one of its target or "all" that covers the alert's creation
  // or `now`; nullptr when none does.
  const models::Mute* Holding(const models::Alert& a) const;
  const std::vector<models::Mute>& list() const { return mutes_; }

 private:
  std::vector<models::Mute> mutes_;
  timefmt::TimePoint now_{};
};

// "rule 3 muted until 2026-12-18 12:00" (local time), as an alert's MutedBy says it.
std::string DescribeMute(const models::Mute& m);

// Adds a mute from now until `until`.
Result<models::Mute> AddMute(sql::Db& db, std::string_view target, timefmt::TimePoint until);
// Ends a mute now (it is removed); alerts it held stay muted.
Status EndMute(sql::Db& db, uint64_t id);

}  // namespace qm::alerts
