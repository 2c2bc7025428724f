#include "metrics/scraper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/record.h"
#include "metrics/chart_data.h"
#include "metrics/retention.h"
#include "models/all.h"
#include "strutil/path_escape.h"

namespace qm::metrics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_metrics_XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    stores_ = std::make_unique<MetricStores>(dir_ + "/qm-data");
    auto db = sql::Db::Open(dir_ + "/db.db");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    ASSERT_TRUE(models::SyncAll(*db_));
    env_.DB = env_.GDB = db_.get();
    env_.GetMetricsDB = [this](const std::string& t) { return stores_->GetMetricsDB(t); };
  }
  void TearDown() override {
    stores_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  std::shared_ptr<tslite::DB> Store(const std::string& token) {
    auto s = stores_->GetMetricsDB(token);
    EXPECT_TRUE(s) << s.error().message;
    return *s;
  }
  std::string dir_;
  std::unique_ptr<MetricStores> stores_;
  std::unique_ptr<sql::Db> db_;
  Environment env_;
};

TEST_F(MetricsTest, EachLabelSetIsASeriesAndOnlyGaugesAndCountersAreStored) {
  auto families = promutil::ParseText(
      "# TYPE node_cpu_seconds_total counter\n"
      "node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 100\n"
      "node_cpu_seconds_total{mode=\"user\",cpu=\"0\"} 5\n"
      "# TYPE node_load1 gauge\nnode_load1 0.5\n"
      "# TYPE rpc histogram\nrpc_bucket{le=\"+Inf\"} 1\nrpc_sum 1\nrpc_count 1\n"
      "# TYPE lat summary\nlat_sum 1\nlat_count 1\n"
      "untyped_thing 3\n");
  ASSERT_TRUE(families);
  auto store = Store("tokA");
  auto r = promMetricsToTimeSeries(*families, *store, 1000);
  EXPECT_EQ(r.stored, 3);
  EXPECT_EQ(r.failed, 0);
  EXPECT_THAT(*store->MetricNames(),
              ElementsAre("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"}",
                          "node_cpu_seconds_total{cpu=\"0\",mode=\"user\"}", "node_load1"));
  EXPECT_THAT(*store->Select("node_cpu_seconds_total{cpu=\"0\",mode=\"user\"}", 1000, 1000),
              ElementsAre(tslite::Metric{1000, 5}));
  EXPECT_EQ(store->GetMetricType("node_cpu_seconds_total{cpu=\"0\",mode=\"idle\"}"), "counter");
  EXPECT_EQ(store->GetMetricType("node_load1"), "gauge");
}

TEST_F(MetricsTest, AFailedPointDoesNotStopTheRestOfTheScrape) {
  auto families = promutil::ParseText("# TYPE a gauge\na 1\n# TYPE b gauge\nb 2\n");
  ASSERT_TRUE(families);
  auto store = Store("tokB");
  ASSERT_TRUE(store->Insert("a", 500, 9));  // "a" already has a point in this second
  auto r = promMetricsToTimeSeries(*families, *store, 500);
  EXPECT_EQ(r.stored, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_THAT(r.first_error, HasSubstr("UNIQUE constraint failed"));
  EXPECT_THAT(*store->Select("b", 500, 500), ElementsAre(tslite::Metric{500, 2}));
  EXPECT_THAT(*store->Select("a", 500, 500), ElementsAre(tslite::Metric{500, 9}));
}

TEST_F(MetricsTest, StoresLiveUnderTheirTokenAndBadTokensAreRefused) {
  Store("abc123");
  EXPECT_TRUE(fs::exists(dir_ + "/qm-data/metrics/abc123/metrics.db"));
  EXPECT_EQ(stores_->GetMetricsDB("abc123")->get(), Store("abc123").get());
  for (const char* bad : {"", "..", "a/b", "a b"}) {
    EXPECT_FALSE(stores_->GetMetricsDB(bad)) << bad;
  }
}

TEST_F(MetricsTest, RetentionRemovesPointsOlderThanTheSourcesDays) {
  models::MetricSource keep_all, two_days;
  keep_all.Name = keep_all.Token = "zero";
  keep_all.RetentionDays = 0;
  two_days.Name = two_days.Token = "two";
  two_days.RetentionDays = 2;
  ASSERT_TRUE(record::Insert(*db_, keep_all));
  ASSERT_TRUE(record::Insert(*db_, two_days));
  const int64_t now = 10 * 86400;
  for (const char* token : {"zero", "two"}) {
    ASSERT_TRUE(Store(token)->Insert("g", now - 3 * 86400, 1));
    ASSERT_TRUE(Store(token)->Insert("g", now - 86400, 2));
  }
  removeOldMetrics(env_, now);
  EXPECT_EQ(Store("two")->Select("g", 0, now)->size(), 1u);
  EXPECT_EQ(Store("zero")->Select("g", 0, now)->size(), 2u);
}

TEST(ChartDataTest, RatesOfACounterAndRawGauges) {
  std::vector<tslite::Metric> points = {{0, 0}, {30, 60}, {60, 90}, {90, 150}};
  EXPECT_EQ(RatePlotData(points), "[[0,60],[2,1.5]]");
  EXPECT_EQ(RatePlotData({{0, 100}, {10, 5}}), "[[0],[-9.5]]");
  EXPECT_EQ(RatePlotData({{5, 1}}), "[[],[]]");
  EXPECT_EQ(RawPlotData({{5, 1}}), "[[5],[1]]");
  EXPECT_EQ(RawPlotData({{5, std::numeric_limits<double>::quiet_NaN()}, {6, 0.25}}),
            "[[5,6],[null,0.25]]");
}

TEST(ChartDataTest, HashesAndPathSegments) {
  std::string a = NewMetricHash(), b = NewMetricHash();
  EXPECT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], '_');
  EXPECT_NE(a, b);
  EXPECT_EQ(strutil::PathEscape("node_cpu{cpu=\"0\"}"), "node_cpu%7Bcpu%3D%220%22%7D");
  EXPECT_EQ(strutil::PathEscape("a/b c"), "a%2Fb%20c");
}

}  // namespace
}  // namespace qm::metrics
