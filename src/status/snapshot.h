#pragma once
// What the public status page shows, built in one go from the main database: the picked
// monitors and jobs with their state, uptime per period, 90 daily bars and (websites) the
// response time of the last 24 hours; the overall banner; incidents with their updates;
// current and upcoming maintenance windows.
//
// Only what is meant for the public goes in: names (or the administrator's labels), never a
// monitored address unless its item says so, no error texts, no internal IDs but the items'.
//
// BuildSnapshot takes "now" (Unix seconds). As thread-safe as the Db.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::status {

inline constexpr size_t kMaxItems = 100;         // listed on the page
inline constexpr size_t kMaxPastIncidents = 20;  // resolved ones shown
inline constexpr size_t kMaxUpdatesShown = 50;   // per incident

// State of one item.
inline constexpr const char* kUp = "up";
inline constexpr const char* kDown = "down";
inline constexpr const char* kMaintenance = "maintenance";
inline constexpr const char* kUnknown = "unknown";  // no result yet

struct ItemView {
  uint64_t id = 0;                   // the StatusItem's: used in badge addresses
  std::string kind, key, name, url;  // url: "" unless chosen to be shown
  std::string state = kUnknown;
  std::array<std::optional<double>, 4> uptime;  // in the order of kPeriods
  std::vector<std::optional<double>> bars;      // kBarDays, oldest first
  std::vector<double> hourly_ms;                // websites: 24 hourly means, oldest first (0: none)
};

struct UpdateView {
  std::string state, body, at;
};

struct IncidentView {
  uint64_t id = 0;
  std::string title, state, at;
  std::vector<UpdateView> updates;  // newest first; the first post is the last one
};

struct WindowView {
  uint64_t id = 0;
  std::string title, starts, ends;
  bool active = false;
  std::vector<std::string> covered;  // names of the covered items shown on the page
};

struct Banner {
  std::string text;  // "All systems operational", "Partial outage", "Major outage", "Maintenance"
  std::string kind;  // "ok", "partial", "major", "maintenance"
};

struct Snapshot {
  std::string title;
  Banner banner;
  std::vector<ItemView> items;
  std::vector<IncidentView> open, past;
  std::vector<WindowView> windows;
  int64_t built_at = 0;
};

// The banner for items in these states: any down → "Major outage" when more than half of
// the items with a known state are down, else "Partial outage"; none down and any under
// maintenance → "Maintenance"; else "All systems operational".
Banner OverallBanner(const std::vector<std::string>& states);

Result<Snapshot> BuildSnapshot(sql::Db& db, int64_t now);

// "2026-12-18 11:05 UTC".
std::string UtcText(int64_t unix);

}  // namespace qm::status
