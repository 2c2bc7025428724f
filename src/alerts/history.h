#pragma once
// The alert history: what the Alerts page lists and the nav's count of failed deliveries.
//
// Status of an alert: "removed" (deleted_at set), "sent", "muted" (held back by a mute, never
// sent), "failed" (unsent with a stored error) or "pending" (unsent, no error: not tried yet,
// or waiting for an active channel).
// Kind: "rule" (AlertRuleID set), "host" (tag host-mia-…), "website" (tag website-monitor-…),
// "cron" (any other monitor alert; cron alerts are tagged with the job's name).
//
// As thread-safe as the Db.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/alert.h"

namespace qm::alerts {

struct HistoryFilter {
  std::string status;  // "" (all) or one of the statuses above
  std::string kind;    // "" (all) or one of the kinds above
  uint64_t rule = 0;   // 0: any
  // Keyset paging, newest first: only alerts with an ID below this (0: from the newest).
  uint64_t before = 0;
  int64_t limit = 100;
};

struct HistoryRow {
  models::Alert alert;
  std::string status, kind;
};

struct HistoryPage {
  std::vector<HistoryRow> rows;
  // The `before` of the next (older) page; nullopt on the last page.
  std::optional<uint64_t> next_before;
};

// False for a status or kind this page does not know (the handler then shows everything).
bool ValidStatus(const std::string& s);
bool ValidKind(const std::string& k);

std::string StatusOf(const models::Alert& a);
std::string KindOf(const models::Alert& a);

// One page of the history (removed alerts included), newest first. Reads limit+1 rows on
// the ID index, so the cost does not grow with the table.
Result<HistoryPage> ListHistory(sql::Db& db, const HistoryFilter& filter);

// Soft removal: the alert stays listed as removed and is never delivered.
Status RemoveAlert(sql::Db& db, uint64_t id);

}  // namespace qm::alerts
