#pragma once
// For tests: a fresh main database (migrations and record tables) in a temporary directory,
// removed afterwards, with an Environment pointing at it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/migrate.h"
#include "core/sqlite.h"
#include "models/all.h"

namespace qm::testsupport {

class MainDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qm_main_db_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::string db_path = root_ + "/db.db";
    ASSERT_TRUE(migrate::ApplyToFile(db_path));
    auto db = sql::Db::Open(db_path);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(models::SyncAll(*db_));
    env_.DB = db_.get();
    env_.GDB = db_.get();
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // The first column of the query's first row as text; "<no row>" when there is none.
  std::string Text(const std::string& query, const std::vector<sql::Value>& args = {}) {
    auto row = db_->QueryRow(query, args);
    EXPECT_TRUE(row) << query;
    if (!row || !*row || (*row)->values.empty()) return "<no row>";
    return sql::ValueToText((*row)->values[0]);
  }

  std::string root_;
  std::unique_ptr<sql::Db> db_;
  Environment env_;
};

}  // namespace qm::testsupport
