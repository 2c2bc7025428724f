// The HTTP side of TLS serving: ACME http-01 answers and the redirect to HTTPS, through a
// real server so the closing of the connection shows.
#include "http/https_redirect.h"

#include <gtest/gtest.h>

#include "http/test_support.h"

namespace qm::http {
namespace {

using test::RawClient;
using test::TestServer;

// For "logs.example.com:8080" the single colon is at index 16, and the first 16 characters remain.
// A bracketed address is cut after "]", so the colons inside it are not taken for a port
// separator.
TEST(HttpsRedirectTest, HostWithoutPort) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"logs.example.com:8080", "logs.example.com"},
           {"logs.example.com", "logs.example.com"},
           {"[::1]:80", "[::1]"},
           {"[::1]", "[::1]"},
           {"127.0.0.1:80", "127.0.0.1"},
           {"", ""}}) {
    EXPECT_EQ(HostWithoutPort(in), out) << in;
  }
}

TEST(HttpsRedirectTest, RedirectsEverythingButChallengesAndCloses) {
  // Matches the host without a port. The challenge case sends "Host: logs.example.com:80" and
  // still expects the answer, which shows the port is removed before the lookup.
  TestServer server(HttpsRedirectHandler([](std::string_view host, std::string_view path)
                                             -> std::optional<std::string> {
    if (host == "logs.example.com" && path == "/.well-known/acme-challenge/tok") {
      return std::string("tok.thumb");
    }
    return std::nullopt;
  }));
  struct Case {
    std::string request;
    int status;
    std::string location, body;
  };
  // The first case checks that "%2F" and "+" are passed on undecoded. The absolute-form target is
  // rebuilt from path "/abs" and query "x=1". Location is empty where the handler sets none.
  for (const Case& c : std::vector<Case>{
           {"GET /search?q=a+b&x=%2F HTTP/1.1\r\nHost: logs.example.com:8080\r\n\r\n", 301,
            "https://logs.example.com/search?q=a+b&x=%2F", ""},
           {"POST /api/v1/log HTTP/1.1\r\nHost: logs.example.com\r\nContent-Length: 2\r\n\r\nhi",
            301, "https://logs.example.com/api/v1/log", ""},
           {"GET http://logs.example.com/abs?x=1 HTTP/1.1\r\nHost: logs.example.com\r\n\r\n", 301,
            "https://logs.example.com/abs?x=1", ""},
           {"GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: logs.example.com:80\r\n\r\n",
            200, "", "tok.thumb"},
           {"GET /.well-known/acme-challenge/other HTTP/1.1\r\nHost: logs.example.com\r\n\r\n",
            404, "", "Not Found\n"},
       }) {
    // A new connection for each case, because a redirect ends the one it was sent on.
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    auto r = client.Read();
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->Header("Location"), c.location) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    // Only the redirect branch sets "Connection: close"; challenge answers, 200 or 404, are not
    // checked for it.
    if (c.status == 301) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.request;
      EXPECT_TRUE(client.WaitClosed()) << "the connection is closed after a redirect";
    }
  }
}

}  // namespace
}  // namespace qm::http
