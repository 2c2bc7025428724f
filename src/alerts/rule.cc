#include "alerts/rule.h"

#include "core/text.h"
#include "sqlsafe/read_only.h"

namespace qm::alerts {

std::string QueryType(const models::AlertRule& rule) { return rule.Query.empty() ? "fts" : "sql"; }

std::string DecodedQuery(const models::AlertRule& rule) {
  auto decoded = text::Base64Decode(rule.Query);
  return decoded ? *decoded : std::string();
}

Result<bool> CheckIfShouldAlert(const models::AlertRule& rule, sql::Db& ro_store,
                                std::chrono::milliseconds time_limit) {
  if (!rule.IsActive) return false;
  // Only "no row" versus "a row" matters: the first row ends the read.
  sqlsafe::Limits limits{.max_rows = 1,
                         .deadline = std::chrono::steady_clock::now() + time_limit};
  auto result = sqlsafe::RunReadOnly(ro_store, DecodedQuery(rule), limits);
  if (!result) return std::unexpected(result.error());
  bool has_rows = !result->rows.empty();
  return (!has_rows && rule.AlertOnEmpty) || (has_rows && rule.AlertOnResults);
}

}  // namespace qm::alerts
