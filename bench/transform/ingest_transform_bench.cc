// Ingest with a transform script: end-to-end lines/s of a source whose three-line script runs
// on every line against a source without a script, on one server in the same run, then both
// at once (a scripted source must not slow the other one down).
//
//   ninja -C build qm_bench_ingest_transform
//   ./build/bench/transform/qm_bench_ingest_transform [--binary PATH] [--lines N] [--batch N]
//
// Each phase posts the same realistic lines (bench/ingest's generator), `batch` a request,
// over one keep-alive connection; its clock stops when the last line is in the store.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "core/text.h"
#include "../ingest/line_gen.h"
#include "../ingest/mini_http.h"
#include "../ingest/server_proc.h"

namespace qm::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kScript =
    "var words = input.split(' ');\n"
    "words[0] = words[0].toUpperCase();\n"
    "output = words.join(' ') + ' [checked]';\n";

int64_t StoredCount(const std::string& path) {
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) return 0;
  (void)(*db)->Exec("PRAGMA busy_timeout=5000");
  auto rows = (*db)->Query("SELECT count(*) AS n FROM logs");
  if (!rows || rows->empty()) return 0;
  return (*rows)[0].Int("n");
}

// The numeric id of the source whose edit page shows `token`.
Result<int> SourceId(ServerUnderTest& server, const std::string& token) {
  auto c = Conn::Dial(server.port());
  if (!c) return std::unexpected(c.error());
  for (int id = 1; id < 50; ++id) {
    auto page = (*c)->Do("GET", "/source/" + std::to_string(id) + "/edit", "", {server.AdminAuthHeader()});
    if (page && page->status == 200 && page->body.find(token) != std::string::npos) return id;
  }
  return Fail("no edit page shows the new source");
}

Status SetScript(ServerUnderTest& server, int id, const std::string& name, const std::string& js) {
  auto c = Conn::Dial(server.port());
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Do("PUT", "/source/" + std::to_string(id),
                    "name=" + name + "&js=" + text::QueryEscape(js),
                    {server.AdminAuthHeader(), "Content-Type: application/x-www-form-urlencoded"});
  if (!r || r->status != 200) return Fail("PUT /source/<id> failed");
  return Ok();
}

// Posts `lines` to the source and waits until the store holds `expect` lines.
Result<double> Feed(ServerUnderTest& server, const std::string& token,
                    const std::vector<std::string>& lines, size_t batch, int64_t expect,
                    Clock::time_point start) {
  auto c = Conn::Dial(server.port());
  if (!c) return std::unexpected(c.error());
  for (size_t i = 0; i < lines.size(); i += batch) {
    std::string body;
    for (size_t j = i; j < std::min(lines.size(), i + batch); ++j) body += lines[j] + "\n";
    auto r = (*c)->Do("POST", "/api/v1/ingest_logs/" + token, body);
    if (!r || r->status != 200) return Fail("ingest request failed");
  }
  std::string path = server.StorePath(token);
  while (StoredCount(path) < expect) {
    if (Clock::now() - start > std::chrono::minutes(10)) return Fail("lines did not arrive");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Main(int argc, char** argv) {
  std::string binary = QM_DEFAULT_BINARY;
  size_t n = 20'000, batch = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--binary")) binary = argv[i + 1];
    else if (!std::strcmp(argv[i], "--lines")) n = std::stoul(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--batch")) batch = std::stoul(argv[i + 1]);
  }
  auto lines = GenerateLines(n);
  auto server = ServerUnderTest::Start(binary);
  if (!server) return std::fprintf(stderr, "%s\n", server.error().message.c_str()), 1;
  if (auto st = (*server)->CompleteSetup(); !st) return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
  auto plain = (*server)->CreateSource("plain");
  auto scripted = (*server)->CreateSource("scripted");
  if (!plain || !scripted) return std::fprintf(stderr, "creating sources failed\n"), 1;
  auto id = SourceId(**server, *scripted);
  if (!id) return std::fprintf(stderr, "%s\n", id.error().message.c_str()), 1;
  if (auto st = SetScript(**server, *id, "scripted", kScript); !st) {
    return std::fprintf(stderr, "%s\n", st.error().message.c_str()), 1;
  }
  std::printf("%zu lines, %zu per request; script:\n%s\n", n, batch, kScript);

  auto report = [&](const char* what, Result<double> secs) {
    if (!secs) {
      std::printf("%-34s failed: %s\n", what, secs.error().message.c_str());
      return 0.0;
    }
    double rate = static_cast<double>(n) / *secs;
    std::printf("%-34s %8.0f lines/s  (%.2f s)\n", what, rate, *secs);
    return rate;
  };
  double none = report("no script:", Feed(**server, *plain, lines, batch, n, Clock::now()));
  double three = report("three-line script:", Feed(**server, *scripted, lines, batch, n, Clock::now()));
  if (none > 0 && three > 0) std::printf("script / no script: %.2f\n", three / none);

  // Both at once: the plain source's rate next to its rate alone.
  Result<double> both_plain = Fail("not run"), both_scripted = Fail("not run");
  auto start = Clock::now();
  std::thread t([&] { both_scripted = Feed(**server, *scripted, lines, batch, 2 * n, start); });
  both_plain = Feed(**server, *plain, lines, batch, 2 * n, start);
  t.join();
  double plain_both = report("no script, beside the scripted one:", both_plain);
  report("three-line script, beside the plain:", both_scripted);
  if (none > 0 && plain_both > 0) std::printf("plain source, shared / alone: %.2f\n", plain_both / none);
  (*server)->Stop();
  return 0;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return qm::bench::Main(argc, argv);
}
