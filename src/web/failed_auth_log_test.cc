/*
 * Exercises the limit per address, the cutting of long fields and the bounded address table. Where
 * timing matters, the tests pass their own time points, so a minute goes by without waiting.
 */
#include "web/failed_auth_log.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

using std::chrono::seconds;

TEST(FailedAuthLogTest, OneMessagePerAddressAndMinuteWithTheRestCountedInTheNext) {
  FailedAuthLog log;
  const auto t0 = FailedAuthLog::Clock::time_point{} + std::chrono::hours(1);
  auto first = log.Admit("1.2.3.4", "1.2.3.4:5555", "admin", "/sources", t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Failed auth from 1.2.3.4:5555 for user \"admin\" to /sources ");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(log.Admit("1.2.3.4", "1.2.3.4:1", "x", "/", t0 + seconds(i)));
  // Another address has its own minute.
  EXPECT_TRUE(log.Admit("5.6.7.8", "5.6.7.8:1", "x", "/", t0 + seconds(1)));
  // The sixth refusal: five came from the loop, and this one is still a second inside the window.
  // The other address's message does not add to this count.
  EXPECT_FALSE(log.Admit("1.2.3.4", "1.2.3.4:1", "x", "/", t0 + seconds(59)));
  // Exactly 60 seconds is no longer less than the window, so the attempt is admitted and carries
  // the count of 6.
  auto next = log.Admit("1.2.3.4", "1.2.3.4:9", "x", "/", t0 + seconds(60));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next,
            "Failed auth from 1.2.3.4:9 for user \"x\" to / "
            "(6 more failed attempts from this address were not logged) ");
}

TEST(FailedAuthLogTest, UserAndTargetAreCutTo256BytesOnACharacterBoundary) {
  FailedAuthLog log;
  // The two-byte character fills bytes 256 and 257, so a cut at 256 would split it; the result
  // must stop after the 255 'u'.
  std::string user = std::string(255, 'u') + "\xC3\xA9" + std::string(100, 'v');
  std::string target = "/x?" + std::string(40000, 'q');
  auto msg = log.Admit("::1", "[::1]:1", user, target);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("\"" + std::string(255, 'u') + "\""), std::string::npos) << *msg;
  // "/x?" takes 3 of the 256 bytes, which leaves 253 'q'.
  EXPECT_NE(msg->find(" to /x?" + std::string(253, 'q') + " "), std::string::npos);
  EXPECT_LT(msg->size(), 600u);
}

TEST(FailedAuthLogTest, TheAddressTableIsBounded) {
  FailedAuthLog log;
  const auto t0 = FailedAuthLog::Clock::time_point{} + std::chrono::hours(1);
  // Each number is an address of its own, written at t0, which fills the table exactly. At one
  // second no entry has expired, so none can be removed; at 61 seconds all have.
  for (size_t i = 0; i < LogLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(log.Admit(std::to_string(i), "a", "u", "/", t0));
  }
  // Full within the minute: a new address is only counted...
  EXPECT_FALSE(log.Admit("new", "a", "u", "/", t0 + seconds(1)));
  // ...and once the old entries' minute is over they make room.
  EXPECT_TRUE(log.Admit("new", "a", "u", "/", t0 + seconds(61)));
}

}  // namespace
}  // namespace qm::web
