/*
 * Runs createHostAlerts against a real scratch database with invented times. Hosts enter through
 * UpsertHost, as in a real check-in, and so start with the 30 minute default limit; tests that
 * need another limit or an inactive host change the row afterwards. Each run is given its own
 * `now`, so hours of silence pass without waiting.
 */
#include "hosts/host_alerts.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "hosts/checkin.h"
#include "testsupport/main_db.h"
#include "models/alert.h"
#include "timeutil/duration.h"

namespace qm::hosts {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class HostAlertsTest : public testsupport::MainDbTest {
 protected:
  // A failed assertion here ends only this helper; the test is marked failed but its body goes on.
  void CheckIn(const std::string& id, const std::string& hostname, TimePoint at) {
    models::Host h;
    h.HostID = id;
    h.Hostname = hostname;
    ASSERT_TRUE(UpsertHost(*db_, h, at));
  }
  // A failed read is recorded as a test failure and yields an empty list, so callers can go on to
  // check the size.
  std::vector<models::Alert> Alerts() {
    auto rows = record::Find<models::Alert>(*db_);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::Alert>{};
  }
  // A day back, so that even the latest run, at t0_ + 4 h 36 min, still lies in the past.
  TimePoint t0_ = std::chrono::system_clock::now() - hours(24);
};

TEST_F(HostAlertsTest, OneAlertPerSilentHostAndNoneAgainWithinFourHours) {
  CheckIn("h1", "web \"one\"", t0_);
  CheckIn("h2", "db-1", t0_);
  CheckIn("h3", "fresh", t0_ + minutes(20));
  // h1 and h2 have been silent for 31 minutes, one over the limit; h3 for only 11.
  auto now = t0_ + minutes(31);
  ASSERT_TRUE(createHostAlerts(*db_, now));
  auto alerts = Alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].Tag, "host-mia-h1");
  EXPECT_EQ(alerts[0].Message, "The host \"web \\\"one\\\"\" is no longer checking in.");
  EXPECT_EQ(alerts[1].Tag, "host-mia-h2");
  EXPECT_EQ(alerts[1].Message, "The host \"db-1\" is no longer checking in.");
  // The evidence: the limit it missed and the last check-in, 31 minutes before.
  EXPECT_EQ(alerts[1].Evidence,
            "{\"last_error\":\"no check-in within 30 minutes\",\"last_good\":\"" +
                timefmt::FormatDbTime(t0_).substr(0, 19) +
                "\",\"since_last_good\":\"31 minutes\"}");
  for (const auto& a : alerts) {
    EXPECT_FALSE(a.Sent);
    EXPECT_EQ(a.AlertRuleID, 0u);
  }
  // Runs within 4 hours add nothing; h3 is overdue by now and gets its own.
  ASSERT_TRUE(createHostAlerts(*db_, now + minutes(5)));
  // h3 was silent for just 16 minutes in the run before; now it is 3 h 11 min.
  ASSERT_TRUE(createHostAlerts(*db_, now + hours(3)));
  alerts = Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[2].Tag, "host-mia-h3");
  // After 4 hours a host that stays silent is named again.
  ASSERT_TRUE(createHostAlerts(*db_, now + hours(4) + minutes(5)));
  // The alerts of h1 and h2 are now 4 h 5 min old and are repeated, while that of h3 is 1 h 5 min
  // old and still blocks: 3 + 2 = 5.
  EXPECT_EQ(Alerts().size(), 5u);
}

TEST_F(HostAlertsTest, LimitZeroInactiveHostsAndCheckInsInTimeGetNone) {
  CheckIn("off", "no limit", t0_);
  ASSERT_TRUE(db_->Run("UPDATE hosts SET max_checkin = 0 WHERE host_id = 'off'"));
  CheckIn("idle", "inactive", t0_);
  ASSERT_TRUE(db_->Run("UPDATE hosts SET is_active = false WHERE host_id = 'idle'"));
  CheckIn("long", "two hour limit", t0_);
  ASSERT_TRUE(db_->Run("UPDATE hosts SET max_checkin = ? WHERE host_id = 'long'",
                       {2 * timeutil::kHour}));
  // One hour exceeds the default limit, so only the changed rows keep these three hosts quiet.
  ASSERT_TRUE(createHostAlerts(*db_, t0_ + hours(1)));
  EXPECT_TRUE(Alerts().empty());
  ASSERT_TRUE(createHostAlerts(*db_, t0_ + hours(2) + minutes(1)));
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0].Tag, "host-mia-long");
}

TEST_F(HostAlertsTest, ARemovedAlertDoesNotCountAndAReadErrorIsReturned) {
  CheckIn("h1", "web", t0_);
  ASSERT_TRUE(createHostAlerts(*db_, t0_ + hours(1)));
  ASSERT_EQ(Alerts().size(), 1u);
  ASSERT_TRUE(record::Remove<models::Alert>(*db_, Alerts()[0].Model.ID));
  ASSERT_TRUE(createHostAlerts(*db_, t0_ + hours(1) + minutes(5)));
  EXPECT_EQ(Alerts().size(), 1u);  // a fresh one; the removed one is not read
  // Without its table the host query itself fails, which must surface as an error and not as "no
  // hosts".
  ASSERT_TRUE(db_->Exec("DROP TABLE hosts"));
  EXPECT_FALSE(createHostAlerts(*db_, t0_ + hours(2)));
}

}  // namespace
}  // namespace qm::hosts
