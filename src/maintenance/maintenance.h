#pragma once
// Maintenance windows: which monitors and jobs a window covers, which windows are active,
// and holding back the alerts of covered monitors and jobs while a window is active.
//
// A subject is what an alert is about: a website monitor ("website", its ID) or a cron job
// ("cron", its name). Alerts of log rules and hosts have none and are never held.
//
// Held alerts are not delivered (the delivery run skips `held`); when no active window
// covers them any more (the window ended, was ended early or removed) they are released and
// go out with the next run. MaintenanceWindowID stays set so the history can say "during
// maintenance".
//
// As thread-safe as the Db.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/alert.h"
#include "models/status.h"

namespace qm::maintenance {

inline constexpr size_t kMaxCovered = 200;   // keys one window may cover
inline constexpr size_t kMaxKeyBytes = 300;  // "cron:" + a job name of up to 256 bytes

struct Subject {
  std::string kind;  // "website" or "cron"
  std::string key;   // the monitor's ID, or the job's name
  std::string Joined() const { return kind + ":" + key; }
  bool operator==(const Subject&) const = default;
};

// The subject of an alert from its rule and tag; nullopt for rule and host alerts.
std::optional<Subject> SubjectOf(const models::Alert& alert);

// The covered keys of a window ("website:3", "cron:backup"); an unreadable list is empty.
std::vector<std::string> CoveredKeys(const models::MaintenanceWindow& w);
// The JSON text of a key list, as stored in Covers.
std::string CoversText(const std::vector<std::string>& keys);

bool ActiveAt(const models::MaintenanceWindow& w, int64_t now);
bool Covers(const models::MaintenanceWindow& w, const Subject& s);

// Live windows whose span contains `now`, oldest first.
Result<std::vector<models::MaintenanceWindow>> ActiveWindows(sql::Db& db, int64_t now);
// Live windows that have not ended at `now` (active or upcoming), by start.
Result<std::vector<models::MaintenanceWindow>> CurrentAndUpcoming(sql::Db& db, int64_t now);

// Holds every pending, unheld alert whose subject an active window covers (marking the
// window), and releases held alerts that no active window covers any more. Answers how many
// alerts were held and released.
struct HoldResult {
  int64_t held = 0, released = 0;
};
Result<HoldResult> HoldAndRelease(sql::Db& db, int64_t now);

// Ends a window now (EndsAt = now when it ends later; a window that has not started yet
// ends at its start, so it never becomes active).
Status EndNow(sql::Db& db, uint64_t id, int64_t now);

}  // namespace qm::maintenance
