/*
 * Decides whether a mute holds an alert back, and turns typed wording into the time a mute ends.
 * TargetOf reduces an alert to a target string, and Holding compares it with the targets AddMute
 * stored, so both sides must use the same form. Load reads the mutes once and keeps `now`, so the
 * Holding calls that follow judge alerts by the same moment. Clock times are worked out in the
 * server's local time.
 */
#include "alerts/mute.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "core/record.h"

namespace qm::alerts {
namespace {

constexpr std::string_view kWebsitePrefix = "website-monitor-";
constexpr std::string_view kHostPrefix = "host-mia-";

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs of white space become one blank, and none is left at either end: "  1   h " gives "1 h".
std::string Squeeze(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "HH:MM" → minutes of the day.
std::optional<int> ClockTime(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || s.size() != colon + 3) return std::nullopt;
  int h = 0, m = 0;
  std::from_chars(s.data(), s.data() + colon, h);
  std::from_chars(s.data() + colon + 1, s.data() + s.size(), m);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so the digit
  // check is what refuses "1x:00" and "-5:00".
  if (!AllDigits(s.substr(0, colon)) || !AllDigits(s.substr(colon + 1)) || h > 23 || m > 59) {
    return std::nullopt;
  }
  return h * 60 + m;
}

// Local midnight of the day `days` after the day of `now`, plus `minutes`.
timefmt::TimePoint LocalAt(timefmt::TimePoint now, int days, int minutes) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // mktime brings an overflowing day into range (32 December becomes 1 January). Working on
  // calendar fields keeps the clock time right over a daylight saving change, where adding 24
  // hours would shift it; tm_isdst -1 lets mktime find out which time holds.
  tm.tm_mday += days;
  tm.tm_hour = minutes / 60;
  tm.tm_min = minutes % 60;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string LocalText(timefmt::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

// The order matters: a rule wins over the tag, and the cron case at the end takes whatever the
// known prefixes did not. "website-monitor-down-7" gives "website:7" from the part after the last
// dash. If that part is not all digits the target is "", which ValidTarget refuses, so a mute of
// everything is what can still hold the alert.
std::string TargetOf(const models::Alert& a) {
  if (a.AlertRuleID != 0) return "rule:" + std::to_string(a.AlertRuleID);
  if (a.Tag.starts_with(kWebsitePrefix)) {
    size_t dash = a.Tag.rfind('-');
    std::string id = a.Tag.substr(dash + 1);
    return AllDigits(id) ? "website:" + id : "";
  }
  if (a.Tag.starts_with(kHostPrefix)) return "host:" + a.Tag.substr(kHostPrefix.size());
  if (a.Tag.empty()) return "";
  // A cron job's late alerts carry its name; its other alerts the name after a kind prefix.
  for (std::string_view kind : {"cron-failed:", "cron-too-often:", "cron-too-fast:"}) {
    if (a.Tag.starts_with(kind)) return "cron:" + a.Tag.substr(kind.size());
  }
  return "cron:" + a.Tag;
}

// Checks the form, not whether such a rule, monitor, host or job exists. The length bound counts
// the prefix too.
bool ValidTarget(std::string_view t) {
  if (t == kMuteAll) return true;
  for (std::string_view kind : {"rule:", "website:"}) {
    if (t.starts_with(kind)) return AllDigits(t.substr(kind.size()));
  }
  for (std::string_view kind : {"host:", "cron:"}) {
    if (t.starts_with(kind)) return t.size() > kind.size() && t.size() < 300;
  }
  return false;
}

Result<timefmt::TimePoint> ParseMuteUntil(std::string_view raw, timefmt::TimePoint now) {
  std::string s = Lower(Squeeze(raw));
  auto bad = [&] {
    return Fail("mute for \"1 h\", \"30 min\", \"2 d\", or until a time: \"until 08:00\", "
                "\"until tomorrow 08:00\", \"until 2026-12-19 08:00\"");
  };
  timefmt::TimePoint until;
  if (s.starts_with("until ")) {
    std::string rest = s.substr(6);
    int days = 0;
    std::string clock = rest;
    if (rest.starts_with("tomorrow ")) {
      days = 1;
      clock = rest.substr(9);
    } else if (rest.starts_with("today ")) {
      clock = rest.substr(6);
    } else if (rest.size() == 16 && rest[10] == ' ') {
      // A date: that day's local time.
      std::tm tm{};
      if (!strptime(rest.c_str(), "%Y-%m-%d %H:%M", &tm)) return bad();
      tm.tm_isdst = -1;
      until = std::chrono::system_clock::from_time_t(std::mktime(&tm));
      if (until <= now) return Fail("that time has passed");
      return until;
    }
    auto minutes = ClockTime(clock);
    if (!minutes) return bad();
    until = LocalAt(now, days, *minutes);
    // Without a day word a passed time moves to tomorrow. "today 08:00" at 09:00 does not, since
    // rest still holds the word and differs from clock, so it fails below.
    if (until <= now && rest == clock) until = LocalAt(now, 1, *minutes);  // "until 08:00" at 09:00
  } else {
    // A number and a unit, with or without a blank between.
    size_t digits = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    if (digits == 0 || digits > 6) return bad();
    long n = std::stol(s.substr(0, digits));
    std::string unit = s.substr(digits);
    if (unit.starts_with(' ')) unit.erase(0, 1);
    long seconds;
    if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") {
      seconds = 60;
    } else if (unit == "h" || unit == "hour" || unit == "hours") {
      seconds = 3600;
    } else if (unit == "d" || unit == "day" || unit == "days") {
      seconds = 86400;
    } else if (unit == "w" || unit == "week" || unit == "weeks") {
      seconds = 7 * 86400;
    } else {
      return bad();
    }
    until = now + std::chrono::seconds(n * seconds);
  }
  if (until <= now) return Fail("that time has passed");
  return until;
}

Result<ActiveMutes> ActiveMutes::Load(sql::Db& db, timefmt::TimePoint now) {
  // Ordered by id, so that Holding picks the mute with the lowest id when several cover an alert.
  auto rows = record::Find<models::Mute>(db, "until > ?", {timefmt::FormatDbTime(now)}, "id asc");
  if (!rows) return std::unexpected(rows.error());
  ActiveMutes m;
  m.mutes_ = std::move(*rows);
  m.now_ = now;
  return m;
}

// The covered span includes the mute's start but not its end. Creation and now are tested
// separately, so a mute added after an alert was raised still holds it while it is pending. The
// pointer leads into mutes_, so it must not outlive this object.
const models::Mute* ActiveMutes::Holding(const models::Alert& a) const {
  const std::string target = TargetOf(a);
  for (const auto& m : mutes_) {
    if (m.Target != kMuteAll && m.Target != target) continue;
    auto covers = [&](timefmt::TimePoint t) { return t >= m.Model.CreatedAt && t < m.Until; };
    if (covers(a.Model.CreatedAt) || covers(now_)) return &m;
  }
  return nullptr;
}

std::string DescribeMute(const models::Mute& m) {
  std::string what = m.Target == kMuteAll ? std::string("everything") : m.Target;
  if (size_t colon = what.find(':'); colon != std::string::npos) what[colon] = ' ';
  return what + " muted until " + LocalText(m.Until);
}

// `until` is stored as given; ParseMuteUntil is where an end that has passed is refused. CreatedAt
// is set here because Holding reads it as the start of the mute.
Result<models::Mute> AddMute(sql::Db& db, std::string_view target, timefmt::TimePoint until) {
  if (!ValidTarget(target)) return Fail("nothing to mute: unknown target");
  models::Mute m;
  m.Target = std::string(target);
  m.Until = until;
  m.Model.CreatedAt = std::chrono::system_clock::now();
  if (auto st = record::Insert(db, m); !st) return std::unexpected(st.error());
  return m;
}

Status EndMute(sql::Db& db, uint64_t id) { return record::Remove<models::Mute>(db, id); }

}  // namespace qm::alerts
