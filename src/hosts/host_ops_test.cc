/*
 * Pins down the host helpers with fixed inputs: the rule order of the OS categories, the strict
 * limit of IsMIA, and the wording of uptimes and relative times. No database is needed, as a plain
 * Host with a few fields set is enough.
 */
#include "hosts/host_ops.h"

#include <gtest/gtest.h>

namespace qm::hosts {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(OSMajorCategoryTest, FirstMatchingRuleNamesTheIcon) {
  const struct {
    const char* os;
    const char* want;
  } cases[] = {
      {"Darwin 23.1", "apple"},
      {"Raspbian GNU/Linux 11 (bullseye)", "raspbian"},
      {"Ubuntu 22.04.3 LTS", "linux"},
      {"Microsoft Windows 11 Pro", "windows"},
      {"", "linux"},
      {"OpenBSD 7.4", "openbsd"},
      {"FreeBSD 14.0-RELEASE", "freebsd"},
      {"macOS 14.2", "apple"},
      {"Apple iOS", "apple"},
      // Order matters: the first rule that matches wins.
      {"FreeBSD on a Mac", "freebsd"},
      {"Windows Subsystem for Linux, Raspbian", "windows"},
      {"DEBIAN GNU/LINUX 12", "linux"},
  };
  // The OS text is streamed into the failure message, as every row fails on this same line.
  for (const auto& c : cases) EXPECT_EQ(OSMajorCategory(c.os), c.want) << c.os;
}

TEST(IsMIATest, SilenceLongerThanTheLimitAndNeverWithLimitZero) {
  auto now = std::chrono::system_clock::now();
  models::Host h;
  h.MaxCheckin = kDefaultMaxCheckin;
  h.LastSeen = now - minutes(29);
  EXPECT_FALSE(IsMIA(h, now));
  h.LastSeen = now - minutes(30);
  EXPECT_FALSE(IsMIA(h, now));  // exactly the limit is not overdue
  h.LastSeen = now - minutes(31);
  EXPECT_TRUE(IsMIA(h, now));
  h.MaxCheckin = 0;
  // A year of silence shows that a limit of 0 switches the check off and does not mean "overdue at
  // once".
  h.LastSeen = now - std::chrono::hours(24 * 365);
  EXPECT_FALSE(IsMIA(h, now));
}

TEST(UptimeHumanTest, LargestUnitOnly) {
  models::Host h;
  // 277207 seconds, or 3 days, 5 hours and 7 seconds; the smaller units must be dropped.
  h.Uptime = 3 * 86400 + 5 * 3600 + 7;
  EXPECT_EQ(UptimeHuman(h), "3 days");
  h.Uptime = 59;
  EXPECT_EQ(UptimeHuman(h), "59 seconds");
  h.Uptime = 0;
  EXPECT_EQ(UptimeHuman(h), "0 seconds");
  h.Uptime = INT64_MAX;  // no overflow
  EXPECT_FALSE(UptimeHuman(h).empty());
}

TEST(SeenAgoTest, RelativePhrases) {
  auto now = std::chrono::system_clock::now();
  models::Host h;
  h.LastSeen = now - minutes(3);
  // 50 hours are 2 days and 2 hours, and the phrase keeps only the days.
  h.FirstSeen = now - std::chrono::hours(50);
  EXPECT_EQ(LastSeenAgo(h, now), "3 minutes ago");
  EXPECT_EQ(FirstSeenAgo(h, now), "2 days ago");
}

}  // namespace
}  // namespace qm::hosts
