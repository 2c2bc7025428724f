#pragma once
// IANA time zones read from the system's compiled zone files (TZif, /usr/share/zoneinfo), so
// one process can evaluate schedules in many zones at once without touching TZ.
//
// Load accepts names made of letters, digits, '_', '+', '-' and '/' ("Europe/Berlin",
// "America/Argentina/Buenos_Aires", "UTC", "Etc/GMT+5"), at most 64 bytes, no empty or
// dot-leading component: the name can only select a file inside the zone directory. Errors
// name the zone: `unknown time zone "Mars/Base"`.
//
// The transitions in the file are used as they are; past the last one, the file's POSIX rule
// (e.g. "CET-1CEST,M3.5.0,M10.5.0/3") continues them, so dates after 2037 work too.
// Immutable after Load: safe to share between threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::cron {

class Zone {
 public:
  // The zone named `name`, read from `dir` (the system's zone directory by default).
  static Result<Zone> Load(std::string_view name, const std::string& dir = "/usr/share/zoneinfo");
  // UTC only, without a file.
  static Zone Utc();

  // Seconds east of UTC in effect at the instant `utc` (Unix seconds).
  int32_t OffsetAt(int64_t utc) const;
  // The earliest instant whose local clock reads `local` (seconds since 1970-01-01 00:00 of
  // the local calendar), or false in `*found` when the clock skips that time.
  int64_t FromLocal(int64_t local, bool* found) const;
  const std::string& name() const { return name_; }

 private:
  // Reads and parses the zone file (Load caches what this returns).
  static Result<Zone> LoadFile(std::string_view name, const std::string& dir);
  struct Rule {  // one end of daylight time in a POSIX TZ string
    char kind = 0;       // 'M' (month.week.day), 'J' (day 1-365, no leap day), 'N' (0-365)
    int month = 0, week = 0, day = 0;
    int32_t time = 7200;  // local seconds after midnight
  };
  int64_t RuleInstant(const Rule& r, int year, int32_t offset_before) const;

  std::string name_;
  std::vector<int64_t> transitions_;  // ascending instants
  std::vector<int32_t> offsets_;      // offset from transitions_[i] on
  int32_t initial_offset_ = 0;        // before the first transition
  bool has_rule_ = false;             // the POSIX footer, used past the last transition
  int32_t std_offset_ = 0, dst_offset_ = 0;
  bool has_dst_ = false;
  Rule start_, end_;
  friend Result<bool> ParsePosixTz(std::string_view s, Zone& z);
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int year, int month, int day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);

}  // namespace qm::cron
