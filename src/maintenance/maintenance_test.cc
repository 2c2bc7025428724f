/*
 * Checks the maintenance rules at two levels. The plain tests feed alerts and windows built in
 * memory to the tag, key and span functions. The MaintenanceDb tests insert rows, call
 * HoldAndRelease or EndNow with made-up times, and read the columns back with SQL, so no test
 * waits for a clock.
 */
#include "maintenance/maintenance.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "testsupport/main_db.h"

namespace qm::maintenance {
namespace {

TEST(Maintenance, SubjectOfAnAlert) {
  struct Case {
    uint64_t rule;
    std::string tag;
    std::optional<Subject> want;
  };
  // The third and fourth rows have the website prefix but no numeric id; they must give no subject
  // rather than fall through to a cron job of that name.
  const Case cases[] = {
      {0, "website-monitor-error-12", Subject{"website", "12"}},
      {0, "website-monitor-status-recovered-3", Subject{"website", "3"}},
      {0, "website-monitor-tls-expires-", std::nullopt},
      {0, "website-monitor-error-x1", std::nullopt},
      {0, "nightly-backup", Subject{"cron", "nightly-backup"}},
      {0, "host-mia-db1", std::nullopt},
      {7, "nightly-backup", std::nullopt},  // a log rule's alert
      {0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    models::Alert a;
    a.AlertRuleID = c.rule;
    a.Tag = c.tag;
    EXPECT_EQ(SubjectOf(a), c.want) << c.tag;
  }
}

TEST(Maintenance, CoversAndSpan) {
  models::MaintenanceWindow w;
  w.StartsAt = 100;
  w.EndsAt = 200;
  // The quotes in the job name check that a key survives being escaped into JSON and parsed back.
  w.Covers = CoversText({"website:3", "cron:a \"quoted\" job"});
  EXPECT_TRUE(Covers(w, {"website", "3"}));
  EXPECT_TRUE(Covers(w, {"cron", "a \"quoted\" job"}));
  // Keys are compared whole, so covering website:3 must not cover website:33.
  EXPECT_FALSE(Covers(w, {"website", "33"}));
  EXPECT_FALSE(ActiveAt(w, 99));
  EXPECT_TRUE(ActiveAt(w, 100));
  EXPECT_TRUE(ActiveAt(w, 199));
  EXPECT_FALSE(ActiveAt(w, 200));
  w.Covers = "not json";
  EXPECT_TRUE(CoveredKeys(w).empty());
}

class MaintenanceDb : public testsupport::MainDbTest {
 protected:
  uint64_t AddAlert(const std::string& tag, uint64_t rule = 0, bool sent = false) {
    models::Alert a;
    a.Tag = tag;
    a.AlertRuleID = rule;
    a.Sent = sent;
    a.Message = "m";
    EXPECT_TRUE(record::Insert(*db_, a));
    return a.Model.ID;
  }
  // Gives "held/window id", such as "1/5". In SQLite, joining text with NULL gives NULL, so an
  // expected "0/0" also shows that both columns hold real zeros.
  std::string HeldBy(uint64_t id) {
    return Text("SELECT held || '/' || maintenance_window_id FROM alerts WHERE id = " +
                std::to_string(id));
  }
};

// Walks one window through its life: before its start, active, then ended early. Only `web` and
// `job` match its keys; `other`, `rule` and `sent` each miss for one reason, being a different id,
// a rule's alert and an alert already sent.
TEST_F(MaintenanceDb, HoldsCoveredAlertsWhileActiveAndReleasesThem) {
  models::MaintenanceWindow w;
  w.StartsAt = 1000;
  w.EndsAt = 2000;
  w.Covers = CoversText({"website:3", "cron:backup"});
  ASSERT_TRUE(record::Insert(*db_, w));
  const uint64_t web = AddAlert("website-monitor-error-3");
  const uint64_t other = AddAlert("website-monitor-error-4");
  const uint64_t job = AddAlert("backup");
  const uint64_t rule = AddAlert("backup", 9);  // a rule alert with a look-alike tag
  const uint64_t sent = AddAlert("backup", 0, true);

  // 999 is one tick before the window starts.
  auto before = HoldAndRelease(*db_, 999);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->held, 0);

  auto during = HoldAndRelease(*db_, 1500);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->held, 2);
  const std::string mark = "1/" + std::to_string(w.Model.ID);
  EXPECT_EQ(HeldBy(web), mark);
  EXPECT_EQ(HeldBy(job), mark);
  EXPECT_EQ(HeldBy(other), "0/0");
  EXPECT_EQ(HeldBy(rule), "0/0");
  EXPECT_EQ(HeldBy(sent), "0/0");
  EXPECT_EQ(HoldAndRelease(*db_, 1600)->held, 0);  // nothing twice

  // Ended early: released on the next run, still marked.
  ASSERT_TRUE(EndNow(*db_, w.Model.ID, 1700));
  // One tick past the new end, the window is no longer active, so both held alerts are released.
  auto after = HoldAndRelease(*db_, 1701);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->released, 2);
  EXPECT_EQ(HeldBy(web), "0/" + std::to_string(w.Model.ID));
  EXPECT_EQ(Text("SELECT ends_at FROM maintenance_windows"), "1700");
}

TEST_F(MaintenanceDb, EndingAWindowThatHasNotStartedKeepsItFromStarting) {
  models::MaintenanceWindow w;
  w.StartsAt = 5000;
  w.EndsAt = 6000;
  ASSERT_TRUE(record::Insert(*db_, w));
  ASSERT_TRUE(EndNow(*db_, w.Model.ID, 100));
  // 5500 lies inside the original span of 5000 to 6000, so an empty answer proves that the end was
  // moved.
  auto active = ActiveWindows(*db_, 5500);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
  // No window has this id, and EndNow must report that as an error.
  EXPECT_FALSE(EndNow(*db_, 999, 100));
}

}  // namespace
}  // namespace qm::maintenance
