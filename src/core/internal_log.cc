/*
 * Adds and prunes internal rows of the logs table under the mutex the caller passes in; database
 * failures go to the process log on stderr, not back into the table.
 */
#include "core/internal_log.h"

#include <ctime>

#include "core/log.h"

namespace qm::log {

void WriteInternalLogMsg(sql::Db& main_db, std::mutex& log_writing_mu, std::string_view text) {
  std::lock_guard lock(log_writing_mu);
  auto res = main_db.Run("insert into logs (timestamp,source,msg) values ($1, $2, $3)",
                         {static_cast<int64_t>(std::time(nullptr)), std::string("internal"),
                          std::string(text)});
  if (!res) QM_LOG("ERROR {}", res.error().message);
}

int64_t RemoveOldInternalLogs(sql::Db& main_db, std::mutex& log_writing_mu, int64_t now) {
  std::lock_guard lock(log_writing_mu);
  // The comparison is strict, so a row exactly 30 days old stays: with now = 1,800,000,000 the
  // cutoff is 1,797,408,000.
  auto res = main_db.Run("delete from logs where source = 'internal' and timestamp < $1",
                         {now - kInternalLogRetentionDays * 24 * 3600});
  if (!res) {
    QM_LOG("ERROR removing old internal messages: {}", res.error().message);
    return -1;
  }
  QM_LOG("removed {} internal messages older than {} days", *res, kInternalLogRetentionDays);
  return *res;
}

}  // namespace qm::log
