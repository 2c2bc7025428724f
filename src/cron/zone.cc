/*
 * Turns a time zone name into UTC offsets and converts wall-clock seconds back to UTC. Loading
 * checks the name, looks in a process-wide cache guarded by a mutex, and on a miss parses a TZif
 * file into parallel transition and offset tables plus a rule from the file's footer. Lookups use
 * the tables before the last transition and the rule, if there is one, from then on. The reverse
 * conversion probes the forward lookup, and the civil-date helpers supply the day arithmetic for
 * dated rules.
 */
#include "cron/zone.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace qm::cron {

// Years are counted from March, so a leap day comes last and one formula fits all month lengths;
// January and February belong to the year before. For 1970-01-01: y 1969, era 4, yoe 369, doy 306,
// doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int year, int month, int day) {
  // Howard Hinnant's algorithm.
  const int64_t y = year - (month <= 2);
  // Integer division truncates toward zero; the shift by 399 makes it a floor, which keeps yoe
  // within 0-399 for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removing the era's leap days leaves years of 365 days. For 1970-01-01, doe is 135080 and
  // (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The name is appended to a directory path, so a dot, a leading or trailing slash and an empty
// component are all refused; "../x" cannot climb out of the directory.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  // Runs one step past the end so that the last component is checked by the same branch as the
  // others.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == start || name[start] == '.') return false;  // empty or dot-leading component
      start = i + 1;
      continue;
    }
    const char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '+' && c != '-') return false;
  }
  return true;
}

// Big-endian cursor over a buffer that must outlive it. Int and Skip do no bounds check: call Has
// for the whole stretch first, since Has itself relies on pos_ not exceeding the size.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool Has(size_t n) const { return d_.size() - pos_ >= n; }
  int64_t Int(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d_[pos_++]);
    // Four-byte values are signed: 0xFFFFB9B0 reads as -18000, five hours west. Single bytes stay
    // 0-255.
    if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }
  void Skip(size_t n) { pos_ += n; }
  size_t pos() const { return pos_; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// "[+-]hh[:mm[:ss]]" into seconds; false when malformed.
bool ParseHms(std::string_view& s, int32_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != ':') break;
      s.remove_prefix(1);
    }
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    int v = 0;
    // Stops after at most four digits, so the sum below cannot overflow; leftover digits stay in
    // s.
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) && v < 1000) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
    parts[i] = v;
  }
  // The sign covers every part: "-3:30" gives -12600.
  out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

// Skips the abbreviation without keeping it. The bracketed form, as in "<+03>-3", may hold digits
// and signs; the bare form needs at least three letters.
bool ParseAbbrev(std::string_view& s) {
  if (!s.empty() && s[0] == '<') {
    size_t e = s.find('>');
    if (e == std::string_view::npos) return false;
    s.remove_prefix(e + 1);
    return true;
  }
  size_t n = 0;
  while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
  if (n < 3) return false;
  s.remove_prefix(n);
  return true;
}

// Gives 0 when there is no digit, which the range checks on month, week and J days refuse.
int ParseNum(std::string_view& s) {
  int v = 0;
  while (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) && v < 10000) {
    v = v * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  return v;
}

}  // namespace

// The footer rule. Returns false (not an error) for a form this reader does not know: the
// last transition's offset then stays in force.
Result<bool> ParsePosixTz(std::string_view s, Zone& z) {
  int32_t off = 0;
  if (!ParseAbbrev(s) || !ParseHms(s, off)) return false;
  z.std_offset_ = -off;  // POSIX counts west of Greenwich as positive
  z.has_rule_ = true;
  if (s.empty()) return true;
  if (!ParseAbbrev(s)) return false;
  // Daylight time defaults to one hour ahead: "EST5EDT" gives -18000 and -14400.
  z.dst_offset_ = z.std_offset_ + 3600;
  if (!s.empty() && s[0] != ',') {
    if (!ParseHms(s, off)) return false;
    z.dst_offset_ = -off;
  }
  // Consumes one ",date[/time]" part. "M3.2.0" is the second Sunday of March, and week 5 means the
  // last such weekday of the month.
  auto rule = [&](Zone::Rule& r) {
    if (s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == 'M') {
      s.remove_prefix(1);
      r.kind = 'M';
      r.month = ParseNum(s);
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      r.week = ParseNum(s);
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
      r.day = ParseNum(s);
      if (r.month < 1 || r.month > 12 || r.week < 1 || r.week > 5 || r.day > 6) return false;
    } else if (!s.empty() && s[0] == 'J') {
      s.remove_prefix(1);
      r.kind = 'J';
      r.day = ParseNum(s);
      if (r.day < 1 || r.day > 365) return false;
    } else {
      r.kind = 'N';
      r.day = ParseNum(s);
      if (r.day > 365) return false;
    }
    if (!s.empty() && s[0] == '/') {
      s.remove_prefix(1);
      if (!ParseHms(s, r.time)) return false;
    }
    return true;
  };
  if (!rule(z.start_) || !rule(z.end_)) {
    // Withdraws the rule enabled above, so OffsetAt uses the last transition's offset.
    z.has_rule_ = false;
    return false;
  }
  z.has_dst_ = true;
  return true;
}

Zone Zone::Utc() {
  Zone z;
  z.name_ = "UTC";
  return z;
}

Result<Zone> Zone::Load(std::string_view name, const std::string& dir) {
  if (!ValidName(name)) return Failf("unknown time zone \"{}\"", name);
  // Lateness is judged every minute for every declared job: each zone file is read once per
  // process (the names that load are the zone files, a few hundred at most).
  static std::mutex cache_mu;
  static std::map<std::string, Zone, std::less<>> cache;
  const std::string key = dir + "/" + std::string(name);
  {
    std::lock_guard lock(cache_mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // The file is read without the lock, so two threads may load the same zone; emplace keeps the
  // first entry. Failures are not cached and are tried again on the next call.
  auto loaded = LoadFile(name, dir);
  if (loaded) {
    std::lock_guard lock(cache_mu);
    cache.emplace(key, *loaded);
  }
  return loaded;
}

Result<Zone> Zone::LoadFile(std::string_view name, const std::string& dir) {
  std::ifstream f(dir + "/" + std::string(name), std::ios::binary);
  if (!f) return Failf("unknown time zone \"{}\"", name);
  std::string data;
  // Real zone files are a few KiB; anything far larger is not one.
  data.resize(256 * 1024);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end of the file early is the normal case; gcount gives the real length.
  data.resize(static_cast<size_t>(f.gcount()));
  Reader r(data);
  auto bad = [&] { return Failf("unknown time zone \"{}\" (not a zone file)", name); };
  // 44 bytes are the magic, version and reserved bytes (20) plus six 4-byte counts. Capping the
  // counts bounds the allocations and size sums below.
  auto header = [&](int64_t counts[6]) {
    if (!r.Has(44) || data.compare(r.pos(), 4, "TZif") != 0) return false;
    r.Skip(20);
    for (int i = 0; i < 6; ++i) counts[i] = r.Int(4);
    return std::all_of(counts, counts + 6, [](int64_t c) { return c >= 0 && c < 100000; });
  };
  int64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(c)) return bad();
  const char version = data[4];
  int time_size = 4;
  if (version >= '2') {
    // Skip the 32-bit block; the 64-bit one follows with its own header.
    const int64_t v1 = c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
    if (!r.Has(static_cast<size_t>(v1))) return bad();
    r.Skip(static_cast<size_t>(v1));
    if (!header(c)) return bad();
    time_size = 8;
  }
  const int64_t need = c[3] * (time_size + 1) + c[4] * 6 + c[5] + c[2] * (time_size + 4) + c[1] + c[0];
  // This one check covers every table read below, and type_off[0] needs at least one type.
  if (c[4] == 0 || !r.Has(static_cast<size_t>(need))) return bad();
  Zone z;
  z.name_ = std::string(name);
  std::vector<int64_t> times(static_cast<size_t>(c[3]));
  for (auto& t : times) t = r.Int(time_size);
  std::vector<int> idx(static_cast<size_t>(c[3]));
  for (auto& i : idx) i = static_cast<int>(r.Int(1));
  std::vector<int32_t> type_off(static_cast<size_t>(c[4]));
  std::vector<bool> type_dst(static_cast<size_t>(c[4]));
  for (size_t i = 0; i < type_off.size(); ++i) {
    type_off[i] = static_cast<int32_t>(r.Int(4));
    type_dst[i] = r.Int(1) != 0;
    r.Skip(1);
  }
  r.Skip(static_cast<size_t>(c[5] + c[2] * (time_size + 4) + c[1] + c[0]));
  for (size_t i = 0; i < times.size(); ++i) {
    if (idx[i] >= static_cast<int>(type_off.size())) return bad();
    z.transitions_.push_back(times[i]);
    z.offsets_.push_back(type_off[static_cast<size_t>(idx[i])]);
  }
  // Before the first transition: the first standard-time type (RFC 8536 3.2).
  z.initial_offset_ = type_off[0];
  for (size_t i = 0; i < type_off.size(); ++i) {
    if (!type_dst[i]) {
      z.initial_offset_ = type_off[i];
      break;
    }
  }
  // The footer is a rule string between two newlines, present only from version 2 on.
  if (time_size == 8 && r.Has(1) && data[r.pos()] == '\n') {
    std::string_view rest(data);
    rest.remove_prefix(r.pos() + 1);
    size_t end = rest.find('\n');
    if (end != std::string_view::npos) (void)ParsePosixTz(rest.substr(0, end), z);
  }
  return z;
}

// Rule times are wall-clock, so the caller passes the offset in force just before the change.
int64_t Zone::RuleInstant(const Rule& r, int year, int32_t offset_before) const {
  int64_t day = 0;
  if (r.kind == 'M') {
    const int64_t first = DaysFromCivil(year, r.month, 1);
    const int wd_first = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    // For M3.2.0 in 2024, March 1 is a Friday (5): 1 + 2 + 7 = March 10. Week 5 may overshoot the
    // month, and the loop steps back.
    int dom = 1 + (r.day - wd_first + 7) % 7 + 7 * (r.week - 1);
    while (dom > DaysIn(year, r.month)) dom -= 7;
    day = first + dom - 1;
  } else if (r.kind == 'J') {
    // J days never count February 29, so J60 is March 1 in every year; the plain form below is
    // zero-based and counts it.
    day = DaysFromCivil(year, 1, 1) + r.day - 1 + (IsLeap(year) && r.day >= 60 ? 1 : 0);
  } else {
    day = DaysFromCivil(year, 1, 1) + r.day;
  }
  return day * 86400 + r.time - offset_before;
}

int32_t Zone::OffsetAt(int64_t utc) const {
  if (!transitions_.empty() && utc < transitions_.back()) {
    if (utc < transitions_.front()) return initial_offset_;
    // Finds the first transition after utc, so the one before it is in force; the check above
    // guarantees that it exists.
    auto it = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
    return offsets_[static_cast<size_t>(it - transitions_.begin()) - 1];
  }
  if (!has_rule_) return offsets_.empty() ? initial_offset_ : offsets_.back();
  if (!has_dst_) return std_offset_;
  int year, month, day;
  // Floors the day for negative times: -1 second belongs to day -1, not day 0.
  CivilFromDays((utc + std_offset_) / 86400 - ((utc + std_offset_) % 86400 < 0), year, month, day);
  const int64_t start = RuleInstant(start_, year, std_offset_);
  const int64_t end = RuleInstant(end_, year, dst_offset_);
  // Where daylight time spans the new year, start comes after end, so the test is for being
  // outside the standard-time stretch.
  const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? dst_offset_ : std_offset_;
}

int64_t Zone::FromLocal(int64_t local, bool* found) const {
  // Any offset in force within a day of the instant is a candidate; the earliest instant
  // that reads back as `local` wins (the first of a repeated hour).
  int32_t cand[3] = {OffsetAt(local - 86400), OffsetAt(local), OffsetAt(local + 86400)};
  bool any = false;
  int64_t best = 0;
  for (int32_t off : cand) {
    const int64_t t = local - off;
    // Drops an offset not in force at the instant it yields. With New York's rules, 02:30 on
    // 2024-03-10 matches neither offset, so found is false and the returned 0 means nothing; 01:30
    // on 2024-11-03 matches both, and 05:30 UTC beats 06:30.
    if (OffsetAt(t) != off) continue;
    if (!any || t < best) best = t;
    any = true;
  }
  *found = any;
  return best;
}

}  // namespace qm::cron
