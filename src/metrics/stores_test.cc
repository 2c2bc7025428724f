// The store registry's removal: files gone, and the token never opened again.
#include "metrics/stores.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace qm::metrics {
namespace {

namespace fs = std::filesystem;

TEST(MetricStores, ARemovedSourcesStoreIsDeletedAndNeverOpenedAgain) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "qm_stores_XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());
  MetricStores stores(dir);
  auto held = stores.GetMetricsDB("goneSource");
  ASSERT_TRUE(held);
  ASSERT_TRUE(stores.GetMetricsDB("keptSource"));
  ASSERT_TRUE(fs::exists(dir + "/metrics/goneSource/metrics.db"));

  ASSERT_TRUE(stores.RemoveMetricsDB("goneSource"));
  EXPECT_FALSE(fs::exists(dir + "/metrics/goneSource"));
  // A scrape that loaded the source before its removal cannot bring the directory back.
  EXPECT_FALSE(stores.GetMetricsDB("goneSource"));
  EXPECT_FALSE(fs::exists(dir + "/metrics/goneSource"));
  EXPECT_TRUE(fs::exists(dir + "/metrics/keptSource/metrics.db"));
  EXPECT_EQ(stores.Snapshot().size(), 1u);
  // A token that could never name a store is refused, and nothing outside is touched.
  EXPECT_FALSE(stores.RemoveMetricsDB(".."));
  EXPECT_TRUE(fs::exists(dir + "/metrics/keptSource"));
  held = {};
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::metrics
