#pragma once
// The crash notifier called when an exception escapes start-up or a scheduled job: it logs
// the fault and, once the main database is open, sends kCrashMessage through the default
// notification channel (the oldest active one) before the process ends.
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace qm::app {

inline constexpr std::string_view kCrashMessage = "Quillmere crashed. Review logs.";

void NotifyOnCrash(const std::string& what);

// Makes the main database known to the crash notifier for its lifetime (start-up creates it
// right after opening the database). A fault that unwinds through it (one escaping start-up)
// is reported from its destructor, because the database is closed by the time the fault
// reaches the process entry; NotifyOnCrash then only logs.
class CrashNotifierScope {
 public:
  explicit CrashNotifierScope(sql::Db& db);
  ~CrashNotifierScope();
  CrashNotifierScope(const CrashNotifierScope&) = delete;
  CrashNotifierScope& operator=(const CrashNotifierScope&) = delete;

 private:
  int uncaught_at_start_;
};

// The delivery step alone: no database (not opened yet) → nothing; no active channel → the
// lookup error is logged; a failed send is logged.
void SendCrashNotification(sql::Db* db);

}  // namespace qm::app
