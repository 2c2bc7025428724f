/*
 * Runs the store against real SQLite files. The fixture gives each of its tests a fresh directory
 * and database, so tests can reuse series names without seeing each other's points. They cover
 * table creation, select bounds, quoting, batches, deletion and metric kinds; two plain tests at
 * the end check a failed open and the quoting helper alone.
 */
#include "tslite/tslite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace qm::tslite {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TsliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_tslite_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto db = DB::OpenDB(dir_ + "/metrics.db");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }
  void TearDown() override {
    // Closes the connections before their files are deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(TsliteTest, FirstInsertCreatesTheSeriesAndSelectBoundsAreInclusive) {
  auto names = db_->MetricNames();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
  ASSERT_TRUE(db_->Insert("up", 100, 1.0));
  ASSERT_TRUE(db_->Insert("up", 105, 0.0));
  ASSERT_TRUE(db_->Insert("up", 110, 1.0));
  EXPECT_THAT(*db_->MetricNames(), ElementsAre("up"));
  EXPECT_THAT(*db_->Select("up", 105, 105), ElementsAre(Metric{105, 0.0}));
  EXPECT_THAT(*db_->Select("up", 100, 110),
              ElementsAre(Metric{100, 1.0}, Metric{105, 0.0}, Metric{110, 1.0}));
  EXPECT_TRUE(db_->Select("up", 111, 200)->empty());
}

TEST_F(TsliteTest, SecondPointInTheSameSecondIsRefusedAndTheFirstKept) {
  ASSERT_TRUE(db_->Insert("temp", 50, 21.5));
  // The timestamp is the table's primary key, so the second insert fails and the value 21.5 stays.
  auto st = db_->Insert("temp", 50, 99);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("UNIQUE constraint failed"));
  EXPECT_THAT(*db_->Select("temp", 0, 100), ElementsAre(Metric{50, 21.5}));
}

TEST_F(TsliteTest, NamesAreOnlyEverIdentifiers) {
  // Labelled series names and names with quotes and SQL in them.
  const std::string labelled = R"(node_cpu_seconds_total{cpu="0",mode="idle"})";
  // Without doubling, the first inner quote would end the identifier and the rest would read as a
  // statement dropping "up"; the final Select shows that "up" is still there.
  const std::string hostile = R"(x"; drop table "up"; --)";
  ASSERT_TRUE(db_->Insert("up", 1, 1));
  ASSERT_TRUE(db_->Insert(labelled, 1, 2));
  auto unknown = db_->Select(hostile, 0, 10);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("no such table"));
  ASSERT_TRUE(db_->Insert(hostile, 1, 3));
  EXPECT_THAT(*db_->MetricNames(), ElementsAre(labelled, "up", hostile));
  EXPECT_THAT(*db_->Select(hostile, 0, 10), ElementsAre(Metric{1, 3}));
  EXPECT_THAT(*db_->Select("up", 0, 10), ElementsAre(Metric{1, 1}));
}

TEST_F(TsliteTest, BatchStoresEveryGoodPointDespiteAFailedOne) {
  ASSERT_TRUE(db_->Insert("a", 10, 1));
  auto batch = db_->BeginBatch();
  ASSERT_TRUE(batch);
  EXPECT_TRUE((*batch)->Insert("b", 10, 2));
  // SQLite undoes just the failing statement and leaves the transaction open, so "b" and "c" still
  // commit.
  EXPECT_FALSE((*batch)->Insert("a", 10, 5));  // same second
  EXPECT_TRUE((*batch)->Insert("c", 10, 3));
  ASSERT_TRUE((*batch)->Commit());
  EXPECT_THAT(*db_->Select("a", 0, 20), ElementsAre(Metric{10, 1}));
  EXPECT_THAT(*db_->Select("b", 0, 20), ElementsAre(Metric{10, 2}));
  EXPECT_THAT(*db_->Select("c", 0, 20), ElementsAre(Metric{10, 3}));
}

TEST_F(TsliteTest, AnUncommittedBatchLeavesNothing) {
  {
    // The inner scope destroys the batch, and with it the transaction, before Select runs.
    auto batch = db_->BeginBatch();
    ASSERT_TRUE(batch);
    ASSERT_TRUE((*batch)->Insert("x", 1, 1));
  }
  EXPECT_FALSE(db_->Select("x", 0, 10));  // table creation rolled back too
}

TEST_F(TsliteTest, ReadsProceedWhileABatchIsOpen) {
  ASSERT_TRUE(db_->Insert("a", 1, 1));
  auto batch = db_->BeginBatch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE((*batch)->Insert("a", 2, 2));
  std::vector<Metric> seen;
  std::thread reader([&] { seen = *db_->Select("a", 0, 10); });
  // Joined before the commit, so the reader has to finish while the write transaction is still
  // open.
  reader.join();
  EXPECT_THAT(seen, ElementsAre(Metric{1, 1}));  // the open batch is not visible yet
  ASSERT_TRUE((*batch)->Commit());
  EXPECT_EQ(db_->Select("a", 0, 10)->size(), 2u);
}

TEST_F(TsliteTest, DeleteBeforeRemovesOldPointsFromEverySeries) {
  for (int64_t t : {100, 200, 300}) {
    ASSERT_TRUE(db_->Insert("a", t, 1));
    ASSERT_TRUE(db_->Insert("b", t, 1));
  }
  auto removed = db_->DeleteBefore(200);
  ASSERT_TRUE(removed);
  // The cutoff itself is kept: the point at 100 goes from each of the two series, and 200 becomes
  // the oldest.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(db_->Select("a", 0, 1000)->front().Timestamp, 200);
  EXPECT_EQ(db_->Select("b", 0, 1000)->size(), 2u);
}

TEST_F(TsliteTest, KindIsGaugeUntilRecorded) {
  EXPECT_EQ(db_->GetMetricType("requests_total"), "gauge");
  db_->SetMetricType("requests_total", "counter");
  EXPECT_EQ(db_->GetMetricType("requests_total"), "counter");
}

TEST(TsliteOpenTest, OpenFailureReturnsTheError) {
  // SQLite can create a missing file but not a missing directory, so this open has to fail.
  auto db = DB::OpenDB("/nonexistent-dir/metrics.db");
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().message.empty());
}

TEST(QuoteIdentTest, DoublesInnerQuotes) {
  EXPECT_EQ(QuoteIdent("up"), "\"up\"");
  EXPECT_EQ(QuoteIdent("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace qm::tslite
