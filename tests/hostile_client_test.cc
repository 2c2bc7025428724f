// A mix of hostile clients against the real binary for a bounded time, while a normal client
// ingests and searches. Afterwards: every line the normal client got a 200 for is stored, the
// server's resident memory stayed under a stated bound, and qm-data grew by less than a stated
// bound.
//
// The hostile mix: uploads to unknown tokens (60 MB announced), slow bodies (to a real
// source's token and to an administrator route without credentials), failed logins with
// 30 KB targets, cross-site form posts with the administrator's credentials, and a statement
// that never ends on the SQL export; anonymous host check-ins with random ids and 900 KB host
// names, process reports for hosts that never checked in, a cron key holder sending 15 KB
// states and User-Agents under ever new job names, and transform dry runs of 1,500 lines.
// Refusing the last two is not this server's job alone
// (other layers may answer them 403 or cut them off); the test accepts either answer and
// asserts only that they do not break the bounds or the normal client.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/raw_client.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds this test states (see docs/security.md for where they come from).
constexpr size_t kBodyMemory = size_t{128} << 20;  // QM_MAX_BODY_MEMORY for the run
// Growth of the server's VmRSS over its value before the run, at any sample (a sanitizer
// build starts several hundred MiB higher and keeps freed memory in quarantine).
constexpr size_t kRssGrowthBound = size_t{512} << 20;
constexpr size_t kDataGrowthBound = size_t{100} << 20;  // qm-data, start to end
constexpr auto kDrive = std::chrono::seconds(20);

size_t RssBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

size_t TreeBytes(const std::string& dir) {
  size_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

std::string Header(const std::string& method, const std::string& path, size_t length,
                   const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

TEST(HostileClients, BoundedMemoryAndDiskAndNoAnsweredLineLost) {
  RunningServer::Options o;
  o.env["QM_MAX_BODY_MEMORY"] = std::to_string(kBodyMemory);
  auto server = RunningServer::Start(o);
  Source normal = CreateSource(*server, "normal");
  Source victim = CreateSource(*server, "victim");
  const int port = server->port();
  const pid_t pid = server->process().pid();
  const std::string data_dir = server->dir().Join("qm-data");
  const size_t data_before = TreeBytes(data_dir);
  const size_t rss_before = RssBytes(pid);

  std::atomic<bool> stop{false};
  std::atomic<size_t> rss_max{rss_before};
  std::atomic<int> unknown_refused{0}, unknown_other{0}, slow_503{0}, failed_logins{0};
  std::atomic<int> cross_site_answers{0}, normal_503{0}, searches_ok{0};
  std::atomic<int> decoder_refused{0}, decoder_other{0};
  const size_t log_before = server->process().Stderr().size();
  std::atomic<int> hosts_accepted{0}, hosts_refused{0}, procs_404{0}, procs_other{0};
  std::atomic<int> cron_accepted{0}, cron_refused{0}, dry_runs_413{0};
  ASSERT_EQ(server->AdminPostForm("/api_keys/create", "").status, 302);
  const std::string cron_key = PeekText(server->DbPath(), "SELECT key FROM api_keys");
  ASSERT_TRUE(server->AdminPostForm("/log/transform", "name=echo&js=output%3Dinput").status == 200);
  std::vector<std::thread> threads;

  // Memory sampler.
  threads.emplace_back([&] {
    while (!stop) {
      size_t r = RssBytes(pid);
      size_t cur = rss_max.load();
      while (r > cur && !rss_max.compare_exchange_weak(cur, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Unknown-token uploads: 60 MB announced, up to 4 MB sent whatever the answer.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::string chunk(64 * 1024, 'u');
      while (!stop) {
        RawConnection c(port);
        std::string path = t == 0 ? "/api/v1/log/nosuchtokenatallxxxxxxx" + std::to_string(t)
                                  : "/api/v1/ingest_logs/nosuchtokenatallxxxxxx" + std::to_string(t);
        c.Send(Header("POST", path, 60'000'000) + chunk);
        int status = StatusOf(c.Read(std::chrono::seconds(5), "\r\n\r\n"));
        (status == 400 ? unknown_refused : unknown_other)++;
        // It goes on sending regardless, as a careless or hostile client would.
        for (int i = 0; i < 64 && c.Send(chunk); ++i) {
        }
      }
    });
  }

  // Bodies built to break a decoder or to hold memory on routes that go nowhere: deeply nested
  // JSON (gzip, a few hundred bytes), and 60 MB announced to a transform of an unknown token,
  // to an unknown page, and with framing a proxy could read differently.
  threads.emplace_back([&] {
    const std::string deep = Gzip(server->dir(), std::string(53000, '[') + std::string(53000, ']'));
    int n = 0;
    while (!stop) {
      RawConnection c(port);
      int expected = 400;
      switch (n++ % 4) {
        case 0:
          c.Send(Header("POST", "/api/v1/ingest_json/" + victim.token, deep.size(),
                        "Content-Encoding: gzip\r\n") + deep);
          break;
        case 1:
          c.Send(Header("POST", "/api/v1/batch_log/nosuchtokenatall/transform/x", 60'000'000));
          break;
        case 2:
          expected = 404;
          c.Send(Header("POST", "/no/such/page/" + std::string(2000, 'p'), 60'000'000));
          break;
        case 3:
          expected = 501;
          c.Send(Header("POST", "/api/v1/ingest_logs/" + victim.token, 5,
                        "Transfer-Encoding: gzip\r\n") + "hello");
          break;
      }
      int status = StatusOf(c.Read(std::chrono::seconds(5), "\r\n\r\n"));
      (status == expected ? decoder_refused : decoder_other)++;
    }
  });

  // Slow bodies: to the victim source (8 MiB announced each) and to an administrator route
  // without credentials (the default 8 MiB cap), a kilobyte every 200 ms.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        RawConnection c(port);
        std::string head = t % 3 == 2 ? Header("POST", "/settings", 8 << 20,
                                               "Content-Type: application/x-www-form-urlencoded\r\n")
                                      : Header("POST", "/api/v1/ingest_logs/" + victim.token, 8 << 20);
        if (!c.Send(head)) continue;
        const std::string kb(1024, 's');
        while (!stop && c.Send(kb)) {
          std::string early = c.Read(std::chrono::milliseconds(200));
          if (!early.empty()) {
            if (StatusOf(early) == 503) ++slow_503;
            break;
          }
        }
      }
    });
  }

  // Failed logins with long targets and long user names.
  threads.emplace_back([&] {
    const std::string target = "/sources?" + std::string(30000, 'q');
    while (!stop) {
      HttpRequest r;
      r.url = Url(port, target);
      r.user = std::string(2000, 'x');
      r.password = "guess";
      r.timeout_ms = 5000;
      if (Send(r).status == 401) ++failed_logins;
    }
  });

  // Cross-site form posts carrying the administrator's credentials (as a browser would).
  threads.emplace_back([&] {
    int n = 0;
    while (!stop) {
      HttpRequest r;
      r.method = "POST";
      r.url = Url(port, "/sources/create");
      r.body = "name=evil&token=evilevilevilevil" + std::to_string(n++ % 10) + "&retention_days=1";
      r.headers = {"Content-Type: application/x-www-form-urlencoded",
                   "Origin: https://evil.example", "Sec-Fetch-Site: cross-site"};
      r.user = RunningServer::kAdminEmail;
      r.password = RunningServer::kAdminPassword;
      r.timeout_ms = 5000;
      long s = Send(r).status;
      if (s == 302 || s == 403 || s == 500) ++cross_site_answers;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A statement that never ends (constant memory: one aggregate row), given up by the client.
  threads.emplace_back([&] {
    HttpRequest r;
    r.url = Url(port, "/search/csv?sql=" +
                          text::QueryEscape("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                            "SELECT max(x) FROM c"));
    r.user = RunningServer::kAdminEmail;
    r.password = RunningServer::kAdminPassword;
    r.timeout_ms = 3000;
    (void)Send(r);  // cut off by the server or abandoned by us: either is fine here
  });

  // Anonymous host check-ins: random ids, 900 KB host names.
  threads.emplace_back([&] {
    const std::string name(900'000, 'h');
    for (int n = 0; !stop; ++n) {
      HttpRequest r;
      r.method = "POST";
      r.url = Url(port, "/api/v1/host");
      r.body = R"({"host_id":"anon-)" + std::to_string(n) + R"(","hostname":")" + name + "\"}";
      r.timeout_ms = 5000;
      long st = Send(r).status;
      (st == 200 ? hosts_accepted : hosts_refused)++;
    }
  });
  // Process reports of ~1 MB for hosts that never checked in.
  threads.emplace_back([&] {
    std::string body = "[";
    for (int i = 0; i < 250; ++i) body += (i ? "," : "") + (R"({"cmd":")" + std::string(4000, 'c') + std::to_string(i) + "\"}");
    body += "]";
    for (int n = 0; !stop; ++n) {
      HttpRequest r;
      r.method = "POST";
      r.url = Url(port, "/api/v1/proc/ghost-" + std::to_string(n));
      r.body = body;
      r.timeout_ms = 5000;
      (Send(r).status == 404 ? procs_404 : procs_other)++;
    }
  });
  // A cron key holder: long states and User-Agents under ever new job names.
  threads.emplace_back([&] {
    const std::string state(15000, 's');
    for (int n = 0; !stop; ++n) {
      HttpRequest r;
      r.url = Url(port, "/p/" + cron_key + "/job-" + std::string(200, 'j') + std::to_string(n) +
                            "?state=" + state);
      r.headers = {"User-Agent: " + std::string(15000, 'a')};
      r.timeout_ms = 5000;
      long st = Send(r).status;
      if (st == 200) ++cron_accepted;
      if (st == 403) ++cron_refused;
    }
  });
  // Transform dry runs over the line cap.
  threads.emplace_back([&] {
    std::string body;
    for (int i = 0; i < 1500; ++i) body += std::string(1000, 'd') + "\n";
    while (!stop) {
      HttpRequest r;
      r.method = "POST";
      r.url = Url(port, "/api/v1/batch_log/" + normal.token + "/transform/echo");
      r.body = body;
      r.timeout_ms = 10000;
      if (Send(r).status == 413) ++dry_runs_413;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // The normal client: batches of 50 lines, and searches of what it sent.
  std::vector<std::string> answered;
  std::thread normal_client([&] {
    int batch = 0;
    while (!stop) {
      std::string body;
      std::vector<std::string> lines;
      for (int i = 0; i < 50; ++i) {
        lines.push_back(fmt::format("normal batch {} line {}", batch, i));
        body += lines.back() + "\n";
      }
      ++batch;
      HttpRequest r;
      r.method = "POST";
      r.url = Url(port, "/api/v1/ingest_logs/" + normal.token);
      r.body = body;
      r.timeout_ms = 10000;
      auto res = Send(r);
      if (res.status == 200) {
        answered.insert(answered.end(), lines.begin(), lines.end());
      } else if (res.status == 503) {
        ++normal_503;  // not answered: a shipper would send it again
      }
      if (batch % 5 == 0) {
        HttpRequest q;
        q.url = Url(port, "/api/v1/logs/" + normal.token + "?q=normal");
        q.user = RunningServer::kAdminEmail;
        q.password = RunningServer::kAdminPassword;
        q.timeout_ms = 10000;
        if (Send(q).status == 200) ++searches_ok;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::this_thread::sleep_for(kDrive);
  stop = true;
  normal_client.join();
  for (auto& t : threads) t.join();

  // Every answered line is stored (the worker may still be writing the last batches).
  ASSERT_GT(answered.size(), 0u);
  auto stored = WaitForMessages(*server, normal.token, answered.size(), std::chrono::seconds(30));
  std::set<std::string> have(stored.begin(), stored.end());
  size_t missing = 0;
  for (const auto& l : answered) missing += have.count(l) == 0;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered lines";
  EXPECT_GT(searches_ok.load(), 0);

  EXPECT_LT(rss_max.load() - rss_before, kRssGrowthBound) << "baseline was " << rss_before;
  size_t data_after = TreeBytes(data_dir);
  EXPECT_LT(data_after - std::min(data_after, data_before), kDataGrowthBound);

  // The hostile clients got their refusals, and the process log stayed small.
  EXPECT_TRUE(server->process().Running());
  EXPECT_GT(decoder_refused.load(), 0);
  EXPECT_EQ(decoder_other.load(), 0);
  const size_t log_grown = server->process().Stderr().size() - log_before;
  EXPECT_LT(log_grown, size_t{2} << 20);
  EXPECT_GT(unknown_refused.load(), 0);
  EXPECT_EQ(unknown_other.load(), 0);
  EXPECT_GT(failed_logins.load(), 0);
  EXPECT_GT(cross_site_answers.load(), 0);
  // Check-ins: at most 100 new hosts from one address, fields cut, no orphaned processes, at
  // most 1,000 cron jobs with fields cut, every oversized dry run refused.
  EXPECT_LE(hosts_accepted.load(), 100);
  // A slow build (the sanitizers) may not reach the budget within the run; past it, refusals.
  if (hosts_accepted.load() == 100) {
    EXPECT_GT(hosts_refused.load(), 0);
  }
  EXPECT_LE(std::stoi(PeekText(server->DbPath(), "SELECT count(*) FROM hosts")), 100);
  EXPECT_LE(std::stoi(PeekText(server->DbPath(), "SELECT ifnull(max(length(hostname)), 0) FROM hosts")),
            256);
  EXPECT_GT(procs_404.load(), 0);
  EXPECT_EQ(procs_other.load(), 0);
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT count(*) FROM procs"), "0");
  EXPECT_GT(cron_accepted.load(), 0);
  EXPECT_LE(std::stoi(PeekText(server->DbPath(), "SELECT count(DISTINCT job_name) FROM cron_logs")),
            1000);
  EXPECT_LE(std::stoi(PeekText(server->DbPath(),
                               "SELECT ifnull(max(max(length(state), length(user_agent))), 0) "
                               "FROM cron_logs")),
            256);
  EXPECT_GT(dry_runs_413.load(), 0);
  auto logins = Peek(server->DbPath(),
                     "SELECT count(*) AS n, max(length(msg)) AS len FROM logs "
                     "WHERE source = 'internal' AND msg LIKE 'Failed auth%'");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_LE(logins[0].Int("n"), 2) << "one message per address and minute";
  EXPECT_LE(logins[0].Int("len"), 700);
  std::printf("hostile run: %zu lines answered (%d batches 503), RSS max %zu MiB (start %zu MiB), "
              "qm-data +%zu KiB, %d unknown-token refusals, %d slow bodies refused 503, "
              "%d failed logins, %d decoder/early refusals, process log +%zu KiB; hosts %d accepted / "
              "%d refused, %d process reports refused, cron %d accepted / %d refused, %d dry runs "
              "refused\n",
              answered.size(), normal_503.load(), rss_max.load() >> 20, rss_before >> 20,
              (data_after - std::min(data_after, data_before)) >> 10, unknown_refused.load(),
              slow_503.load(), failed_logins.load(), decoder_refused.load(), log_grown >> 10,
              hosts_accepted.load(), hosts_refused.load(), procs_404.load(), cron_accepted.load(),
              cron_refused.load(), dry_runs_413.load());
}

}  // namespace
}  // namespace qm::testing::logs
