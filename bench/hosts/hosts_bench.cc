// Check-in benchmark: what one minute of agent reports costs the server.
//
//   qm_bench_hosts [--binary PATH] [--hosts N] [--procs N] [--minutes N]
//
// Each simulated host posts its host body and a process report of `procs` entries once per
// minute (the agent's default). The benchmark sends `minutes` such minutes back to back
// (time compressed: every host of a minute in turn, 4 client connections), measures the
// server's user+system CPU seconds for them, and reports the share of one core that a real
// minute of the same traffic costs: CPU seconds per minute / 60 s. The process lists stay
// mostly the same from minute to minute (2% of the command lines change), as on real
// machines, so after the first minute most entries update last_seen.
//
// Baseline in the same run: the same rows stored straight into a main database file with the
// server's own statements (UpsertHost, DecodeProcs + StoreProcs), no HTTP.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/migrate.h"
#include "core/sqlite.h"
#include "hosts/checkin.h"
#include "mini_http.h"
#include "models/all.h"
#include "server_proc.h"

namespace qm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Args {
  std::string binary = QM_DEFAULT_BINARY;
  int hosts = 100;
  int procs = 500;
  int minutes = 3;
};

const char* kPrograms[] = {"/usr/sbin/nginx -g daemon on; master_process on;",
                           "/usr/bin/python3 /opt/app/worker.py --queue default --concurrency 4",
                           "/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main",
                           "/usr/bin/java -Xmx2g -jar /srv/service/service.jar --port 8080",
                           "/usr/sbin/sshd -D", "/lib/systemd/systemd-journald",
                           "node /srv/web/server.js --cluster", "[kworker/u4:2-events_unbound]"};

std::string HostBody(int h) {
  return fmt::format(
      R"j({{"host_id":"bench-host-{0:03d}","hostname":"node-{0:03d}.example.net","qm_agent_version":"bench",)j"
      R"j("uptime":{1},"external_ip":"","os_version":"Debian GNU/Linux 12 (bookworm)",)j"
      R"j("kernel_version":"6.1.0-18-amd64","architecture":"x86_64"}})j",
      h, 86400 + h);
}

std::string ProcBody(int h, int minute, int procs) {
  std::string out = "[";
  for (int i = 0; i < procs; ++i) {
    // Every 50th process is a new one each minute (2% churn).
    int generation = i % 50 == 0 ? minute : 0;
    if (i) out += ",";
    out += fmt::format(
        R"({{"pid":{},"name":"proc{}","cmd":"{} --instance {} --gen {}","create_time":{},"username":"{}"}})",
        1000 + i, i % 8, kPrograms[i % 8], i, generation, 1700000000 + i, i % 3 ? "www-data" : "root");
  }
  (void)h;
  return out + "]";
}

double CpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The same rows through the server's statements, straight into a fresh main database file.
Result<double> RawBaseline(const Args& a, const std::vector<std::vector<std::string>>& proc_bodies) {
  fs::path dir = fs::temp_directory_path() / fmt::format("qm_bench_hosts_{}", getpid());
  fs::create_directories(dir);
  std::string path = (dir / "db.db").string();
  if (auto st = migrate::ApplyToFile(path); !st) return std::unexpected(st.error());
  auto db = sql::Db::Open(path);
  if (!db) return std::unexpected(db.error());
  if (auto st = (*db)->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = models::SyncAll(**db); !st) return std::unexpected(st.error());
  double cpu0 = CpuSelf();
  for (int m = 0; m < a.minutes; ++m) {
    for (int h = 0; h < a.hosts; ++h) {
      auto host = hosts::DecodeHost(HostBody(h));
      if (!host) return std::unexpected(host.error());
      auto now = std::chrono::system_clock::now();
      if (auto st = hosts::UpsertHost(**db, *host, now); !st) return std::unexpected(st.error());
      auto procs = hosts::DecodeProcs(proc_bodies[m][h]);
      if (auto st = hosts::StoreProcs(**db, host->HostID, procs, now); !st) return std::unexpected(st.error());
    }
  }
  double cpu = CpuSelf() - cpu0;
  db->reset();
  fs::remove_all(dir);
  return cpu;
}

int Main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--binary") a.binary = v;
    else if (k == "--hosts") a.hosts = std::stoi(v);
    else if (k == "--procs") a.procs = std::stoi(v);
    else if (k == "--minutes") a.minutes = std::stoi(v);
  }
  std::vector<std::vector<std::string>> proc_bodies(a.minutes);
  size_t bytes = 0;
  for (int m = 0; m < a.minutes; ++m)
    for (int h = 0; h < a.hosts; ++h) {
      proc_bodies[m].push_back(ProcBody(h, m, a.procs));
      bytes += proc_bodies[m].back().size();
    }
  fmt::print("{} hosts x {} processes per minute, {} minutes, {:.1f} KiB per process report\n",
             a.hosts, a.procs, a.minutes, bytes / 1024.0 / a.minutes / a.hosts);

  auto server = ServerUnderTest::Start(a.binary);
  if (!server) {
    fmt::print(stderr, "server: {}\n", server.error().message);
    return 1;
  }
  if (auto st = (*server)->CompleteSetup(); !st) {
    fmt::print(stderr, "{}\n", st.error().message);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Idle cost over the same kind of interval, for reference.
  double idle0 = (*server)->CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double idle_share = ((*server)->CpuSeconds() - idle0) / 3.0;

  constexpr int kClients = 4;
  std::vector<double> per_minute;
  for (int m = 0; m < a.minutes; ++m) {
    double cpu0 = (*server)->CpuSeconds();
    auto t0 = Clock::now();
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        auto conn = Conn::Dial((*server)->port());
        if (!conn) {
          ++failures;
          return;
        }
        const std::vector<std::string> json = {"Content-Type: application/json"};
        for (int h = next++; h < a.hosts; h = next++) {
          auto r1 = (*conn)->Do("POST", "/api/v1/host", HostBody(h), json);
          auto r2 = (*conn)->Do("POST", fmt::format("/api/v1/proc/bench-host-{:03d}", h),
                                proc_bodies[m][h], json);
          if (!r1 || r1->status != 200 || !r2 || r2->status != 200) ++failures;
        }
      });
    }
    for (auto& t : clients) t.join();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = (*server)->CpuSeconds() - cpu0;
    per_minute.push_back(cpu);
    fmt::print("minute {}: server CPU {:.3f} s (sent in {:.2f} s wall), {:.2f}% of one core per real minute{}\n",
               m + 1, cpu, wall, cpu / 60 * 100, failures ? fmt::format(", {} FAILED", failures.load()) : "");
  }
  // Every entry is stored (the process endpoint answers 200 even when storing fails).
  {
    auto conn = Conn::Dial((*server)->port());
    auto page = conn ? (*conn)->Do("GET", "/host/bench-host-000/procs", "", {(*server)->AdminAuthHeader()})
                     : Result<Response>(std::unexpected(conn.error()));
    int want = a.procs + (a.procs + 49) / 50 * (a.minutes - 1);
    std::string count = fmt::format(">{} processes<", want);
    if (!page || page->body.find(count) == std::string::npos) {
      fmt::print(stderr, "host 0 does not list {} processes\n", want);
      return 1;
    }
    fmt::print("stored: host 0 lists {} processes, as sent\n", want);
  }
  (*server)->Stop();

  auto raw = RawBaseline(a, proc_bodies);
  if (!raw) {
    fmt::print(stderr, "baseline: {}\n", raw.error().message);
    return 1;
  }
  double steady = 0;
  for (size_t i = per_minute.size() > 1 ? 1 : 0; i < per_minute.size(); ++i) steady += per_minute[i];
  steady /= static_cast<double>(per_minute.size() > 1 ? per_minute.size() - 1 : 1);
  double raw_per_minute = *raw / a.minutes;
  fmt::print("server idle: {:.2f}% of one core\n", idle_share * 100);
  fmt::print("steady minute: server {:.3f} CPU-s = {:.2f}% of one core; raw SQLite baseline {:.3f} CPU-s = {:.2f}%; ratio {:.2f}\n",
             steady, steady / 60 * 100, raw_per_minute, raw_per_minute / 60 * 100, steady / raw_per_minute);
  return 0;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) { return qm::bench::Main(argc, argv); }
