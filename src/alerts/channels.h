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

// Which channel an alert goes through is decided in delivery.h (ChooseChannel).

}  // namespace qm::alerts
