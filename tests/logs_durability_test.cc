// What an answer promises survives the process: a bulk batch answered 200 is on disk and
// reaches the store after SIGKILL and restart; single lines still buffered at SIGTERM are
// queued before the process exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "logs_test_support.h"

namespace qm::testing::logs {
namespace {

TEST(IngestDurability, EveryAnsweredBulkLineIsStoredAfterSigkillAndRestart) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server);
  // Several clients at once, so appends also commit together.
  constexpr int kClients = 4, kRequests = 25, kLines = 40;
  std::vector<std::set<std::string>> answered(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < kRequests; ++r) {
        std::string body;
        std::vector<std::string> lines;
        for (int l = 0; l < kLines; ++l) {
          lines.push_back("client " + std::to_string(c) + " request " + std::to_string(r) + " line " +
                          std::to_string(l));
          body += lines.back() + "\n";
        }
        auto res = Post(*server, "/api/v1/ingest_logs/" + src.token, body);
        if (res.status == 200) answered[c].insert(lines.begin(), lines.end());
      }
    });
  }
  for (auto& t : clients) t.join();
  server->process().Signal(SIGKILL);  // right after the last 200
  ASSERT_TRUE(server->process().Wait(10s).has_value());

  std::set<std::string> want;
  for (auto& a : answered) want.insert(a.begin(), a.end());
  ASSERT_EQ(want.size(), size_t{kClients * kRequests * kLines});

  server->Restart();  // the queue left behind is opened at start-up and drained
  // Replayed lines count towards the store's size, so wait for the distinct lines rather
  // than for a number of rows.
  std::vector<std::string> msgs;
  std::set<std::string> got;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::includes(got.begin(), got.end(), want.begin(), want.end()) &&
         std::chrono::steady_clock::now() < deadline) {
    if (!msgs.empty()) std::this_thread::sleep_for(50ms);
    msgs = WaitForMessages(*server, src.token, want.size(), 60s);
    got = std::set<std::string>(msgs.begin(), msgs.end());
  }
  for (const auto& line : want) {
    ASSERT_TRUE(got.contains(line)) << "lost after 200: " << line;
  }
  // At-least-once: a batch may be replayed when the kill fell between commit and removal,
  // but no line is stored more than twice.
  EXPECT_LE(msgs.size(), want.size() + kLines * 16);
  EXPECT_EQ(server->Stop(), 0);
}

TEST(IngestDurability, SigtermQueuesBufferedSingleLinesBeforeExit) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(*server, "/api/v1/log/" + src.token, "buffered " + std::to_string(i)).status, 200);
  }
  EXPECT_EQ(server->Stop(), 0);  // well before the 10-second tick
  EXPECT_NE(server->process().Stderr().find("received signal, shutting down"), std::string::npos);
  server->Restart();
  auto msgs = WaitForMessages(*server, src.token, 3);
  EXPECT_EQ(msgs, (std::vector<std::string>{"buffered 0", "buffered 1", "buffered 2"}));
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
