/*
 * Spells a duration by dividing it by each unit from years down to microseconds and passing the
 * remainder on to the next.
 */
#include "humanstr/duration_words.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace qm::humanstr {
namespace {

struct WordUnit {
  uint64_t micros;  // length of the unit in microseconds
  std::string_view singular;
  std::string_view plural;
};

constexpr uint64_t kMicrosPerSecond = 1'000'000;
// Must stay ordered from largest to smallest, because each unit only sees what the larger ones
// left over.
constexpr std::array<WordUnit, 8> kWordUnits = {{
    {365 * 24 * 3600 * kMicrosPerSecond, "year", "years"},
    {7 * 24 * 3600 * kMicrosPerSecond, "week", "weeks"},
    {24 * 3600 * kMicrosPerSecond, "day", "days"},
    {3600 * kMicrosPerSecond, "hour", "hours"},
    {60 * kMicrosPerSecond, "minute", "minutes"},
    {kMicrosPerSecond, "second", "seconds"},
    {1000, "millisecond", "milliseconds"},
    {1, "microsecond", "microseconds"},
}};

}  // namespace

std::string DurationLimitFirstN(timeutil::Duration d, int n) {
  if (d == 0) return "0 seconds";

  std::string out;
  if (d < 0) out = "-";
  // The magnitude in unsigned arithmetic, so the most negative Duration is spelled too.
  const uint64_t magnitude = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  // Integer division drops the nanoseconds: 1,500,999 leaves 1500, spelled "1 millisecond 500
  // microseconds".
  uint64_t rest = magnitude / static_cast<uint64_t>(timeutil::kMicrosecond);

  int parts = 0;
  for (const WordUnit& u : kWordUnits) {
    const uint64_t count = rest / u.micros;
    rest -= count * u.micros;
    if (count == 0) continue;
    // Tested after zero counts are skipped, so these do not use up the limit. The rest is cut, not
    // rounded: 400 days with n = 1 gives "1 year".
    if (n > 0 && parts == n) break;
    if (parts > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{} {}", count, count == 1 ? u.singular : u.plural);
    ++parts;
  }
  return out;
}

}  // namespace qm::humanstr
