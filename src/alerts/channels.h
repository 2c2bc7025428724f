#pragma once
// Looking up notification channels (table notification_channels of the main database).
// As thread-safe as the Db.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/alert.h"

namespace qm::alerts {

inline constexpr std::string_view kRecordNotFound = "record not found";

// The oldest live channel marked active ("is_active=1", order "id asc"); fails with
// kRecordNotFound when there is none. Used by the crash notification.
Result<models::NotificationChannel> DefaultNotificationChannel(sql::Db& db);

// The live channel with the highest ID, active or not (the one sendAlerts delivers through);
// nullopt when there is none.
Result<std::optional<models::NotificationChannel>> NewestNotificationChannel(sql::Db& db);

}  // namespace qm::alerts
