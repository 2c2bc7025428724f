#pragma once
// Internal messages: the server's own log lines (failed logins, backup outcomes), kept in the
// main database's logs table with source "internal" so the administrator can search them.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/sqlite.h"

namespace qm::log {

// Inserts one line under `log_writing_mu`; a failure is logged, nothing is returned.
void WriteInternalLogMsg(sql::Db& main_db, std::mutex& log_writing_mu, std::string_view text);

// How long internal messages are kept.
inline constexpr int64_t kInternalLogRetentionDays = 30;

// Deletes the internal messages older than kInternalLogRetentionDays before `now` (Unix
// seconds) under `log_writing_mu` (the job removeOldInternalLogs, hourly). Returns the number
// deleted; a failure is logged and gives -1.
int64_t RemoveOldInternalLogs(sql::Db& main_db, std::mutex& log_writing_mu, int64_t now);

}  // namespace qm::log
