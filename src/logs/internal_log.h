#pragma once
// Internal messages: the server's own log lines (failed logins, backup outcomes), kept in the
// main database's logs table with source "internal" so the administrator can search them.
#include <mutex>
#include <string_view>

#include "core/sqlite.h"

namespace qm::logs {

// Inserts one line under `log_writing_mu`; a failure is logged, nothing is returned.
void WriteInternalLogMsg(sql::Db& main_db, std::mutex& log_writing_mu, std::string_view text);

}  // namespace qm::logs
