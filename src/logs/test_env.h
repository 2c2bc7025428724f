#pragma once
// Test fixture for the log pipeline: a scratch working directory with a main database (all
// record tables), a process cache, the ingest counters and a LogService over them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/cache.h"
#include "core/migrate.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "logs/log_service.h"
#include "logs/metrics.h"
#include "models/all.h"

namespace qm::logs::testing {

namespace fs = std::filesystem;

// Polls `cond` every 10 ms until it holds or `limit` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_logs_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_dir_ = (fs::path(root_) / "qm-data").string();
    fs::create_directories(data_dir_);
    std::string db_path = data_dir_ + "/db.db";
    ASSERT_TRUE(migrate::ApplyToFile(db_path));
    auto db = sql::Db::Open(db_path);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(models::SyncAll(*db_));
    cache_ = std::make_unique<Cache>();
  }
  void TearDown() override {
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Options for fast tests: everything but the periods a test wants to control.
  LogServiceOptions FastOptions() {
    LogServiceOptions o;
    o.data_dir = data_dir_;
    o.idle_poll = std::chrono::milliseconds(50);
    o.starter_period = std::chrono::milliseconds(50);
    o.single_flush_period = std::chrono::hours(1);
    return o;
  }
  LogService& Service(LogServiceOptions o) {
    service_ = std::make_unique<LogService>(*db_, *cache_, metrics_, std::move(o));
    return *service_;
  }
  LogService& Service() { return Service(FastOptions()); }

  // A live source with `token`; returns its id.
  uint64_t AddSource(const std::string& token, const std::string& name = "app") {
    models::LogSource s;
    s.Name = name;
    s.Token = token;
    EXPECT_TRUE(record::Insert(*db_, s));
    if (service_) service_->DropSourceTokens();
    return s.Model.ID;
  }

  std::string StorePath(const std::string& token) const {
    return (fs::path(data_dir_) / token / "logs.db").string();
  }
  // Rows of a store, read with a connection of the test's own.
  std::vector<sql::Row> Rows(const std::string& token, const std::string& q = "SELECT id, source, timestamp, msg FROM logs ORDER BY id") {
    auto db = sql::Db::Open(StorePath(token), SQLITE_OPEN_READONLY);
    if (!db) return {};
    (void)(*db)->Exec("PRAGMA busy_timeout=5000");
    auto rows = (*db)->Query(q);
    return rows ? *rows : std::vector<sql::Row>{};
  }
  int64_t RowCountOf(const std::string& token) {
    if (!fs::exists(StorePath(token))) return -1;
    auto rows = Rows(token, "SELECT count(*) AS n FROM logs");
    return rows.empty() ? -1 : rows[0].Int("n");
  }

  std::string root_, data_dir_;
  std::unique_ptr<sql::Db> db_;
  std::unique_ptr<Cache> cache_;
  IngestMetrics metrics_;
  std::unique_ptr<LogService> service_;
};

}  // namespace qm::logs::testing
