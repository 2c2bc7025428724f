#pragma once
// The public status page: its settings, the monitors and jobs it lists, their daily roll-ups,
// incidents with their updates, and maintenance windows (main database).
#include <string>

#include "core/record.h"

namespace qm::models {

// The page's own settings; the first live row is the page.
struct StatusPage {
  record::Header Model;
  std::string Title;
  static const record::Schema<StatusPage>& Schema();
};

// One monitor or job listed on the page. Kind "website" (ItemKey: the monitor's ID) or
// "cron" (ItemKey: the job's name). Its ID is the public one (badges).
struct StatusItem {
  record::Header Model;
  std::string Kind;
  std::string ItemKey;
  std::string Label;     // shown instead of the monitor's name; "" uses the name
  bool ShowURL = false;  // websites: show the monitored address (hidden unless chosen)
  int64_t Position = 0;
  static const record::Schema<StatusItem>& Schema();
};

// One UTC day of one monitor or job: how many checks, how many failed, and the response
// times of the checks (milliseconds; 0 for cron jobs).
struct StatusDay {
  std::string Kind;
  std::string ItemKey;
  std::string Day;  // "2026-12-18"
  int64_t Checks = 0;
  int64_t Failures = 0;
  double MeanMs = 0;
  double P95Ms = 0;
  static const record::Schema<StatusDay>& Schema();
};

// A note on the page: State "investigating", "identified" or "resolved" (the latest update's).
struct Incident {
  record::Header Model;
  std::string Title;
  std::string Body;
  std::string State;
  static const record::Schema<Incident>& Schema();
};

struct IncidentUpdate {
  record::Header Model;
  uint64_t IncidentID = 0;
  std::string State;
  std::string Body;
  static const record::Schema<IncidentUpdate>& Schema();
};

// Between StartsAt and EndsAt (Unix seconds, end excluded) alerts of the covered monitors
// and jobs are held. Covers: a JSON array of "website:<id>" / "cron:<name>" keys.
struct MaintenanceWindow {
  record::Header Model;
  std::string Title;
  int64_t StartsAt = 0;
  int64_t EndsAt = 0;
  std::string Covers;
  static const record::Schema<MaintenanceWindow>& Schema();
};

}  // namespace qm::models
