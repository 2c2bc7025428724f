/*
 * Turns Unix times into text, looks up and stamps API keys, and builds check-in addresses. The key
 * functions work on the database the caller passes in and treat a key with deleted_at set as gone.
 * Checking a key and noting its use are separate calls, so a caller notes the use itself once it
 * has accepted the check-in.
 */
#include "monitors/page_util.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "core/record.h"
#include "models/misc.h"
#include "web/base_url.h"

namespace qm::monitors {

std::string UtcDateTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string FirstAPIKey(sql::Db& db) {
  auto key = record::First<models::APIKey>(db, "", {}, "id ASC");
  if (!key || !*key) return "";
  return (*key)->Key;
}

Result<bool> LiveAPIKeyExists(sql::Db& db, const std::string& key) {
  // Every check-in asks this, so the statement stays prepared on the connection.
  static const std::string kSql =
      "SELECT 1 FROM api_keys WHERE deleted_at IS NULL AND key = ? LIMIT 1";
  // Held until the function returns: the cached statement is shared, so another thread could
  // otherwise rebind or step it between Bind and Reset.
  auto lock = db.Acquire();
  auto stmt = db.Cached(kSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->Bind(1, key);
  auto found = (*stmt)->Step();
  // Reset at once: a statement left on a row keeps its read transaction open.
  (*stmt)->Reset();
  return found;
}

void NoteAPIKeyUse(sql::Db& db, const std::string& key, int64_t now_unix) {
  auto st = db.Run(
      "UPDATE api_keys SET last_used = ? WHERE key = ? AND deleted_at IS NULL AND last_used < ?",
      {now_unix, key, now_unix - 60});
  if (!st) QM_LOG("ERROR noting use of an API key: {}", st.error().message);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HeartbeatURL(const web::WebContext& ctx, const http::Request& req, const std::string& key,
                         const std::string& job_path) {
  return web::BaseURL(ctx, req) + "/p/" + key + "/" + job_path + "?state=complete";
}

}  // namespace qm::monitors
