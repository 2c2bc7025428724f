/*
 * Checks the credential cache's exact matching, expiry, eviction order and use from several
 * threads. The fixture hands each cache a clock that reads a member variable, so a test moves time
 * by adding to it and lifetimes of minutes pass without waiting. The threaded test does without
 * the fixture and runs on the real clock.
 */
#include "auth/credential_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qm::auth {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The fields are views of string literals, which live as long as the program, so copies can have
// single fields replaced safely.
const Credentials kAdmin{.user = "admin@example.com",
                         .password = "right",
                         .salt = "abcdefghIJKL",
                         .hash = "hUQqpPM1Vv6J6+ea6bm22YjZy9kzCkfdKQtcfdUwmz0="};

class CredentialCacheTest : public testing::Test {
 protected:
  CredentialCacheOptions Options(size_t max_entries = 256) {
    CredentialCacheOptions options;  // default TTL
    options.max_entries = max_entries;
    // Captures the fixture and not the time, so a later change to now_ is seen by a cache already
    // built.
    options.now = [this] { return now_; };
    return options;
  }
  std::chrono::steady_clock::time_point now_{seconds(1000)};
};

TEST_F(CredentialCacheTest, MatchesOnlyTheExactCredentials) {
  CredentialCache cache(Options());
  EXPECT_FALSE(cache.Contains(kAdmin));
  cache.Remember(kAdmin);
  EXPECT_TRUE(cache.Contains(kAdmin));

  Credentials wrong_user = kAdmin, wrong_password = kAdmin, new_salt = kAdmin, new_hash = kAdmin;
  wrong_user.user = "other@example.com";
  wrong_password.password = "wrong";
  new_salt.salt = "abcdefghIJKM";
  new_hash.hash = "AUQqpPM1Vv6J6+ea6bm22YjZy9kzCkfdKQtcfdUwmz0=";
  for (const Credentials& c : {wrong_user, wrong_password, new_salt, new_hash}) {
    EXPECT_FALSE(cache.Contains(c)) << c.user << " " << c.password << " " << c.salt;
  }

  // Moving a character from one field to the next is a different login.
  cache.Remember({.user = "ab", .password = "c", .salt = "s", .hash = "h"});
  // Both logins join to the same text, "abcsh"; only the length put before each field (2, 1
  // against 1, 2) keeps their digests apart.
  EXPECT_FALSE(cache.Contains({.user = "a", .password = "bc", .salt = "s", .hash = "h"}));
}

TEST_F(CredentialCacheTest, EntriesExpireFiveMinutesAfterTheyWereRemembered) {
  CredentialCache cache(Options());
  cache.Remember(kAdmin);
  // Remembered at 1000 s, the entry expires at 1300 s. One nanosecond earlier it still matches; at
  // 1300 s exactly it does not, and that failed lookup also erases it, hence the size of 0.
  now_ += minutes(5) - nanoseconds(1);
  EXPECT_TRUE(cache.Contains(kAdmin));
  now_ += nanoseconds(1);
  EXPECT_FALSE(cache.Contains(kAdmin));
  EXPECT_EQ(cache.size(), 0u);

  // Hits do not extend the lifetime; remembering again does.
  cache.Remember(kAdmin);
  // Remembered at 1300 s and hit at 1540 s. Remembering again there moves the expiry from 1600 s
  // to 1840 s, so 1780 s still matches and 1840 s does not.
  now_ += minutes(4);
  EXPECT_TRUE(cache.Contains(kAdmin));
  cache.Remember(kAdmin);
  now_ += minutes(4);
  EXPECT_TRUE(cache.Contains(kAdmin));
  now_ += minutes(1);
  EXPECT_FALSE(cache.Contains(kAdmin));
}

TEST_F(CredentialCacheTest, HonoursAConfiguredTtl) {
  CredentialCacheOptions options = Options();
  options.ttl = seconds(30);
  CredentialCache cache(options);
  cache.Remember(kAdmin);
  now_ += seconds(29);
  EXPECT_TRUE(cache.Contains(kAdmin));
  now_ += seconds(1);
  EXPECT_FALSE(cache.Contains(kAdmin));
}

TEST_F(CredentialCacheTest, StaysWithinItsSizeDroppingExpiredThenOldest) {
  CredentialCache cache(Options(3));
  // The credentials only view these strings, so the array must outlive every use of login.
  const std::string users[] = {"a", "b", "c", "d", "e", "f"};
  auto login = [&](int i) {
    return Credentials{.user = users[i], .password = "p", .salt = "s", .hash = "h"};
  };
  cache.Remember(login(0));
  cache.Remember(login(1));
  now_ += minutes(6);  // a and b expire
  // With two entries of three the cache is not full, so nothing is swept and the expired a and b
  // still count.
  cache.Remember(login(2));
  EXPECT_EQ(cache.size(), 3u);
  now_ += seconds(1);
  cache.Remember(login(3));  // full: both expired entries go
  EXPECT_EQ(cache.size(), 2u);

  now_ += seconds(1);
  cache.Remember(login(4));
  now_ += seconds(1);
  // The cache holds c, d and e, which expire at 1660, 1661 and 1662 s; c has the earliest expiry.
  cache.Remember(login(5));  // full, nothing expired: the oldest (c) goes
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.Contains(login(2)));
  for (int i : {3, 4, 5}) EXPECT_TRUE(cache.Contains(login(i))) << users[i];

  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.Contains(login(5)));
}

TEST(CredentialCacheThreadsTest, ConcurrentUseKeepsEveryThreadsEntries) {
  CredentialCache cache;  // real clock, default TTL: nothing expires during the test
  std::vector<std::jthread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> misses(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &misses, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number makes every user distinct: 4 times 50 gives 200 entries, below the
        // default cap of 256, so none is evicted.
        const std::string user = std::to_string(t) + "/" + std::to_string(i);
        const Credentials c{.user = user, .password = "p", .salt = "s", .hash = "h"};
        cache.Remember(c);
        if (!cache.Contains(c)) ++misses[t];
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are read only after all writes are done.
  threads.clear();
  EXPECT_EQ(misses, std::vector<int>(4, 0));
  EXPECT_EQ(cache.size(), 200u);
}

}  // namespace
}  // namespace qm::auth
