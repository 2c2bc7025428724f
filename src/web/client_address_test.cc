/*
 * Checks the proxy list and the choice of client with tables of cases. The first test covers which
 * addresses a parsed list contains and which lists it refuses; the second runs whole header sets
 * through ResolveClient against one fixed list. Both loops print the failing case's address or
 * name, so a new case needs only a new row.
 */
#include "web/client_address.h"

#include <gtest/gtest.h>

namespace qm::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(TrustedProxies, ParsesAddressesAndBlocksOfBothFamilies) {
  // Uneven blanks, both families, a mapped address and a prefix that ends inside a byte (/10) are
  // all in one list on purpose.
  auto p = TrustedProxies::Parse(" 10.0.0.2, 192.168.0.0/16 ,fd00::/8,::ffff:172.16.0.9, 100.64.0.0/10");
  ASSERT_TRUE(p) << p.error().message;
  struct Case {
    const char* ip;
    bool trusted;
  } cases[] = {
      {"10.0.0.2", true},        {"10.0.0.3", false},     {"192.168.255.1", true},
      {"192.169.0.1", false},    {"fd12::1", true},       {"fe80::1", false},
      {"172.16.0.9", true},      {"::ffff:10.0.0.2", true}, {"100.127.255.255", true},
      {"100.128.0.0", false},    {"not-an-ip", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Contains(c.ip), c.trusted) << c.ip;

  auto empty = TrustedProxies::Parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(empty->Contains("127.0.0.1"));

  // In order: prefixes one bit too long for each family, an empty length, a length that is no
  // number, a host name, five parts and a wildcard. A single bad entry fails the whole list.
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "example.com",
                          "10.0.0.1.5", "*"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
  }
}

TEST(ResolveClient, BelievesForwardingHeadersOnlyFromTrustedPeers) {
  // The /48 holds 2001:db8:1::17 but not 2001:db8:2::5, so the first is skipped as a proxy hop in
  // the Forwarded case and the second counts as a client.
  auto proxies = TrustedProxies::Parse("10.0.0.0/8, 2001:db8:1::/48");
  ASSERT_TRUE(proxies);
  struct Case {
    const char* name;
    const char* peer;
    Headers headers;
    const char* client;
    bool trusted;
  } cases[] = {
      {"untrusted peer: headers ignored", "203.0.113.7",
       {{"X-Forwarded-For", "198.51.100.1"}, {"Fly-Client-IP", "198.51.100.2"}}, "203.0.113.7",
       false},
      {"trusted peer without headers is the client", "10.1.1.1", {}, "10.1.1.1", true},
      {"right-most untrusted hop wins over a forged left part", "10.1.1.1",
       {{"X-Forwarded-For", "1.1.1.1, 198.51.100.9"}}, "198.51.100.9", true},
      {"trusted hops are skipped", "10.1.1.1",
       {{"X-Forwarded-For", "198.51.100.9, 10.2.2.2"}}, "198.51.100.9", true},
      {"headers are joined in order", "10.1.1.1",
       {{"X-Forwarded-For", "198.51.100.9"}, {"x-forwarded-for", "10.2.2.2"}}, "198.51.100.9",
       true},
      {"all hops trusted: the left-most", "10.1.1.1", {{"X-Forwarded-For", "10.3.3.3, 10.2.2.2"}},
       "10.3.3.3", true},
      {"unreadable hop stops the walk", "10.1.1.1",
       {{"X-Forwarded-For", "198.51.100.9, garbage, 10.2.2.2"}}, "10.2.2.2", true},
      {"unreadable last hop: the peer", "10.1.1.1", {{"X-Forwarded-For", "unknown"}}, "10.1.1.1",
       true},
      {"ports and IPv6 brackets", "10.1.1.1",
       {{"X-Forwarded-For", "[2001:db8:2::5]:443, 10.2.2.2:8080"}}, "2001:db8:2::5", true},
      {"Forwarded when no X-Forwarded-For", "10.1.1.1",
       {{"Forwarded", "for=192.0.2.60;proto=http;by=10.9.9.9, for=\"[2001:db8:1::17]:4711\""}},
       "192.0.2.60", true},
      {"X-Forwarded-For is preferred to Forwarded", "10.1.1.1",
       {{"Forwarded", "for=192.0.2.60"}, {"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4",
       true},
      {"Fly-Client-IP from a trusted peer", "10.1.1.1", {{"Fly-Client-IP", "198.51.100.3"}},
       "198.51.100.3", true},
      {"a forwarding chain wins over Fly-Client-IP", "10.1.1.1",
       {{"Fly-Client-IP", "198.51.100.3"}, {"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4",
       true},
      {"unreadable Fly-Client-IP is ignored", "10.1.1.1", {{"Fly-Client-IP", "x"}}, "10.1.1.1",
       true},
      {"IPv6 trusted peer, mapped IPv4 hop", "2001:db8:1::1",
       {{"X-Forwarded-For", "::ffff:198.51.100.8"}}, "198.51.100.8", true},
  };
  for (const auto& c : cases) {
    auto got = ResolveClient(*proxies, c.peer, c.headers);
    EXPECT_EQ(got.ip, c.client) << c.name;
    // Trust describes the peer alone, so it stays true even when no header could be read and the
    // peer itself is the client.
    EXPECT_EQ(got.peer_trusted, c.trusted) << c.name;
  }
}

}  // namespace
}  // namespace qm::web
