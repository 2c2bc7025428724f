// What an unauthenticated client can make the server hold: unknown ingest tokens are refused
// before their body is read, request bodies in memory have one bound across connections,
// connections have a bound, and failed logins leave small, rate-limited internal messages.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "logs_test_support.h"
#include "support/raw_client.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

std::string PostHeader(const std::string& path, size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

TEST(EarlyRefusal, UnknownIngestTokensAreAnsweredBeforeTheBodyIsSent) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server);
  struct Case {
    std::string path, extra, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v1/ingest_logs/nosuchtokenatallxxxxxxxx", "", "invalid user token\n"},
           {"/api/v1/ingest_logs", "Authorization: Bearer nosuchtokenatallxxxxxxxx\r\n",
            "invalid user token\n"},
           {"/api/v1/log/nosuchtokenatallxxxxxxxx", "", "{\"error\": \"invalid log source\"}\n"},
       }) {
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.ok());
    // 60 MB announced, not a byte of it sent: the answer must not wait for it.
    ASSERT_TRUE(conn.Send(PostHeader(c.path, 60'000'000, c.extra)));
    std::string answer = conn.Read(std::chrono::seconds(5), c.body);
    EXPECT_EQ(StatusOf(answer), 400) << c.path << ": " << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
  }
  // A known token still gets its body read and stored.
  RawConnection ok(server->port());
  ASSERT_TRUE(ok.Send(PostHeader("/api/v1/ingest_logs/" + src.token, 6) + "hello\n"));
  EXPECT_EQ(StatusOf(ok.Read(std::chrono::seconds(10), "}")), 200);
  EXPECT_EQ(WaitForMessages(*server, src.token, 1), std::vector<std::string>{"hello"});
}

TEST(BodyMemory, BodiesInMemoryAtOnceHaveOneBoundAcrossConnections) {
  RunningServer::Options o;
  o.env["QM_MAX_BODY_MEMORY"] = "1000000";
  auto server = RunningServer::Start(o);
  Source src = CreateSource(*server);
  const std::string path = "/api/v1/ingest_logs/" + src.token;
  const std::string line = std::string(99, 'b') + "\n";
  std::string body;
  while (body.size() < 700'000) body += line;

  // A slow upload holds 700 kB of the 1 MB bound while it trickles in; another 700 kB body
  // does not fit beside it: 503 with Retry-After, before its body. The two headers travel on
  // separate connections, so on a loaded machine the second may be taken first; then the
  // slow one is the one refused, and the pair is tried again with fresh connections.
  std::unique_ptr<RawConnection> slow;
  std::string answer;
  for (int attempt = 0; attempt < 5 && StatusOf(answer) != 503; ++attempt) {
    slow = std::make_unique<RawConnection>(server->port());
    ASSERT_TRUE(slow->Send(PostHeader(path, body.size()) + body.substr(0, 1000)));
    RawConnection second(server->port());
    second.Send(PostHeader(path, body.size()));
    answer = second.Read(std::chrono::seconds(5), "\r\n\r\n");
  }
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 5"), std::string::npos) << answer;

  // The slow one completes, and its bytes are given back once it is handled.
  ASSERT_TRUE(slow->Send(body.substr(1000)));
  EXPECT_EQ(StatusOf(slow->Read(std::chrono::seconds(10), "}")), 200);
  slow->Close();
  auto r = Post(*server, path, body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(WaitForMessages(*server, src.token, 14000, std::chrono::seconds(30)).size(), 14000u);
}

TEST(Connections, OneBeyondTheLimitIsClosedAtOnce) {
  RunningServer::Options o;
  o.env["QM_MAX_CONNECTIONS"] = "4";
  auto server = RunningServer::Start(o);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  // Accepted by the kernel, closed by the server without an answer.
  bool closed = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !closed && std::chrono::steady_clock::now() < end;) {
    RawConnection extra(server->port());
    closed = extra.ClosedByPeer(std::chrono::seconds(2));
  }
  EXPECT_TRUE(closed);
  idle.clear();
  long status = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       status != 200 && std::chrono::steady_clock::now() < end;) {
    status = Get(server->Url("/static/robots.txt")).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST(FailedLogins, LongTargetsLeaveOneShortMessagePerAddressAndMinute) {
  auto server = RunningServer::Start();
  const std::string target = "/sources?" + std::string(30000, 'q');
  for (int i = 0; i < 30; ++i) {
    HttpRequest r;
    r.url = server->Url(target);
    r.user = std::string(1000, 'u');
    r.password = "wrong";
    ASSERT_EQ(Send(r).status, 401);
  }
  auto rows = Peek(server->DbPath(),
                   "SELECT msg FROM logs WHERE source = 'internal' AND msg LIKE 'Failed auth%'");
  ASSERT_EQ(rows.size(), 1u);
  std::string msg = rows[0].Text("msg");
  EXPECT_LE(msg.size(), 600u) << msg.substr(0, 600);
  EXPECT_NE(msg.find(std::string(256, 'u') + "\""), std::string::npos);
  EXPECT_EQ(msg.find(std::string(257, 'u')), std::string::npos);
  EXPECT_EQ(msg.find(std::string(257, 'q')), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::logs
