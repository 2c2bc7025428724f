// Agent benchmark: lines/s from a log file through quillmere-agent into a source's store,
// against curl posting the same documents in the same batches (1 MiB of NDJSON, gzip) to
// the same endpoint, in the same run; and the agent's CPU and peak RSS.
//
//   qm_bench_agent [--binary PATH] [--agent PATH] [--lines N] [--rounds N]
//
// One server, setup done; each round gives each contender a fresh source. curl gets the
// batches compressed in advance, in one process over one kept-alive connection (a config
// file of requests), so its figure is the server's pace with no reading or encoding at all.
// The agent starts on a file that holds every line (--from-beginning). The clock runs from
// the contender's start until the last line is in the store (max(rowid), then count(*)).
// Contenders take turns and rounds repeat; each figure is the best round.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/batch.h"
#include "agent/log_doc.h"
#include "agent/log_post.h"
#include "core/sqlite.h"
#include "line_gen.h"
#include "server_proc.h"

extern char** environ;

namespace qm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string binary = QM_DEFAULT_BINARY;
  std::string agent = QM_DEFAULT_AGENT;
  size_t lines = 300000;
  int rounds = 3;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", k.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (k == "--binary") a.binary = next();
    else if (k == "--agent") a.agent = next();
    else if (k == "--lines") a.lines = std::stoul(next());
    else if (k == "--rounds") a.rounds = std::stoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Seconds until the store holds `want` lines (0 on failure or after 10 minutes).
double WaitStored(ServerUnderTest& server, const std::string& token, int64_t want, Clock::time_point t0,
                  pid_t child) {
  std::unique_ptr<sql::Db> db;
  for (;;) {
    if (!db && fs::exists(server.StorePath(token))) {
      if (auto d = sql::Db::Open(server.StorePath(token), SQLITE_OPEN_READONLY)) {
        db = std::move(*d);
        (void)db->Exec("PRAGMA busy_timeout=5000");
      }
    }
    if (db) {
      auto row = db->QueryRow("SELECT coalesce(max(rowid), 0) AS n FROM logs");
      if (row && *row && (*row)->Int("n") >= want) break;
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, WNOHANG) == child && status != 0) {
      std::fprintf(stderr, "the contender ended with status %d\n", status);
      return 0;
    }
    if (std::chrono::duration<double>(Clock::now() - t0).count() > 600) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto row = db->QueryRow("SELECT count(*) AS n FROM logs");
  if (!row || !*row || (*row)->Int("n") != want) {
    std::fprintf(stderr, "store holds %lld lines, expected %lld\n",
                 static_cast<long long>(row && *row ? (*row)->Int("n") : -1),
                 static_cast<long long>(want));
    return 0;
  }
  return seconds;
}

struct ProcUse {
  double cpu_seconds = 0;
  uint64_t peak_rss_kib = 0;
};

ProcUse Use(pid_t pid) {
  ProcUse u;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> f;
    size_t i = close + 2;
    while (i < text.size()) {
      size_t j = text.find(' ', i);
      if (j == std::string::npos) j = text.size();
      f.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    // Fields 14 and 15 (utime, stime) are the 12th and 13th after the name.
    if (f.size() > 12) {
      u.cpu_seconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) u.peak_rss_kib = std::stoull(line.substr(6));
  }
  return u;
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args a = Parse(argc, argv);
  std::string dir = (fs::temp_directory_path() / "qm_bench_agent_XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const std::string log = dir + "/app.log";
  auto lines = GenerateLines(a.lines);
  {
    std::ofstream out(log, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  const int64_t want = static_cast<int64_t>(lines.size());
  // The agent's own batches: its documents, cut at 1 MiB, gzip.
  std::vector<std::string> batch_files;
  {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    agent::Batch b;
    auto flush = [&] {
      std::string path = fmt::format("{}/batch{}.gz", dir, batch_files.size());
      std::ofstream(path, std::ios::binary) << agent::Gzip(b.ndjson);
      batch_files.push_back(path);
      b.Clear();
    };
    for (const auto& l : lines) {
      std::string doc = agent::Document(static_cast<int64_t>(time(nullptr)) * 1'000'000,
                                        {{"host", host}, {"file", log}}, l);
      if (!b.TryAdd(doc)) {
        flush();
        b.TryAdd(doc);
      }
    }
    if (b.documents > 0) flush();
  }
  auto server = ServerUnderTest::Start(a.binary);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  if (auto st = (*server)->CompleteSetup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  std::printf("%zu lines (%.0f MiB) in %zu batches, %d rounds\n", lines.size(),
              static_cast<double>(fs::file_size(log)) / (1 << 20), batch_files.size(), a.rounds);
  double best_curl = 0, best_agent = 0, agent_cpu_per_10k = 0;
  uint64_t agent_rss = 0;
  for (int round = 0; round < a.rounds; ++round) {
    // curl: the batches, ready made, one after the other on one connection.
    auto token = (*server)->CreateSource(fmt::format("curl{}", round));
    if (!token) return 1;
    std::string url = fmt::format("http://127.0.0.1:{}/api/v1/ingest_json/{}", (*server)->port(), *token);
    std::string cfg = dir + "/curl.cfg";
    {
      std::ofstream c(cfg);
      for (size_t i = 0; i < batch_files.size(); ++i) {
        if (i > 0) c << "next\n";
        c << "url = \"" << url << "\"\ndata-binary = \"@" << batch_files[i] << "\"\n"
          << "header = \"Content-Type: application/x-ndjson\"\nheader = \"Content-Encoding: gzip\"\n"
          << "header = \"Expect:\"\noutput = \"/dev/null\"\nfail\nsilent\nshow-error\n";
      }
    }
    auto t0 = Clock::now();
    pid_t curl = Spawn({"curl", "-K", cfg}, dir + "/curl.out");
    double secs = WaitStored(**server, *token, want, t0, curl);
    int status = 0;
    waitpid(curl, &status, 0);
    if (secs == 0) return 1;
    double rate = static_cast<double>(want) / secs;
    best_curl = std::max(best_curl, rate);
    std::printf("  round %d  curl   %9.0f lines/s\n", round + 1, rate);

    // The agent, on the file.
    token = (*server)->CreateSource(fmt::format("agent{}", round));
    if (!token) return 1;
    url = fmt::format("http://127.0.0.1:{}/api/v1/ingest_json/{}", (*server)->port(), *token);
    std::string state = fmt::format("{}/state{}", dir, round);
    t0 = Clock::now();
    pid_t agent = Spawn({a.agent, "--ingest-url", url, "--file", log, "--from-beginning",
                         "--state-file", state},
                        dir + "/agent.out");
    secs = WaitStored(**server, *token, want, t0, agent);
    ProcUse use = Use(agent);
    kill(agent, SIGTERM);
    waitpid(agent, &status, 0);
    if (secs == 0) {
      std::ifstream out(dir + "/agent.out");
      std::fprintf(stderr, "%s\n", std::string((std::istreambuf_iterator<char>(out)), {}).c_str());
      return 1;
    }
    rate = static_cast<double>(want) / secs;
    double cores = use.cpu_seconds / secs;
    std::printf("  round %d  agent  %9.0f lines/s  cpu %.2f s (%.0f%% of a core)  peak rss %.1f MiB\n",
                round + 1, rate, use.cpu_seconds, cores * 100,
                static_cast<double>(use.peak_rss_kib) / 1024);
    if (rate > best_agent) {
      best_agent = rate;
      agent_cpu_per_10k = cores / (rate / 10000);
      agent_rss = use.peak_rss_kib;
    }
  }
  std::printf("best of %d rounds:\n  curl   %9.0f lines/s\n  agent  %9.0f lines/s  %.2fx curl\n",
              a.rounds, best_curl, best_agent, best_agent / best_curl);
  std::printf("  agent per 10k lines/s: %.1f%% of a core; peak rss %.1f MiB\n",
              agent_cpu_per_10k * 100, static_cast<double>(agent_rss) / 1024);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace qm::bench

int main(int argc, char** argv) { return qm::bench::Main(argc, argv); }
