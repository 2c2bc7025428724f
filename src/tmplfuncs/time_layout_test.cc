#include "tmplfuncs/time_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qm::tmplfuncs {
namespace {

// The reference moment, Mon Jan 2 15:04:05 MST 2006, in its own zone: formatting it
// with a layout must give the layout back, element by element.
constexpr int64_t kReference = 1136239445;
const Zone kMST = Zone::Fixed("MST", -7 * 3600);

TEST(FormatLayoutTest, ReferenceMomentReproducesEachElement) {
  for (const char* layout : {"Mon Jan 2 15:04:05 MST 2006", "Monday, January 02 2006",
                             "06-1-2 3:4:5 PM", "03:04:05pm", "002", "-0700", "-07:00", "-07",
                             "-070000", "-07:00:00", "2006-01-02T15:04:05-07:00", "literal text"}) {
    EXPECT_EQ(FormatUnix(kReference, layout, kMST), layout) << layout;
  }
  // Padded with a blank, not a zero; "Z" forms print an offset unless the zone is UTC.
  EXPECT_EQ(FormatUnix(kReference, "_2 Jan", kMST), " 2 Jan");
  EXPECT_EQ(FormatUnix(kReference, "Z0700 Z07:00 Z07 Z070000 Z07:00:00", kMST),
            "-0700 -07:00 -07 -070000 -07:00:00");
}

TEST(FormatLayoutTest, PageLayouts) {
  const Zone cest = Zone::Fixed("CEST", 2 * 3600);
  EXPECT_EQ(FormatUnix(1728644709, kRFC3339, cest), "2024-10-11T13:05:09+02:00");
  EXPECT_EQ(FormatUnix(1728644709, kRFC3339, Zone::UTC()), "2024-10-11T11:05:09Z");
  EXPECT_EQ(FormatUnix(1728644709, kLongDateTime, cest), "Fri, October 11, 2024 at 1:05 PM");
  EXPECT_EQ(FormatUnix(1709654820, kLongDateTime, Zone::UTC()), "Tue, March 5, 2024 at 4:07 PM");
  // Midnight and noon on the 12-hour clock.
  EXPECT_EQ(FormatUnix(1709596800, kLongDateTime, Zone::UTC()), "Tue, March 5, 2024 at 12:00 AM");
  EXPECT_EQ(FormatUnix(1709640000, kLongDateTime, Zone::UTC()), "Tue, March 5, 2024 at 12:00 PM");
}

TEST(FormatLayoutTest, WordsNeedAWordBoundary) {
  // "Jan" and "Mon" followed by a lower-case letter are plain text ("Janet", "Month"),
  // while "January" and "Monday" are elements in their own right.
  EXPECT_EQ(FormatUnix(kReference, "Janet Month", kMST), "Janet Month");
  EXPECT_EQ(FormatUnix(1728644709, "January Monday", Zone::UTC()), "October Friday");
  // "_2006" is an underscore followed by the year.
  EXPECT_EQ(FormatUnix(1728644709, "x_2006", Zone::UTC()), "x_2024");
}

TEST(FormatLayoutTest, FractionalSeconds) {
  CivilTime t = Zone::UTC().At(1728644709, 120'000'000);
  EXPECT_EQ(FormatLayout(t, "05.000"), "09.120");
  EXPECT_EQ(FormatLayout(t, "05,000000"), "09,120000");
  EXPECT_EQ(FormatLayout(t, "05.999"), "09.12");
  EXPECT_EQ(FormatLayout(t, "05.999999999"), "09.12");
  EXPECT_EQ(FormatLayout(t, "05.9"), "09.1");
  t.nanosecond = 0;
  EXPECT_EQ(FormatLayout(t, "05.999"), "09");
  EXPECT_EQ(FormatLayout(t, "05.000"), "09.000");
  t.nanosecond = 999'999'999;
  EXPECT_EQ(FormatLayout(t, "05.000"), "09.999");  // truncated, never rounded up
}

TEST(FormatLayoutTest, ZoneOffsets) {
  const Zone india = Zone::Fixed("IST", 5 * 3600 + 30 * 60);
  const Zone newfoundland = Zone::Fixed("", -(3 * 3600 + 30 * 60));
  const Zone odd = Zone::Fixed("LMT", 19 * 60 + 32);
  EXPECT_EQ(FormatUnix(0, "15:04 -07:00 -0700 -07 MST", india), "05:30 +05:30 +0530 +05 IST");
  EXPECT_EQ(FormatUnix(0, "15:04 Z07:00 MST", newfoundland), "20:30 -03:30 -0330");
  EXPECT_EQ(FormatUnix(0, "-07:00:00 Z070000", odd), "+00:19:32 +001932");
  EXPECT_EQ(FormatUnix(0, "-07:00 Z07:00 Z0700 Z07", Zone::UTC()), "+00:00 Z Z Z");
}

TEST(FormatLayoutTest, CalendarEdges) {
  const Zone utc = Zone::UTC();
  EXPECT_EQ(FormatUnix(951825600, "2006-01-02 Mon 002 __2", utc), "2000-02-29 Tue 060  60");
  EXPECT_EQ(FormatUnix(0, "2006-01-02 Mon 002 __2 _2", utc), "1970-01-01 Thu 001   1  1");
  EXPECT_EQ(FormatUnix(-1, "2006-01-02 15:04:05 Mon", utc), "1969-12-31 23:59:59 Wed");
  EXPECT_EQ(FormatUnix(-62135596800, "2006-01-02 Mon", utc), "0001-01-01 Mon");
  EXPECT_EQ(FormatUnix(253402300799, "2006-01-02 15:04:05", utc), "9999-12-31 23:59:59");
  EXPECT_EQ(FormatUnix(-62135596800 - 366 * 86400, "2006-01-02", utc), "0000-01-01");
  // Far outside any calendar in use, the arithmetic still holds together.
  EXPECT_EQ(FormatUnix(INT64_MAX, "2006", utc), "292277026596");
}

// Sets TZ for the life of the object, then restores it.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLayoutTest, LocalZoneFollowsTheSystemRules) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
    GTEST_SKIP() << "no time zone data";
  }
  ScopedTz tz("Europe/Berlin");
  const Zone local = Zone::Local();
  EXPECT_EQ(FormatUnix(1728644709, std::string(kRFC3339) + " MST", local),
            "2024-10-11T13:05:09+02:00 CEST");
  EXPECT_EQ(FormatUnix(1733915109, std::string(kRFC3339) + " MST", local),
            "2024-12-11T12:05:09+01:00 CET");
}

}  // namespace
}  // namespace qm::tmplfuncs
