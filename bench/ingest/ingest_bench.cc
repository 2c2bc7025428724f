// Ingest benchmark: end-to-end lines/s of the real server against the raw SQLite FTS5 ceiling
// measured in the same run on the same lines.
//
//   qm_bench_ingest [--binary PATH] [--lines N] [--clients N] [--batch N] [--study] [--forms] [--forms-match TEXT]
//                   [--no-wrk] [--wrk-seconds N] [--baseline-binary PATH] [--no-baseline]
//
// 1. Raw ceiling: the lines inserted straight into a fresh log store (same schema, same
//    PRAGMAs as the server's writer), `batch` rows per transaction, in the server's statement
//    form and in the one-row-per-statement form it replaced.
// 2. End to end, one source: a fresh server in a temporary directory, setup done, one source;
//    `clients` keep-alive connections post the lines `batch` per request (every other body
//    gzip, every other request with the token in the Authorization header); the clock stops
//    when the last line is in the store. Then the same against a baseline server: the same
//    binary writing one row per statement (QM_INGEST_ROWS_PER_STATEMENT=1), or
//    --baseline-binary.
// 3. End to end, two sources: the same lines split over two sources of a fresh server.
// 4. The single-line endpoint under wrk, next to nginx answering `return 200` (if present).
// With --study, the raw insert is also run under each storage setting tried, to show what
// each one does to the ceiling; with --forms, under each statement form and writer setting
// that keeps the file format (rows per statement, json_each, secure_delete, automerge).
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "line_gen.h"
#include "logs/log_insert.h"
#include "logs/log_store.h"
#include "mini_http.h"
#include "server_proc.h"

namespace qm::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds of the calling thread.
double ThreadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string Num(double v) {
  std::string s = fmt::format("{:.0f}", v);
  std::string out;
  int n = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (n && n % 3 == 0 && *it != '-') out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++n;
  }
  return out;
}

std::string GzipCompress(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qm_bench_raw_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "mkdtemp failed\n");
    std::exit(1);
  }
  return tmpl;
}

// ---- raw ceiling ------------------------------------------------------------------------

struct RawSetting {
  std::string name;
  bool measure_queries = false;
  std::string pragmas;  // run after the store's own connection settings
  size_t batch = 1000;
  int automerge = -1;   // -1: the server's setting; 0: FTS5's default (4); else that value
  int crisismerge = 0;  // 0: FTS5 default (16)
  logs::InsertForm form{};  // the statement form; default: the server's
};

// The one-row-per-statement form the server used before multi-row inserts.
logs::InsertForm OneRowForm() {
  logs::InsertForm f;
  f.rows_per_statement = 1;
  return f;
}

struct Rate {
  double per_s = 0;        // lines per wall-clock second
  double per_cpu_s = 0;    // lines per CPU second of the inserting thread (or the server)
  std::string queries;     // search cost on the finished store (study only)
};

// Median milliseconds of a few full-text queries on the store: how much a storage setting
// costs the search side (more FTS5 segments mean more work per query).
std::string QueryCosts(sql::Db& db) {
  auto time = [&](const std::string& q, const std::string& term) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      auto stmt = db.Prepare(q);
      if (!stmt) return -1.0;
      stmt->Bind(1, term);
      while (true) {
        auto more = stmt->Step();
        if (!more || !*more) break;
      }
      ms.push_back(Seconds(Clock::now() - t0) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  std::string out;
  for (const char* term : {"error", "kalo", "GET"}) {
    out += fmt::format(" {}: count {:.1f} ms, newest 100 {:.2f} ms;", term,
                       time("SELECT count(*) FROM logs_fts WHERE logs_fts MATCH ?", term),
                       time("SELECT rowid FROM logs_fts WHERE logs_fts MATCH ? ORDER BY rowid DESC LIMIT 100", term));
  }
  return out;
}

// Lines/s of inserting `lines` into a fresh store under `setting`.
Rate RawInsert(const std::vector<std::string>& lines, const RawSetting& setting) {
  std::string dir = TempDir();
  std::string path = dir + "/tok/logs.db";
  // The server's store settings, except that the study rows set automerge themselves.
  logs::StoreOptions options;
  if (setting.automerge >= 0) options.fts_automerge = 0;
  auto store = logs::EnsureLogDB(path, options);
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  Rate rate;
  {
    auto w = (*store)->Writer();
    sql::Db& db = w->db();
    if (!setting.pragmas.empty()) (void)db.Exec(setting.pragmas);
    if (setting.automerge > 0) {
      (void)db.Run("INSERT INTO logs_fts(logs_fts, rank) VALUES('automerge', ?)",
                   {int64_t{setting.automerge}});
    }
    if (setting.crisismerge) {
      (void)db.Run("INSERT INTO logs_fts(logs_fts, rank) VALUES('crisismerge', ?)",
                   {int64_t{setting.crisismerge}});
    }
    const std::string source = "abcdefghijklmnopqrstuvwx";
    std::vector<logs::LogRow> rows;
    auto t0 = Clock::now();
    double cpu0 = ThreadCpu();
    for (size_t i = 0; i < lines.size(); i += setting.batch) {
      size_t end = std::min(lines.size(), i + setting.batch);
      rows.clear();
      for (size_t j = i; j < end; ++j) {
        rows.push_back({source, 1797307570 + static_cast<int64_t>(j / 1000), lines[j]});
      }
      (void)db.Exec("BEGIN IMMEDIATE");
      auto out = logs::InsertLogRows(db, rows, setting.form);
      if (!out || out->inserted != static_cast<int64_t>(rows.size())) {
        std::fprintf(stderr, "insert: %s\n", out ? "rows rejected" : out.error().message.c_str());
      }
      if (auto st = db.Exec("COMMIT"); !st) std::fprintf(stderr, "commit: %s\n", st.error().message.c_str());
    }
    rate.per_s = static_cast<double>(lines.size()) / Seconds(Clock::now() - t0);
    rate.per_cpu_s = static_cast<double>(lines.size()) / (ThreadCpu() - cpu0);
    if (setting.measure_queries) rate.queries = QueryCosts(db);
  }
  (*store)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rate;
}

// Lines/s of `k` threads each inserting its share of `lines` into a store of its own (the
// machine's ceiling for k sources).
double RawInsertParallel(const std::vector<std::string>& lines, const RawSetting& setting, size_t k) {
  std::vector<std::vector<std::string>> parts(k);
  for (size_t i = 0; i < lines.size(); ++i) parts[(i / setting.batch) % k].push_back(lines[i]);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& p : parts) threads.emplace_back([&p, &setting] { RawInsert(p, setting); });
  for (auto& t : threads) t.join();
  return static_cast<double>(lines.size()) / Seconds(Clock::now() - t0);
}

// ---- end to end -----------------------------------------------------------------------

struct Body {
  std::string data;
  bool bearer;  // token in the Authorization header instead of the path
  size_t lines;
};

std::vector<Body> MakeBodies(const std::vector<std::string>& lines, size_t batch) {
  std::vector<Body> out;
  for (size_t i = 0, k = 0; i < lines.size(); i += batch, ++k) {
    std::string b;
    size_t end = std::min(lines.size(), i + batch);
    for (size_t j = i; j < end; ++j) {
      b += lines[j];
      b += '\n';
    }
    bool gz = k % 2 == 1;
    out.push_back({gz ? GzipCompress(b) : std::move(b), k % 4 >= 2, end - i});
  }
  return out;
}

int64_t MaxRowid(sql::Db& db) {
  auto row = db.QueryRow("SELECT coalesce(max(rowid), 0) AS n FROM logs");
  return row && *row ? (*row)->Int("n") : 0;
}

struct E2EResult {
  double lines_per_s = 0;
  double server_cpu_s = 0;  // CPU the server used from the first post until all was stored
  double accepted_per_s = 0;
  double seconds = 0;
  bool ok = true;
};

E2EResult RunEndToEnd(ServerUnderTest& server, const std::vector<std::string>& tokens,
                      const std::vector<Body>& bodies, int clients) {
  std::vector<int64_t> want(tokens.size(), 0);
  for (size_t i = 0; i < bodies.size(); ++i) want[i % tokens.size()] += static_cast<int64_t>(bodies[i].lines);

  std::atomic<size_t> next{0};
  std::atomic<int64_t> acked{0};
  std::atomic<bool> failed{false};
  double cpu0 = server.CpuSeconds();
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto conn = Conn::Dial(server.port());
      if (!conn) {
        failed = true;
        return;
      }
      for (size_t i; (i = next.fetch_add(1)) < bodies.size();) {
        const std::string& token = tokens[i % tokens.size()];
        const Body& b = bodies[i];
        auto r = b.bearer ? (*conn)->Do("POST", "/api/v1/ingest_logs", b.data,
                                        {"Authorization: Bearer " + token})
                          : (*conn)->Do("POST", "/api/v1/ingest_logs/" + token, b.data);
        if (!r || r->status != 200) {
          std::fprintf(stderr, "post failed: %s\n",
                       r ? fmt::format("{} {}", r->status, r->body).c_str() : r.error().message.c_str());
          failed = true;
          continue;
        }
        acked += std::stoll(r->body.substr(r->body.find(':') + 1));
      }
    });
  }
  Clock::time_point posted{};
  std::thread joiner([&] {
    for (auto& t : threads) t.join();
    posted = Clock::now();
  });

  // Poll the stores until every line is in.
  std::vector<std::unique_ptr<sql::Db>> dbs(tokens.size());
  E2EResult res;
  for (;;) {
    bool done = true;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (!dbs[i]) {
        std::string p = server.StorePath(tokens[i]);
        if (fs::exists(p)) {
          if (auto db = sql::Db::Open(p, SQLITE_OPEN_READONLY)) {
            dbs[i] = std::move(*db);
            (void)dbs[i]->Exec("PRAGMA busy_timeout=5000");
          }
        }
      }
      if (!dbs[i] || MaxRowid(*dbs[i]) < want[i]) done = false;
    }
    if (done) break;
    if (failed || Seconds(Clock::now() - t0) > 1800) {
      res.ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto t_end = Clock::now();
  double cpu1 = server.CpuSeconds();
  joiner.join();
  int64_t total = 0;
  for (auto w : want) total += w;
  res.seconds = Seconds(t_end - t0);
  res.server_cpu_s = cpu1 - cpu0;
  res.lines_per_s = static_cast<double>(total) / res.seconds;
  res.accepted_per_s = static_cast<double>(total) / Seconds(posted - t0);
  if (acked != total) {
    std::fprintf(stderr, "acknowledged %lld lines, expected %lld\n", static_cast<long long>(acked.load()),
                 static_cast<long long>(total));
    res.ok = false;
  }
  for (size_t i = 0; i < tokens.size() && res.ok; ++i) {
    auto row = dbs[i]->QueryRow("SELECT count(*) AS n FROM logs");
    if (!row || !*row || (*row)->Int("n") != want[i]) {
      std::fprintf(stderr, "store %zu holds %lld lines, expected %lld\n", i,
                   static_cast<long long>(row && *row ? (*row)->Int("n") : -1),
                   static_cast<long long>(want[i]));
      res.ok = false;
    }
  }
  return res;
}

// ---- request rate -----------------------------------------------------------------------

double Wrk(const std::string& url, const std::string& lua, int seconds, std::string* errors) {
  std::string cmd = fmt::format("wrk -t2 -c64 -d{}s -s '{}' '{}' 2>&1", seconds, lua, url);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))")) && errors) {
    *errors = m[1];
  }
  if (!std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    std::fprintf(stderr, "wrk: %s\n", out.c_str());
    return 0;
  }
  return std::stod(m[1]);
}

// nginx answering `return 200` on a free port; pid or -1.
pid_t StartNginx(const std::string& dir, int port) {
  if (!fs::exists("/usr/sbin/nginx")) return -1;
  fs::create_directories(dir + "/logs");
  std::ofstream(dir + "/nginx.conf") << fmt::format(
      "worker_processes 2; pid {0}/nginx.pid; error_log {0}/logs/error.log; daemon off;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; server {{ listen 127.0.0.1:{1}; "
      "location / {{ return 200 '{{\"logs_ingested\": 1}}\\n'; }} }} }}\n",
      dir, port);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string conf = dir + "/nginx.conf";
    ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    if (auto c = Conn::Dial(port)) {
      if (auto r = (*c)->Do("GET", "/", ""); r && r->status == 200) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

struct Args {
  std::string binary;
  size_t lines = 1'000'000;
  int clients = 4;
  size_t batch = 1000;
  bool study = false;
  bool forms = false;
  std::string forms_match;  // run only the form rows whose name contains this
  bool memstatus_off = false;
  bool raw_only = false;
  bool wrk = true;
  int wrk_seconds = 10;
  // Server for the one-row baseline: empty = `binary` with QM_INGEST_ROWS_PER_STATEMENT=1.
  std::string baseline_binary;
  bool baseline = true;
};

Args Parse(int argc, char** argv) {
  Args a;
#ifdef QM_DEFAULT_BINARY
  a.binary = QM_DEFAULT_BINARY;
#endif
  if (const char* b = std::getenv("QM_BINARY")) a.binary = b;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (s == "--binary") a.binary = value();
    else if (s == "--lines") a.lines = std::stoull(value());
    else if (s == "--clients") a.clients = std::stoi(value());
    else if (s == "--batch") a.batch = std::stoull(value());
    else if (s == "--study") a.study = true;
    else if (s == "--forms") a.forms = true;
    else if (s == "--forms-match") a.forms_match = value();
    else if (s == "--memstatus-off") a.memstatus_off = true;
    else if (s == "--raw-only") a.raw_only = true;
    else if (s == "--no-wrk") a.wrk = false;
    else if (s == "--wrk-seconds") a.wrk_seconds = std::stoi(value());
    else if (s == "--baseline-binary") a.baseline_binary = value();
    else if (s == "--no-baseline") a.baseline = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", s.c_str());
      std::exit(2);
    }
  }
  return a;
}

std::unique_ptr<ServerUnderTest> FreshServer(const std::string& binary,
                                             std::map<std::string, std::string> env = {}) {
  auto s = ServerUnderTest::Start(binary, std::move(env));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message.c_str());
    std::exit(1);
  }
  if (auto st = (*s)->CompleteSetup(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    std::exit(1);
  }
  return std::move(*s);
}

std::string Token(ServerUnderTest& s, const std::string& name) {
  auto t = s.CreateSource(name);
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().message.c_str());
    std::exit(1);
  }
  return *t;
}

}  // namespace

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args a = Parse(argc, argv);
  if (a.memstatus_off) {
    // Only this process (the raw inserts); must come before SQLite is first used.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    std::printf("SQLite memory statistics off in the benchmark process\n");
  }
  if (a.binary.empty() || !fs::exists(a.binary)) {
    std::fprintf(stderr, "server binary not found (--binary or QM_BINARY)\n");
    return 2;
  }
  auto lines = GenerateLines(a.lines);
  size_t bytes = 0;
  size_t json = 0;
  for (const auto& l : lines) {
    bytes += l.size();
    json += l.starts_with("{");
  }
  std::printf("lines: %s, %.1f bytes on average (%.0f%% JSON), %zu lines per request, %d clients\n",
              Num(static_cast<double>(lines.size())).c_str(),
              static_cast<double>(bytes) / static_cast<double>(lines.size()),
              100.0 * static_cast<double>(json) / static_cast<double>(lines.size()), a.batch, a.clients);
  std::fflush(stdout);

  // 1. Raw ceiling: the same lines, schema and PRAGMAs, in the server's statement form and in
  //    the one-row form it replaced.
  RawSetting server_form{"server writer settings", false, "", a.batch};
  RawSetting one_row_form = server_form;
  one_row_form.form = OneRowForm();
  Rate raw_old = RawInsert(lines, one_row_form);
  std::printf("raw, one row per statement (the former form), %zu rows per transaction: %s lines/s (%s lines per CPU-second)\n",
              a.batch, Num(raw_old.per_s).c_str(), Num(raw_old.per_cpu_s).c_str());
  std::fflush(stdout);
  Rate raw_rate = RawInsert(lines, server_form);
  double raw = raw_rate.per_s;
  std::printf("raw ceiling, %zu rows per statement (the server's form), %zu rows per transaction: %s lines/s (%s lines per CPU-second; %.2fx the one-row form)\n",
              server_form.form.rows_per_statement, a.batch, Num(raw).c_str(), Num(raw_rate.per_cpu_s).c_str(),
              raw / raw_old.per_s);
  std::fflush(stdout);

  double raw2 = RawInsertParallel(lines, server_form, 2);
  std::printf("raw ceiling, two stores written in parallel: %s lines/s (%.2fx one store)\n",
              Num(raw2).c_str(), raw2 / raw);
  std::fflush(stdout);

  if (a.raw_only) a.wrk = false;
  auto bodies = a.raw_only ? std::vector<Body>{} : MakeBodies(lines, a.batch);

  // 2. One source, the server's form; then the one-row baseline on the same lines.
  auto one_source = [&](ServerUnderTest& server, const char* label, const Rate& raw_ref) {
    std::string tok = Token(server, "bench");
    auto r = RunEndToEnd(server, {tok}, bodies, a.clients);
    std::printf("end to end, one source, %s: %s lines/s (all stored after %.1f s; bodies accepted at %s lines/s)%s\n",
                label, Num(r.lines_per_s).c_str(), r.seconds, Num(r.accepted_per_s).c_str(), r.ok ? "" : "  FAILED");
    std::printf("  ratio to the raw figure of the same form: %.2f\n", r.lines_per_s / raw_ref.per_s);
    double per_cpu = static_cast<double>(lines.size()) / r.server_cpu_s;
    std::printf("  server CPU: %.1f s for the run, %.0f%% of one core, %s lines per CPU-second (%.2f of raw)\n",
                r.server_cpu_s, 100 * r.server_cpu_s / r.seconds, Num(per_cpu).c_str(),
                per_cpu / raw_ref.per_cpu_s);
    std::printf("  server peak RSS: %.1f MiB\n", static_cast<double>(server.PeakRssKiB()) / 1024.0);
    std::fflush(stdout);
    return r.lines_per_s;
  };
  double one = 0;
  if (!a.raw_only) {
    auto server = FreshServer(a.binary);
    one = one_source(*server, "server's form", raw_rate);
  }
  if (!a.raw_only && a.baseline) {
    auto server = a.baseline_binary.empty()
                      ? FreshServer(a.binary, {{"QM_INGEST_ROWS_PER_STATEMENT", "1"}})
                      : FreshServer(a.baseline_binary);
    std::string label = a.baseline_binary.empty() ? "one row per statement" : "baseline binary";
    double old = one_source(*server, label.c_str(), raw_old);
    std::printf("  the server's form stores %.2fx the lines per second of the baseline\n", one / old);
    std::fflush(stdout);
  }

  // 3. Two sources.
  if (!a.raw_only) {
    auto server = FreshServer(a.binary);
    std::vector<std::string> toks = {Token(*server, "bench-a"), Token(*server, "bench-b")};
    auto r = RunEndToEnd(*server, toks, bodies, a.clients);
    std::printf("end to end, two sources together: %s lines/s (%.2fx one source, %.2f of the two-store raw ceiling; all stored after %.1f s)%s\n",
                Num(r.lines_per_s).c_str(), r.lines_per_s / one, r.lines_per_s / raw2, r.seconds,
                r.ok ? "" : "  FAILED");
    std::printf("  server CPU: %.1f s for the run, %.0f%% of one core\n", r.server_cpu_s,
                100 * r.server_cpu_s / r.seconds);
    std::printf("  server peak RSS: %.1f MiB\n", static_cast<double>(server->PeakRssKiB()) / 1024.0);
    std::fflush(stdout);
  }

  // 4. Single-line endpoint under wrk.
  if (a.wrk) {
    std::string dir = TempDir();
    std::string lua = dir + "/post.lua";
    std::string line = lines[lines.size() / 2];
    std::string escaped;
    for (char c : line) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    std::ofstream(lua) << "wrk.method = \"POST\"\nwrk.body = \"" << escaped
                       << "\"\nwrk.headers[\"Content-Type\"] = \"text/plain\"\n";
    auto server = FreshServer(a.binary);
    std::string tok = Token(*server, "wrk");
    std::string errors = "0";
    double rps = Wrk(fmt::format("http://127.0.0.1:{}/api/v1/log/{}", server->port(), tok), lua,
                     a.wrk_seconds, &errors);
    std::printf("single-line endpoint (wrk -t2 -c64 -d%ds): %s requests/s, non-2xx: %s, server peak RSS %.1f MiB\n",
                a.wrk_seconds, Num(rps).c_str(), errors.c_str(),
                static_cast<double>(server->PeakRssKiB()) / 1024.0);
    server->Stop();
    int port = FreePort();
    pid_t nginx = StartNginx(dir + "/nginx", port);
    if (nginx > 0) {
      double base = Wrk(fmt::format("http://127.0.0.1:{}/", port), lua, a.wrk_seconds, nullptr);
      std::printf("  nginx return 200 on the same machine: %s requests/s (ratio %.2f)\n",
                  Num(base).c_str(), base > 0 ? rps / base : 0.0);
      ::kill(nginx, SIGTERM);
      int status;
      ::waitpid(nginx, &status, 0);
    }
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // 5. What each storage setting does to the ceiling.
  if (a.study) {
    size_t coalesced = a.batch * 16;
    std::vector<RawSetting> settings = {
        {"rollback journal, synchronous=FULL, 2 MiB cache (SQLite defaults)", false,
         "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=-2000;", a.batch, 0},
        {"WAL, synchronous=NORMAL, 2 MiB cache", false, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-2000;",
         a.batch, 0},
        {"WAL, synchronous=NORMAL, 64 MiB cache", false, "PRAGMA synchronous=NORMAL;", a.batch, 0},
        {"WAL, synchronous=FULL, 64 MiB cache", false, "PRAGMA synchronous=FULL;", a.batch, 0},
        {fmt::format("  + {} rows per transaction (16 queued batches)", coalesced), false, "", coalesced, 0},
        {"  + FTS5 automerge=8 (server writer)", false, "", coalesced, 8},
        {"  + FTS5 automerge=16, crisismerge=64", false, "", coalesced, 16, 64},
    };
    std::printf("storage settings, raw inserts of the same lines:\n");
    for (const auto& s : settings) {
      RawSetting with_queries = s;
      with_queries.measure_queries = true;
      Rate r = RawInsert(lines, with_queries);
      std::printf("  %-70s %8s lines/s, %8s per CPU-second (%.2fx the server-settings ceiling per CPU-second)\n",
                  s.name.c_str(), Num(r.per_s).c_str(), Num(r.per_cpu_s).c_str(), r.per_cpu_s / raw_rate.per_cpu_s);
      std::printf("      search on the result:%s\n", r.queries.c_str());
      std::fflush(stdout);
    }
  }

  // 6. Statement forms and writer settings that keep the file format: rows per INSERT,
  //    one INSERT … SELECT from json_each per run of rows, secure_delete.
  if (a.forms) {
    auto values = [](size_t n) {
      logs::InsertForm f;
      f.rows_per_statement = n;
      return f;
    };
    logs::InsertForm json;
    json.kind = logs::InsertForm::Kind::kJsonEach;
    std::printf("statement forms, raw inserts of the same lines:\n");
    for (size_t txn : {a.batch, a.batch * 16}) {
      std::vector<RawSetting> settings = {
          {"one row per statement", true, "", txn, -1, 0, values(1)},
          {"16 rows per statement", true, "", txn, -1, 0, values(16)},
          {"64 rows per statement", true, "", txn, -1, 0, values(64)},
          {"256 rows per statement", true, "", txn, -1, 0, values(256)},
          {"1024 rows per statement", true, "", txn, -1, 0, values(1024)},
          {"4096 rows per statement", true, "", txn, -1, 0, values(4096)},
          {"json_each, one statement per batch", true, "", txn, -1, 0, json},
          {"server form", true, "", txn},
          {"server form + secure_delete=OFF", true, "PRAGMA secure_delete=OFF;", txn},
          {"server form + secure_delete=FAST", true, "PRAGMA secure_delete=FAST;", txn},
          {"server form, automerge=4 (FTS5 default)", true, "", txn, 0},
          {"server form, automerge=16", true, "", txn, 16},
      };
      for (const auto& st : settings) {
        if (!a.forms_match.empty() && st.name.find(a.forms_match) == std::string::npos) continue;
        Rate r = RawInsert(lines, st);
        std::printf("  %zu rows per transaction, %-40s %8s lines/s, %8s per CPU-second (%.2fx the server ceiling per CPU-second)\n",
                    txn, st.name.c_str(), Num(r.per_s).c_str(), Num(r.per_cpu_s).c_str(),
                    r.per_cpu_s / raw_rate.per_cpu_s);
        std::printf("      search on the result:%s\n", r.queries.c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

}  // namespace qm::bench

int main(int argc, char** argv) { return qm::bench::Main(argc, argv); }
