/*
 * Tests the status page from its small helpers up to a full snapshot. Banner, badge, percent and
 * gzip checks call pure functions with fixed inputs, while the cache test uses threads and real
 * waiting time. The snapshot test fills a test database with monitors, logs and picked items,
 * builds once, then adds a maintenance window and builds again to see the same data shown
 * differently.
 */
#include "models/status.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/record.h"
#include "maintenance/maintenance.h"
#include "models/monitor.h"
#include "testsupport/main_db.h"
#include "status/badge.h"
#include "status/gzip.h"
#include "status/page_cache.h"
#include "status/snapshot.h"

namespace qm::status {
namespace {

TEST(Status, OverallBanner) {
  struct Case {
    std::vector<std::string> states;
    const char* want;
  };
  // Covers the edges of the majority rule: no items at all is operational, exactly half down is
  // still partial, and maintenance counts among the known states, so one down of three stays
  // partial.
  const Case cases[] = {
      {{}, "All systems operational"},
      {{"up", "up", "unknown"}, "All systems operational"},
      {{"up", "maintenance"}, "Maintenance"},
      {{"up", "up", "down"}, "Partial outage"},
      {{"up", "down", "maintenance"}, "Partial outage"},
      {{"up", "down", "down"}, "Major outage"},
      {{"down", "unknown", "unknown"}, "Major outage"},  // unknown ones do not dilute it
      {{"down", "up"}, "Partial outage"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& s : c.states) joined += s + " ";
    EXPECT_EQ(OverallBanner(c.states).text, c.want) << joined;
  }
}

TEST(Status, BadgesAreSvgWithEscapedText) {
  std::string svg = BadgeSvg("a<b", "x&y\"", "#123456");
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_NE(svg.find("a&lt;b"), std::string::npos);
  EXPECT_NE(svg.find("x&amp;y&quot;"), std::string::npos);
  EXPECT_EQ(svg.find("a<b"), std::string::npos);
  EXPECT_NE(StateBadge("down").find("#dc2626"), std::string::npos);
  EXPECT_NE(UptimeBadge("30d", std::nullopt).find("no data"), std::string::npos);
  EXPECT_NE(UptimeBadge("7d", 99.95).find("uptime 7d: 99.95%"), std::string::npos);
  // A failure never shows as 100%.
  EXPECT_EQ(PercentText(99.9999), "99.99%");
  EXPECT_EQ(PercentText(100.0), "100%");
  // Zero keeps its two decimals while a full 100 has none; a missing value is a dash, distinct
  // from 0.00%.
  EXPECT_EQ(PercentText(0.0), "0.00%");
  EXPECT_EQ(PercentText(std::nullopt), "—");
}

TEST(Status, GzipOnlyWhenTheClientTakesIt) {
  struct Case {
    const char* header;
    bool want;
  };
  // The coding has to match as a whole name, so "x-gzip" and "gzipped" are refused, and a quality
  // of 0 is an explicit refusal.
  for (const Case& c : {Case{"", false}, Case{"gzip", true}, Case{"gzip, deflate, br", true},
                        Case{"br;q=1.0, gzip;q=0.8", true}, Case{"gzip;q=0", false},
                        Case{"deflate", false}, Case{"x-gzip", false}, Case{"gzipped", false}}) {
    EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
  }
  std::string page(20000, 'a');
  std::string z = Gzip(page);
  ASSERT_GT(z.size(), 10u);
  EXPECT_LT(z.size(), 1000u);
  // 0x1f 0x8b are the two bytes that open every gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
}

TEST(Status, TheCacheBuildsAtMostOncePerMaxAgeUnlessInvalidated) {
  PageCache cache(std::chrono::milliseconds(300));
  int builds = 0;
  auto build = [&]() -> Result<std::shared_ptr<const Rendered>> {
    // A plain int is enough as long as the cache never runs two builds at once, which is part of
    // what the test relies on.
    ++builds;
    auto r = std::make_shared<Rendered>();
    r->html = std::to_string(builds);
    return std::shared_ptr<const Rendered>(r);
  };
  std::vector<std::jthread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.Get(build));
    });
  }
  // Destroying the jthreads joins them, so builds is read below without a race. All 400 calls must
  // finish within the 300 ms maximum age, or a second build would be due.
  clients.clear();
  EXPECT_EQ(builds, 1);
  cache.Invalidate();
  EXPECT_EQ((*cache.Get(build))->html, "2");
  // Longer than the 300 ms maximum age, so the page expires without Invalidate.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ((*cache.Get(build))->html, "3");
  // A failing rebuild keeps the previous page.
  cache.Invalidate();
  auto failing = []() -> Result<std::shared_ptr<const Rendered>> { return Fail("db gone"); };
  auto r = cache.Get(failing);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->html, "3");
  // Counts the failed attempt as well: three pages built plus one failure, while the local counter
  // stays at 3.
  EXPECT_EQ(cache.builds(), 4);
}

class SnapshotDb : public testsupport::MainDbTest {};

TEST_F(SnapshotDb, ShowsPickedItemsWithoutTheirAddressesAndMaintenance) {
  // Noon UTC, so the logs written 120 s earlier fall on the same UTC day.
  const int64_t now = 1797595200;
  models::WebsiteMonitor shop, api;
  shop.Name = "Shop";
  shop.URL = "https://internal.shop.test/health";
  api.Name = "API";
  api.URL = "https://api.test/";
  ASSERT_TRUE(record::Insert(*db_, shop));
  ASSERT_TRUE(record::Insert(*db_, api));
  for (auto [id, status] : {std::pair{shop.Model.ID, 200}, std::pair{api.Model.ID, 503}}) {
    models::WebsiteMonitorLog l;
    l.WebsiteMonitorID = id;
    l.StatusCode = status;
    // Stored in nanoseconds: 20'000'000 is the 20 ms expected in hourly_ms below. At 120 s old,
    // the sample lands in the last hourly slot, the one back() reads.
    l.ResponseTime = 20'000'000;
    l.Model.CreatedAt = record::TimePoint(std::chrono::seconds(now - 120));
    ASSERT_TRUE(record::Insert(*db_, l));
  }
  int pos = 0;
  for (auto [key, show] : {std::pair{std::to_string(shop.Model.ID), false},
                           std::pair{std::to_string(api.Model.ID), true}}) {
    models::StatusItem item;
    item.Kind = "website";
    item.ItemKey = key;
    item.ShowURL = show;
    item.Position = pos++;
    ASSERT_TRUE(record::Insert(*db_, item));
  }
  models::StatusItem gone;  // a monitor removed after it was picked
  gone.Kind = "website";
  gone.ItemKey = "999";
  gone.Position = 9;
  ASSERT_TRUE(record::Insert(*db_, gone));

  auto s = BuildSnapshot(*db_, now);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->title, "Status");
  // Three items were picked, but the one with key 999 has no monitor and is left out without
  // failing the build.
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[0].name, "Shop");
  EXPECT_EQ(s->items[0].url, "");
  EXPECT_EQ(s->items[0].state, "up");
  EXPECT_EQ(s->items[1].url, "https://api.test/");
  EXPECT_EQ(s->items[1].state, "down");
  EXPECT_DOUBLE_EQ(s->items[1].hourly_ms.back(), 20);
  // One of two known items is down, which is not more than half.
  EXPECT_EQ(s->banner.text, "Partial outage");

  models::MaintenanceWindow w;
  w.Title = "Upgrade";
  w.StartsAt = now - 60;
  w.EndsAt = now + 3600;
  w.Covers = maintenance::CoversText({"website:" + std::to_string(api.Model.ID)});
  ASSERT_TRUE(record::Insert(*db_, w));
  s = BuildSnapshot(*db_, now);
  ASSERT_TRUE(s);
  // The 503 log is still the newest result; the active window alone changes the state, and with it
  // the banner.
  EXPECT_EQ(s->items[1].state, "maintenance");
  EXPECT_EQ(s->banner.text, "Maintenance");
  ASSERT_EQ(s->windows.size(), 1u);
  EXPECT_TRUE(s->windows[0].active);
  EXPECT_EQ(s->windows[0].covered, std::vector<std::string>{"API"});
}

}  // namespace
}  // namespace qm::status
