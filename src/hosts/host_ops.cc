/*
 * Derives display text and the overdue verdict from a Host's stored fields. Nothing here reads the
 * clock: callers pass `now`, so one page or one alert run can judge all its hosts at the same
 * instant.
 */
#include "hosts/host_ops.h"

#include "humanstr/duration_words.h"
#include "tmplfuncs/relative_time.h"
#include "tmplfuncs/text_funcs.h"

namespace qm::hosts {

bool IsMIA(const models::Host& h, TimePoint now) {
  if (h.MaxCheckin == 0) return false;
  auto silent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - h.LastSeen).count();
  // Both sides are nanosecond counts. A LastSeen later than `now` gives a negative silence, which
  // no positive limit treats as overdue.
  return silent > h.MaxCheckin;
}

std::string UptimeHuman(const models::Host& h) {
  // Seconds beyond what a Duration holds are shown as the largest one.
  constexpr int64_t kMaxSeconds = INT64_MAX / timeutil::kSecond;
  // Clamped before the multiplication, which would otherwise overflow; the bound is 9223372036
  // seconds either way.
  int64_t s = h.Uptime > kMaxSeconds ? kMaxSeconds : h.Uptime < -kMaxSeconds ? -kMaxSeconds : h.Uptime;
  return humanstr::DurationLimitFirstN(s * timeutil::kSecond, 1);
}

std::string OSMajorCategory(std::string_view os_version) {
  std::string v = tmplfuncs::toLower(os_version);
  // Matches anywhere in the text, even inside a word: "macos 14.2" is found by "mac".
  auto has = [&v](std::string_view word) { return v.find(word) != std::string::npos; };
  if (has("openbsd")) return "openbsd";
  if (has("freebsd")) return "freebsd";
  if (has("windows")) return "windows";
  if (has("apple") || has("mac") || has("darwin")) return "apple";
  if (has("raspbian")) return "raspbian";
  return "linux";
}

std::string LastSeenAgo(const models::Host& h, TimePoint now) {
  return tmplfuncs::timeAgo(h.LastSeen, now);
}

std::string FirstSeenAgo(const models::Host& h, TimePoint now) {
  return tmplfuncs::timeAgo(h.FirstSeen, now);
}

}  // namespace qm::hosts
