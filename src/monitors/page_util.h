#pragma once
// Small pieces the monitor pages share. Internal to the monitors module.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "http/server.h"
#include "web/context.h"

namespace qm::monitors {

// Unix seconds as "YYYY-MM-DD HH:MM:SS UTC" (the page script shows it in local time).
std::string UtcDateTime(int64_t unix_seconds);
// The key of the first live API key; empty when none exists or the lookup fails.
std::string FirstAPIKey(sql::Db& db);
// Whether a live (not removed) API key equals `key` exactly; an error when the lookup fails.
Result<bool> LiveAPIKeyExists(sql::Db& db, const std::string& key);
// Records an accepted check-in with `key` as its last use; written at most once a minute per
// key, so a busy key costs no write per check-in. Errors are logged.
void NoteAPIKeyUse(sql::Db& db, const std::string& key, int64_t now_unix);
int64_t NowUnix();
// The check-in address of a job: the request's scheme and host, /p/<key>/<job_path>?state=complete
// (`job_path` already escaped as a path segment).
std::string HeartbeatURL(const web::WebContext& ctx, const http::Request& req, const std::string& key,
                         const std::string& job_path);

}  // namespace qm::monitors
