/*
 * Finds the active channel with the lowest id; a failed query and an empty result give different
 * errors.
 */
#include "alerts/channels.h"

#include "core/record.h"

namespace qm::alerts {

Result<models::NotificationChannel> DefaultNotificationChannel(sql::Db& db) {
  auto r = record::First<models::NotificationChannel>(db, "is_active=1", {}, "id asc");
  if (!r) return std::unexpected(r.error());
  if (!*r) return Fail(std::string(kRecordNotFound));
  return std::move(**r);
}

}  // namespace qm::alerts
