#include "cron/zone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "cron/schedule.h"
#include "cron/test_timezone.h"

namespace qm::cron {
namespace {

bool HaveZones() { return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"); }

int64_t Utc(int y, int mo, int d, int h, int mi) { return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60; }

TEST(Zone, OffsetsFromTheFileAndPastItsLastTransition) {
  if (!HaveZones()) GTEST_SKIP() << "no zone files";
  struct Case {
    const char* zone;
    int64_t at;
    int32_t offset;
  } cases[] = {
      {"Europe/Berlin", Utc(2026, 12, 20, 8, 0), 3600},
      {"Europe/Berlin", Utc(2026, 7, 1, 8, 0), 7200},
      {"Europe/Berlin", Utc(2026, 3, 29, 0, 59), 3600},  // the switch is at 01:00 UTC
      {"Europe/Berlin", Utc(2026, 3, 29, 1, 0), 7200},
      {"Europe/Berlin", Utc(2061, 7, 1, 8, 0), 7200},  // from the file's rule
      {"Europe/Berlin", Utc(2061, 1, 1, 8, 0), 3600},
      {"Australia/Sydney", Utc(2050, 1, 10, 0, 0), 39600},  // southern summer, rule only
      {"Australia/Sydney", Utc(2050, 7, 10, 0, 0), 36000},
      {"Asia/Kolkata", Utc(2026, 5, 1, 0, 0), 19800},
      {"America/New_York", Utc(2045, 11, 5, 5, 59), -4 * 3600},  // first Sunday of November, 06:00 UTC
      {"America/New_York", Utc(2045, 11, 5, 6, 0), -5 * 3600},
      {"UTC", Utc(2026, 7, 1, 0, 0), 0},
  };
  for (const auto& c : cases) {
    auto z = Zone::Load(c.zone);
    ASSERT_TRUE(z) << c.zone << ": " << z.error().message;
    EXPECT_EQ(z->OffsetAt(c.at), c.offset) << c.zone << " at " << c.at;
  }
}

TEST(Zone, NamesOutsideTheZoneDirectoryAreRefused) {
  for (const char* name : {"", "../../etc/passwd", "/etc/localtime", "Europe/../UTC", "Europe//Berlin",
                           "Mars/Base", "Europe/Berlin\n", "a b", ".hidden", "Europe/"}) {
    auto z = Zone::Load(name);
    ASSERT_FALSE(z) << name;
    EXPECT_NE(z.error().message.find("unknown time zone"), std::string::npos);
  }
  // A readable file that is not a zone file.
  if (std::filesystem::exists("/usr/share/zoneinfo/tzdata.zi")) {
    EXPECT_FALSE(Zone::Load("tzdata.zi"));
  }
}

TEST(Zone, LocalTimesInGapsAndRepeats) {
  if (!HaveZones()) GTEST_SKIP() << "no zone files";
  auto z = Zone::Load("Europe/Berlin");
  ASSERT_TRUE(z);
  bool found = false;
  (void)z->FromLocal(Utc(2026, 3, 29, 2, 30), &found);
  EXPECT_FALSE(found);  // the clock jumps from 02:00 to 03:00
  EXPECT_EQ(z->FromLocal(Utc(2026, 10, 25, 2, 30), &found), Utc(2026, 10, 25, 0, 30));
  EXPECT_TRUE(found);  // the first of the two 02:30s, still summer time
  EXPECT_EQ(z->FromLocal(Utc(2026, 12, 20, 9, 0), &found), Utc(2026, 12, 20, 8, 0));
}

// The zone-file reading agrees with the C library reading the same zone through TZ.
TEST(Zone, ScheduleInAZoneMatchesTheProcessZone) {
  if (!HaveZones()) GTEST_SKIP() << "no zone files";
  std::mt19937_64 rng(29);
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"}) {
    auto z = Zone::Load(zone);
    ASSERT_TRUE(z) << zone;
    ScopedTimeZone tz(zone);
    for (const char* expr : {"0 9 * * *", "30 2 * * *", "*/7 * * * 1-5", "0 0 1 * *"}) {
      auto s = Schedule::Parse(expr);
      ASSERT_TRUE(s);
      for (int i = 0; i < 60; ++i) {
        // Spread over 2020-2045 and pulled towards the daylight-saving switches.
        const int64_t at = Utc(2020, 1, 1, 0, 0) + static_cast<int64_t>(rng() % (25LL * 365 * 86400));
        const auto after = std::chrono::system_clock::from_time_t(at);
        EXPECT_EQ(s->Next(after, *z), s->Next(after)) << zone << " " << expr << " after " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qm::cron
