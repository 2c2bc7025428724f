/*
 * Checks relative-time phrases against a fixed reference moment, so results do not depend on the
 * clock. Past distances probe the limits of the phrase table; the other tests cover the future
 * label, fractions of a second, extreme inputs and text that is not a number.
 */
#include "tmplfuncs/relative_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::tmplfuncs {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kNow = 1728651909;
// Built from the same number as kNow, so tests that pass Unix seconds and tests that pass time
// points measure from one moment.
const TimePoint now{seconds(kNow)};
constexpr int64_t kMin = 60, kHour = 3600, kDay = 86400;

// Most rows pair the last second below a limit with the limit itself. "2 years" spans two table
// rows: a fixed phrase from 540 days, then from 720 days a division by 360 that still truncates to
// 2 until day 1080.
TEST(RelativeTimeTest, PastPhrasesAtEveryBoundary) {
  struct Case {
    int64_t ago;  // seconds before now
    const char* want;
  } cases[] = {
      {0, "now"},
      {1, "1 second ago"},
      {2, "2 seconds ago"},
      {30, "30 seconds ago"},
      {59, "59 seconds ago"},
      {60, "1 minute ago"},
      {90, "1 minute ago"},
      {2 * kMin - 1, "1 minute ago"},
      {2 * kMin, "2 minutes ago"},
      {kHour - 1, "59 minutes ago"},
      {kHour, "1 hour ago"},
      {2 * kHour - 1, "1 hour ago"},
      {2 * kHour, "2 hours ago"},
      {kDay - 1, "23 hours ago"},
      {kDay, "1 day ago"},
      {2 * kDay - 1, "1 day ago"},
      {2 * kDay, "2 days ago"},
      {7 * kDay - 1, "6 days ago"},
      {7 * kDay, "1 week ago"},
      {14 * kDay - 1, "1 week ago"},
      {14 * kDay, "2 weeks ago"},
      {30 * kDay - 1, "4 weeks ago"},
      {30 * kDay, "1 month ago"},
      {60 * kDay - 1, "1 month ago"},
      {60 * kDay, "2 months ago"},
      {360 * kDay - 1, "11 months ago"},
      {360 * kDay, "1 year ago"},
      {540 * kDay - 1, "1 year ago"},
      {540 * kDay, "2 years ago"},
      {720 * kDay - 1, "2 years ago"},
      {720 * kDay, "2 years ago"},
      {1080 * kDay - 1, "2 years ago"},
      {1080 * kDay, "3 years ago"},
      {13320 * kDay - 1, "36 years ago"},
      {13320 * kDay, "a long while ago"},
  };
  // The same distance goes in once as Unix seconds and once as a time point, and both routes must
  // give the same phrase.
  for (const Case& c : cases) {
    EXPECT_EQ(unixIntAgo(kNow - c.ago, now), c.want) << c.ago << " s ago";
    EXPECT_EQ(timeAgo(now - seconds(c.ago), now), c.want) << c.ago << " s ago";
  }
}

// Future distances use the same limits as past ones, with only the label changed: 45 days is under
// 60, so it reads "1 month".
TEST(RelativeTimeTest, FuturePhrasesSayFromNow) {
  struct Case {
    int64_t ahead;
    const char* want;
  } cases[] = {
      {1, "1 second from now"},
      {30, "30 seconds from now"},
      {90, "1 minute from now"},
      {5 * kHour, "5 hours from now"},
      {45 * kDay, "1 month from now"},
      {400 * kDay, "1 year from now"},
      {13320 * kDay, "a long while from now"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unixIntAgo(kNow + c.ahead, now), c.want) << c.ahead << " s ahead";
  }
}

TEST(RelativeTimeTest, SubSecondDistancesTruncate) {
  // The reference moment now has a fractional second, which the whole Unix seconds below cannot
  // match exactly.
  TimePoint precise = now + milliseconds(250);
  EXPECT_EQ(timeAgo(precise - milliseconds(999), precise), "now");
  EXPECT_EQ(timeAgo(precise + milliseconds(999), precise), "now");
  EXPECT_EQ(timeAgo(precise - milliseconds(1999), precise), "1 second ago");
  EXPECT_EQ(timeAgo(precise - milliseconds(59999), precise), "59 seconds ago");
  // Unix seconds are whole: 1728651909 seen from ...909.250 is a quarter second ago.
  EXPECT_EQ(unixIntAgo(kNow, precise), "now");
  // The distance is 1.25 seconds, truncated to one.
  EXPECT_EQ(unixIntAgo(kNow - 1, precise), "1 second ago");
}

TEST(RelativeTimeTest, ExtremeSecondsDoNotOverflow) {
  // These seconds times a billion do not fit in 64 bits, so the two lines would fail if the
  // distance were computed in int64_t.
  EXPECT_EQ(unixIntAgo(std::numeric_limits<int64_t>::min(), now), "a long while ago");
  EXPECT_EQ(unixIntAgo(std::numeric_limits<int64_t>::max(), now), "a long while from now");
  EXPECT_EQ(unixIntAgo(0, TimePoint{}), "now");
}

TEST(UnixAgoTest, ParsesIntegersAndPassesOtherTextThrough) {
  EXPECT_EQ(unixAgo(std::to_string(kNow - 90), now), "1 minute ago");
  EXPECT_EQ(unixAgo(std::to_string(kNow + 30), now), "30 seconds from now");
  EXPECT_EQ(unixAgo(std::to_string(kNow), now), "now");
  EXPECT_EQ(unixAgo("+" + std::to_string(kNow - 2 * kDay), now), "2 days ago");
  // Blanks at either end, a fraction, a hex prefix and a number beyond int64 each make parsing
  // fail, and the text must come back unchanged.
  for (const char* text :
       {"", "never", "12.5", " 1728651909", "1728651909 ", "0x10", "99999999999999999999"}) {
    EXPECT_EQ(unixAgo(text, now), text);
  }
}

}  // namespace
}  // namespace qm::tmplfuncs
