/*
 * Reads the alerts table page by page and gives each alert a status and a kind worked out from its
 * columns. Both rules exist twice: as SQL conditions that filter the rows, and as StatusOf and
 * KindOf, which label the rows that come back. The two forms have to agree, or a filtered page
 * would show rows under another label. ListHistory joins the conditions, reads one row more than
 * asked to learn whether an older page exists, and labels each row it keeps.
 */
#include "alerts/history.h"

#include <cstdint>

#include "core/record.h"

namespace qm::alerts {
namespace {

// The same prefixes are spelled out in the LIKE patterns of KindCondition, so a change has to be
// made in both.
constexpr const char* kHostPrefix = "host-mia-";
constexpr const char* kWebsitePrefix = "website-monitor-";

// Conditions are fixed texts; only bound values come from the request.
std::string StatusCondition(const std::string& s) {
  if (s == "removed") return "deleted_at IS NOT NULL";
  if (s == "sent") return "deleted_at IS NULL AND sent = 1";
  if (s == "muted") return "deleted_at IS NULL AND sent = 0 AND muted = 1";
  if (s == "failed") return "deleted_at IS NULL AND sent = 0 AND muted = 0 AND send_error != ''";
  if (s == "pending") return "deleted_at IS NULL AND sent = 0 AND muted = 0 AND send_error = ''";
  // The empty string means both "no filter" and "unknown", and ValidStatus relies on that.
  return "";
}

std::string KindCondition(const std::string& k) {
  if (k == "rule") return "alert_rule_id != 0";
  if (k == "host") return "alert_rule_id = 0 AND tag LIKE 'host-mia-%'";
  if (k == "website") return "alert_rule_id = 0 AND tag LIKE 'website-monitor-%'";
  if (k == "cron")
    return "alert_rule_id = 0 AND tag NOT LIKE 'host-mia-%' AND tag NOT LIKE 'website-monitor-%'";
  return "";
}

}  // namespace

bool ValidStatus(const std::string& s) { return !StatusCondition(s).empty(); }
bool ValidKind(const std::string& k) { return !KindCondition(k).empty(); }

// The order of the tests decides: an alert that was sent and later removed is "removed", and a
// muted one with a stored error is "muted".
std::string StatusOf(const models::Alert& a) {
  if (a.Model.DeletedAt) return "removed";
  if (a.Sent) return "sent";
  if (a.Muted) return "muted";
  return a.SendError.empty() ? "pending" : "failed";
}

std::string KindOf(const models::Alert& a) {
  if (a.AlertRuleID != 0) return "rule";
  if (a.Tag.starts_with(kHostPrefix)) return "host";
  if (a.Tag.starts_with(kWebsitePrefix)) return "website";
  return "cron";
}

Result<HistoryPage> ListHistory(sql::Db& db, const HistoryFilter& filter) {
  const auto& table = models::Alert::Schema().table;
  std::string where = "id < ?2";
  if (auto c = StatusCondition(filter.status); !c.empty()) where += " AND " + c;
  if (auto c = KindCondition(filter.kind); !c.empty()) where += " AND " + c;
  where += filter.rule != 0 ? " AND alert_rule_id = ?1" : " AND ?1 = 0";
  // Bound as ?1 and ?2. Both appear in the SQL either way: without a rule the clause is "?1 = 0",
  // which holds for the bound 0. Without `before`, the largest ID serves as the bound.
  const std::vector<sql::Value> args = {
      static_cast<int64_t>(filter.rule),
      filter.before != 0 ? static_cast<int64_t>(filter.before) : INT64_MAX};
  // At least 1, because with 0 the loop below would call back() on an empty list.
  int64_t limit = std::max<int64_t>(1, filter.limit);
  auto rows = db.Query("SELECT " + record::internal::SelectList(table) + " FROM alerts WHERE " +
                           where + " ORDER BY id DESC LIMIT " + std::to_string(limit + 1),
                       args);
  if (!rows) return std::unexpected(rows.error());
  HistoryPage page;
  for (const auto& row : *rows) {
    // With limit 100, a 101st row only proves that older alerts exist. The next page then starts
    // below the ID of the 100th, so no row is skipped or repeated.
    if (static_cast<int64_t>(page.rows.size()) == limit) {
      page.next_before = page.rows.back().alert.Model.ID;
      break;
    }
    auto a = record::FromRow<models::Alert>(row);
    // Both labels are worked out before `a` is moved into the row.
    std::string status = StatusOf(a), kind = KindOf(a);
    page.rows.push_back({std::move(a), std::move(status), std::move(kind)});
  }
  return page;
}

Status RemoveAlert(sql::Db& db, uint64_t id) { return record::Remove<models::Alert>(db, id); }

}  // namespace qm::alerts
