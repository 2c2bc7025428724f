#include "app/crash.h"

#include <atomic>
#include <exception>

#include "alerts/channels.h"
#include "alerts/send.h"
#include "core/log.h"

namespace qm::app {
namespace {

// The crash notifier runs where no handler environment reaches (the process entry, a job's
// fault handler), so the open main database is kept here for it.
std::atomic<sql::Db*> crash_db{nullptr};

}  // namespace

void SendCrashNotification(sql::Db* db) {
  if (!db) return;
  auto channel = alerts::DefaultNotificationChannel(*db);
  if (!channel) {
    QM_LOG("ERROR finding a notification channel for the crash report: {}",
           channel.error().message);
    return;
  }
  if (auto st = alerts::SendMessage(*channel, kCrashMessage); !st) {
    QM_LOG("ERROR sending the crash report: {}", st.error().message);
  }
}

void NotifyOnCrash(const std::string& what) {
  QM_LOG("panic: {}", what);
  SendCrashNotification(crash_db.load());
}

CrashNotifierScope::CrashNotifierScope(sql::Db& db)
    : uncaught_at_start_(std::uncaught_exceptions()) {
  crash_db.store(&db);
}

CrashNotifierScope::~CrashNotifierScope() {
  sql::Db* db = crash_db.exchange(nullptr);
  if (std::uncaught_exceptions() > uncaught_at_start_) SendCrashNotification(db);
}

}  // namespace qm::app
