#pragma once
// Date-time formatting by example layouts. A layout is the reference moment
// Mon Jan 2 15:04:05 MST 2006 (Unix 1136239445, zone offset -07:00) written the way the
// output should look; every other character is copied as it is.
//
// Elements recognised in a layout:
//   year      "2006" (at least four digits, sign when negative), "06" (two digits)
//   month     "January", "Jan", "1", "01"   ("Jan" only when no lower-case letter follows)
//   weekday   "Monday", "Mon"              ("Mon" only when no lower-case letter follows)
//   day       "2", "_2" (blank-padded), "02"; day of year "__2" (blank-padded), "002"
//   hour      "15" (00-23), "3" (1-12), "03" (01-12); "PM" / "pm" (AM/PM, am/pm)
//   minute    "4", "04"; second "5", "05"
//   fraction  "." or "," then a run of '0' (fixed digits) or '9' (trailing zeros dropped,
//             separator too when all are zero), not followed by another digit
//   zone      "MST" (abbreviation, or -0700 form when the zone has no name);
//             "-0700", "-07:00", "-07", "-070000", "-07:00:00" (offset);
//             "Z0700", "Z07:00", "Z07", "Z070000", "Z07:00:00" (offset, "Z" for UTC)
// Pure functions; thread-safe. Zone::Local reads the process's time zone (TZ and the
// system zone files) through localtime_r.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qm::tmplfuncs {

// RFC 3339: "2024-10-11T13:05:09+02:00", or "...Z" in UTC.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
// The long form of the live tail: "Fri, October 11, 2024 at 1:05 PM".
inline constexpr std::string_view kLongDateTime = "Mon, January 2, 2006 at 3:04 PM";

// A moment broken down in some zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;   // 0 = Sunday
  int year_day = 1;  // 1..366
  int offset_seconds = 0;
  std::string zone_name;  // abbreviation such as "CEST"; may be empty
};

// Where a moment is shown: the process's local zone, or a fixed offset from UTC.
class Zone {
 public:
  static Zone Local();
  static Zone UTC();
  // A fixed offset east of UTC with an abbreviation (may be empty).
  static Zone Fixed(std::string name, int offset_seconds);

  // The moment `unix_seconds` (any int64) plus `nanosecond` (0..999999999) in this zone.
  // Where the local zone cannot represent the moment (years beyond the C library's
  // range), UTC is used instead.
  CivilTime At(int64_t unix_seconds, int nanosecond = 0) const;

 private:
  Zone(bool local, std::string name, int offset)
      : local_(local), name_(std::move(name)), offset_(offset) {}
  bool local_;
  std::string name_;
  int offset_;
};

// The civil time formatted by the layout.
std::string FormatLayout(const CivilTime& t, std::string_view layout);

// A time point formatted by the layout in the zone.
std::string FormatTime(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& zone);

// Unix seconds formatted by the layout in the zone.
std::string FormatUnix(int64_t unix_seconds, std::string_view layout, const Zone& zone);

}  // namespace qm::tmplfuncs
