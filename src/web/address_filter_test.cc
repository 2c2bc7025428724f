/*
 * Exercises the filter through Refuse, with hand-made requests, and through its query methods.
 * Blocking takes two requests in these tests: one to a trap URL, then another whose refusal is
 * checked. Where time matters, the clock is a local variable that the test moves, so a day passes
 * without waiting.
 */
#include "web/address_filter.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

// The filter goes by remote_ip and target; remote_addr only makes the request look complete.
http::Request From(const std::string& ip, const std::string& target) {
  http::Request r;
  r.remote_ip = ip;
  r.remote_addr = ip + ":4242";
  r.target = target;
  return r;
}

TEST(AddressFilter, ATrapURLBlocksEveryLaterRequestFromThatAddress) {
  AddressFilter f;
  http::Response res;
  EXPECT_FALSE(f.Refuse(From("203.0.113.9", "/wp-admin"), res)) << "the trap request goes on";
  http::Response later;
  EXPECT_TRUE(f.Refuse(From("203.0.113.9", "/static/style.css"), later));
  EXPECT_EQ(later.status, 401);
  EXPECT_EQ(later.body, "Unauthorized\n");
  http::Response other;
  EXPECT_FALSE(f.Refuse(From("203.0.113.10", "/"), other)) << "other addresses are untouched";
}

TEST(AddressFilter, LoopbackAndNonAddressesAreNeverBlocked) {
  AddressFilter f;
  // Covers the whole 127 block, IPv6 loopback, text that does not parse and a missing address;
  // each hits a trap first, so a block would show in the second request.
  for (const char* ip : {"127.0.0.1", "127.8.9.10", "::1", "not-an-ip", ""}) {
    http::Response r1, r2;
    f.Refuse(From(ip, "/wp-admin"), r1);
    EXPECT_FALSE(f.Refuse(From(ip, "/"), r2)) << ip;
    EXPECT_FALSE(f.IsBlocked(ip)) << ip;
  }
}

TEST(AddressFilter, BlocksEndAfterTheirTimeAndTheOldestGoFirstBeyondTheCap) {
  AddressFilter::Clock::time_point now{};
  // The lambda captures `now` by reference, so changing the variable moves the filter's clock.
  AddressFilter f(
      {.block_for = std::chrono::hours(24), .max_blocked = 3, .now = [&] { return now; }});
  http::Response res;
  f.Refuse(From("203.0.113.1", "/wp-admin"), res);
  now += std::chrono::hours(23);
  EXPECT_TRUE(f.IsBlocked("203.0.113.1"));
  now += std::chrono::hours(1);
  EXPECT_FALSE(f.IsBlocked("203.0.113.1")) << "a block ends after 24 hours";
  http::Response after;
  EXPECT_FALSE(f.Refuse(From("203.0.113.1", "/"), after));

  // Blocked again later: a new 24 hours from then.
  f.Refuse(From("203.0.113.1", "/admin.php"), res);
  // Address 1 was blocked again at 24h, and 2 to 4 follow a minute apart. The fourth makes four
  // blocks against a cap of three, so address 1 goes although its time has not ended.
  for (int i = 2; i <= 4; ++i) {
    now += std::chrono::minutes(1);
    f.Refuse(From("203.0.113." + std::to_string(i), "/wp-admin"), res);
  }
  EXPECT_EQ(f.BlockedCount(), 3u);
  EXPECT_FALSE(f.IsBlocked("203.0.113.1")) << "the oldest block is dropped beyond the cap";
  for (int i = 2; i <= 4; ++i) EXPECT_TRUE(f.IsBlocked("203.0.113." + std::to_string(i)));
}

TEST(AddressFilter, TrapListComparesPathAndQueryExactly) {
  EXPECT_TRUE(IsTrapURL("/admin.php"));
  EXPECT_FALSE(IsTrapURL("/admin.php?x=1"));
  EXPECT_TRUE(IsTrapURL("/admin/index.php?lang=en"));
  EXPECT_FALSE(IsTrapURL("/admin/index.php"));
  // Even a trailing slash makes it another URL.
  EXPECT_FALSE(IsTrapURL("/wp-admin/"));
  EXPECT_TRUE(IsTrapURL("/admin/.git/config"));
}

}  // namespace
}  // namespace qm::web
