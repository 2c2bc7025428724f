#include "promutil/scrape_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::promutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback server that answers every request with `answer(n)` (n counts from 0) and keeps
// the request heads it received.
class RecordingServer {
 public:
  explicit RecordingServer(std::function<std::string(int)> answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Url(const std::string& path = "/metrics") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Loop() {
    for (int n = 0; !stop_;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (poll(&cp, 1, 2000) <= 0) break;
        ssize_t got = read(c, buf, sizeof buf);
        if (got <= 0) break;
        req.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string out = answer_(n++);
      for (size_t off = 0; off < out.size();) {
        ssize_t w = write(c, out.data() + off, out.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      close(c);
    }
  }
  std::function<std::string(int)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ScrapeClientTest, SendsBasicCredentialsEvenWhenEmptyAndParsesTheBody) {
  RecordingServer server([](int) { return Ok("# TYPE up gauge\nup 1\n"); });
  auto families = FromURLWithBasicAuth("", "", server.Url());
  ASSERT_TRUE(families) << families.error().message;
  EXPECT_EQ(families->at("up").samples.at(0).value, 1);
  auto with_user = FromURLWithBasicAuth("scraper", "s3cret", server.Url());
  ASSERT_TRUE(with_user);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0], HasSubstr("Authorization: Basic Og==\r\n"));  // ":"
  EXPECT_THAT(reqs[1], HasSubstr("Authorization: Basic c2NyYXBlcjpzM2NyZXQ=\r\n"));
  EXPECT_THAT(reqs[0], HasSubstr("GET /metrics HTTP/1.1\r\n"));
}

TEST(ScrapeClientTest, TheStatusIsNotExaminedAndTheParserErrorIsReturned) {
  RecordingServer server([](int) {
    std::string page = "<html>denied</html>\n";
    return "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\nConnection: close\r\n\r\n" + page;
  });
  auto r = FromURLWithBasicAuth("", "", server.Url());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("text format parsing error in line 1"));
}

TEST(ScrapeClientTest, FollowsAtMostTenRequestsInAChain) {
  // Requests 0..8 redirect, request 9 answers: ten requests in all.
  RecordingServer ten([](int n) {
    if (n < 9) return std::string("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
    return Ok("up 1\n");
  });
  EXPECT_TRUE(FromURLWithBasicAuth("", "", ten.Url()));
  RecordingServer endless([](int) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = FromURLWithBasicAuth("", "", endless.Url());
  ASSERT_FALSE(r);
  EXPECT_EQ(endless.Requests().size(), 10u);
}

TEST(ScrapeClientTest, RefusesOtherSchemesAndOversizedBodiesAndHidesUserInfo) {
  for (const char* url : {"", "ftp://127.0.0.1/metrics", "file:///etc/passwd", "127.0.0.1:9100"}) {
    auto r = FromURLWithBasicAuth("", "", url);
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().message, HasSubstr("unsupported protocol scheme")) << url;
  }
  RecordingServer big([](int) { return Ok(std::string(4096, '#')); });
  ScrapeOptions small;
  small.max_body_bytes = 1000;
  auto r = FetchBody("", "", big.Url(), small);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("body larger than 1000 bytes"));
  // Credentials written into the URL never reach an error text.
  auto refused = FetchBody("", "", "http://user:pw@127.0.0.1:1/metrics");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, Not(HasSubstr("pw@")));
}

}  // namespace
}  // namespace qm::promutil
