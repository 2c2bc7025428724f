#pragma once
// Everything the process owns while it serves, created in start-up order and destroyed
// in reverse. Only the application (run.cc) creates it.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/cache.h"
#include "core/environment.h"
#include "core/sqlite.h"
#include "ops/analytics.h"
#include "sessions/session_store.h"

namespace qm::app {

inline constexpr const char* kDataDir = "qm-data";

struct ProcessState {
  std::unique_ptr<sessions::SessionStore> session_store;
  std::unique_ptr<ops::AnalyticsClient> analytics;
  std::unique_ptr<sql::Db> db;  // the main database: one connection for the whole process
  std::unique_ptr<Cache> cache;
  std::mutex log_writing_mu;
  std::string configured_host;
  std::vector<std::jthread> housekeeping;  // session purge, cache sweep

  Environment MakeEnvironment();
};

}  // namespace qm::app
