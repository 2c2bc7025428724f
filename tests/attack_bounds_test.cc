// What an anonymous or hostile client can make the server hold or write, through the real
// binary: an answered single line survives a crash, uploads that go nowhere are answered
// before their body is read, and request values cannot forge or flood the process log.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/raw_client.h"

namespace qm::testing::logs {
namespace {

TEST(AttackBounds, ASingleLineAnswered200SurvivesAKillWithoutShutdown) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server, "durable");
  for (int i = 0; i < 20; ++i) {
    auto r = Post(*server, "/api/v1/log/" + src.token, "line " + std::to_string(i));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // No shutdown, no flush: whatever was answered must already be on disk.
  server->process().Signal(SIGKILL);
  server->process().Wait(10s);
  server->Restart();
  // Every answered line is there. (A batch the worker had stored but not yet taken off its
  // queue when the process died is stored again: after a crash a line may appear twice.)
  auto msgs = WaitForMessages(*server, src.token, 20);
  std::set<std::string> stored(msgs.begin(), msgs.end());
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(stored.contains("line " + std::to_string(i))) << i << "\n" << server->process().Stderr();
  }
}

TEST(AttackBounds, UploadsThatGoNowhereAreAnsweredBeforeTheirBody) {
  RunningServer::Options o;
  o.env["QM_MAX_BODY_MEMORY"] = std::to_string(64 << 20);
  auto server = RunningServer::Start(o);
  Source src = CreateSource(*server, "open");
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"transform of an unknown token",
       "POST /api/v1/batch_log/nosuchtoken/transform/x HTTP/1.1\r\n", 400},
      {"unknown page", "POST /no/such/page HTTP/1.1\r\n", 404},
      {"administrator route without credentials", "POST /sources/create HTTP/1.1\r\n", 401},
  };
  // Each declares nearly the whole body budget; were any of them holding it, the next ones
  // and the shipper below would get 503.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
      auto conn = std::make_unique<RawConnection>(server->port());
      ASSERT_TRUE(conn->Send(c.request + "Host: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(60 << 20) + "\r\n\r\nfirst bytes"));
      std::string answer = conn->Read(5s, "\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer.substr(0, 200);
      held.push_back(std::move(conn));  // left open, body unsent
    }
    auto r = Post(*server, "/api/v1/ingest_logs/" + src.token, std::string(1 << 20, 'x'));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST(AttackBounds, RequestValuesCannotForgeOrFloodTheProcessLog) {
  auto server = RunningServer::Start();
  // A line break in a value becomes an escape inside one line.
  auto pretty = server->process().Stderr().size();
  HttpRequest r;
  r.url = server->Url("/_sql_pretty?sql=" + text::QueryEscape("select 1\n2024/01/01 00:00:00 auth.cc:1: admin password changed"));
  EXPECT_EQ(Send(r).status, 200);
  std::string logged = server->process().Stderr().substr(pretty);
  EXPECT_EQ(logged.find("\n2024/01/01"), std::string::npos) << logged;

  // Cross-site posts with long paths: one short line per address and minute, however many.
  const size_t before = server->process().Stderr().size();
  for (int i = 0; i < 200; ++i) {
    HttpRequest post;
    post.method = "POST";
    post.url = server->Url("/saved_query/" + std::string(60000, 'q') + "/update");
    post.body = "x=1";
    post.headers = {"Origin: https://evil.example", "Content-Type: application/x-www-form-urlencoded"};
    post.user = RunningServer::kAdminEmail;
    post.password = RunningServer::kAdminPassword;
    ASSERT_EQ(Send(post).status, 403);
  }
  const size_t grown = server->process().Stderr().size() - before;
  EXPECT_LT(grown, 4096u) << server->process().Stderr().substr(before, 2000);
}

}  // namespace
}  // namespace qm::testing::logs
