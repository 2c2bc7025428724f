/*
 * Gives each test its own database: SetUp migrates a new file, opens it and syncs the model
 * tables, in that order, and TearDown discards it all.
 */
#pragma once
// Test fixture: a main database file in a scratch directory with every record table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/migrate.h"
#include "core/sqlite.h"
#include "models/all.h"

namespace qm::hosts::testing {

class MainDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable string; afterwards it holds
    // the real path.
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qm_hosts_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    std::string path = root_ + "/db.db";
    ASSERT_TRUE(migrate::ApplyToFile(path));
    auto db = sql::Db::Open(path);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(models::SyncAll(*db_));
  }
  void TearDown() override {
    // Closes the database before its directory is deleted.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Text(const std::string& query, const std::vector<sql::Value>& args = {}) {
    auto row = db_->QueryRow(query, args);
    EXPECT_TRUE(row) << query;
    // A failed query also returns this marker, after recording a test failure.
    if (!row || !*row) return "<no row>";
    return sql::ValueToText((*row)->values.at(0));
  }

  std::string root_;
  std::unique_ptr<sql::Db> db_;
};

}  // namespace qm::hosts::testing
