/*
 * Gives each test its own database file, built by the migrations and then the record tables, and
 * an environment whose two database pointers refer to that one connection. A failed step ends
 * SetUp through its assertion.
 */
#pragma once
// For tests of this module: a fresh main database (migrations and record tables) in a
// temporary directory, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/environment.h"
#include "core/migrate.h"
#include "core/sqlite.h"
#include "models/all.h"

namespace qm::monitors::testing {

class MainDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qm_mon_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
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
    // Closes the database before its files go; the pointers in env_ dangle from here on.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // First column of the first row as text; a failed query looks the same as no row.
  std::string Text(const std::string& query) {
    auto row = db_->QueryRow(query);
    if (!row || !*row || (*row)->values.empty()) return "<none>";
    std::string s;
    record::FromValue((*row)->values[0], s);
    return s;
  }

  std::string root_;
  std::unique_ptr<sql::Db> db_;
  Environment env_;
};

}  // namespace qm::monitors::testing
