// Bounds of the open check-in routes through the real binary: long fields cut or refused,
// the host agent key (with the real agent sending it), caps on hosts, new hosts per address
// and cron jobs, processes only for known hosts, and the paged host, process and job lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/sqlite.h"
#include "logs_test_support.h"
#include "support/server_process.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests each start a server of their own, send check-ins over HTTP and then read the database
// file, because a refusal must also leave nothing behind. Where a limit needs hundreds of rows,
// helpers write them straight into SQLite; sending them would be slow and would use up the
// allowance of new hosts per address. Requests then land just below, at and just past the limit.
// Conditions that depend on a running agent process are polled, while the server's own answers are
// checked at once.
constexpr const char* kAgentKey = "k3y-0f-the-agents-1234";

// QM_AGENT wins when it is set and not empty; otherwise the agent is expected in the same
// directory as the binary named by BinaryPath().
std::string AgentPath() {
  const char* p = std::getenv("QM_AGENT");
  if (p && *p) return p;
  return std::filesystem::path(BinaryPath()).parent_path() / "quillmere-agent";
}

// Calls cond repeatedly, so it must be harmless to repeat. One more call after the deadline gives
// a condition met during the last sleep its chance.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Carries no administrator login, unlike AdminGet, so a 200 shows that the route itself accepted
// the request.
HttpResponse GetWith(const RunningServer& s, const std::string& path,
                     std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.url = s.Url(path);
  r.headers = std::move(headers);
  return Send(r);
}

// Joins the JSON without escaping, so callers must not pass quotes, backslashes or control
// characters.
std::string HostBody(const std::string& id, const std::string& hostname = "h") {
  return R"({"host_id":")" + id + R"(","hostname":")" + hostname + "\"}";
}

// A writable handle on the server's main database, to set up many rows quickly.
std::unique_ptr<sql::Db> OpenDb(const RunningServer& s) {
  auto db = sql::Db::Open(s.DbPath());
  EXPECT_TRUE(db);
  // The server process uses the same file; a statement that finds it locked waits up to 10 s
  // instead of failing with a busy error.
  EXPECT_TRUE((*db)->Exec("PRAGMA busy_timeout = 10000"));
  return std::move(*db);
}

// Adds hosts from up to but not including to: 0 and 995 give seed-0000 to seed-0994. One
// transaction saves a commit for every row. The rows bypass the check-in route, so they count
// towards the total of hosts but not towards the new hosts of an address. An ASSERT failing here
// ends this helper, not the calling test.
void AddHosts(sql::Db& db, int from, int to, const std::string& pad = "") {
  ASSERT_TRUE(db.Exec("BEGIN"));
  for (int i = from; i < to; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "seed-%04d", i);
    ASSERT_TRUE(db.Run("INSERT INTO hosts (host_id, hostname, first_seen, last_seen, os_version, "
                       "kernel_version, architecture, qm_agent_version, external_ip, max_checkin, "
                       "is_active) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 1)",
                       {std::string(id), id + pad, "2026-01-01 00:00:00+00:00",
                        "2026-01-01 00:00:00+00:00", pad, pad, pad, pad, pad}));
  }
  ASSERT_TRUE(db.Exec("COMMIT"));
}

// Row i is stamped i seconds after a fixed start, so the age order is known and a test can compute
// which rows a clean-up leaves.
void AddCronRows(sql::Db& db, const std::string& job, int rows) {
  ASSERT_TRUE(db.Exec("BEGIN"));
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(db.Run("INSERT INTO cron_logs (created_at, updated_at, job_name, state, timestamp, "
                       "ip, user_agent) VALUES (?, ?, ?, 'complete', ?, '', '')",
                       {"2026-01-01 00:00:00+00:00", "2026-01-01 00:00:00+00:00", job,
                        int64_t{1767225600} + i}));
  }
  ASSERT_TRUE(db.Exec("COMMIT"));
}

// The key is read from the table because the answer is just a redirect. The query has no filter,
// so call this once per server.
std::string CreateAPIKey(const RunningServer& s) {
  EXPECT_EQ(s.AdminPostForm("/api_keys/create", "").status, 302);
  return PeekText(s.DbPath(), "SELECT key FROM api_keys");
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". To count rows, pass text that a row contains exactly once.
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(CheckinBounds, LongFieldsAreCutOrRefused) {
  auto server = RunningServer::Start();
  const std::string key = CreateAPIKey(*server);
  // The process case below posts for this host; without it the server would answer 404 before the
  // field lengths mattered.
  ASSERT_EQ(Post(*server, "/api/v1/host", HostBody("known")).status, 200);
  const std::string big(900'000, 'x');
  // 200 characters of two bytes make 400 bytes. The expected 256 bytes are 128 characters, which
  // shows that the limit counts bytes: a limit of 256 characters would leave all 400.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é: cut on a character boundary
    return s;
  }();
  struct Case {
    const char* what;
    std::function<HttpResponse()> send;
    int status;
    std::string query;  // on the main database after the request
    std::string want;
  };
  // The order matters, because some queries have no filter. The refused job name expects an empty
  // cron_logs, and the 256-byte name expects to be its single row, so both must run before the
  // state-job case adds another. Sizes sit right at the limits: 4097 is one byte over 4 KiB, and
  // 257 against 256 shows that the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"host name of 900 KB is cut",
       [&] { return Post(*server, "/api/v1/host", HostBody("long-name", big)); }, 200,
       "SELECT length(hostname) FROM hosts WHERE host_id = 'long-name'", "256"},
      {"OS version is cut at a character boundary",
       [&] {
         return Post(*server, "/api/v1/host",
                     R"({"host_id":"long-os","os_version":")" + accented + "\"}");
       },
       200, "SELECT length(CAST(os_version AS BLOB)) FROM hosts WHERE host_id = 'long-os'", "256"},
      {"a host id over 4 KiB is refused",
       [&] { return Post(*server, "/api/v1/host", HostBody(std::string(4097, 'i'))); }, 400,
       "SELECT count(*) FROM hosts WHERE length(host_id) > 4096", "0"},
      {"process name and user are cut",
       [&] {
         return Post(*server, "/api/v1/proc/known",
                     R"([{"cmd":"c","name":")" + std::string(20000, 'n') + R"(","username":")" +
                         std::string(20000, 'u') + "\"}]");
       },
       200, "SELECT length(name) || ' ' || length(username) FROM procs WHERE cmd = 'c'",
       "256 256"},
      {"a cron job name over 256 bytes is refused",
       [&] { return GetWith(*server, "/p/" + key + "/" + std::string(257, 'j')); }, 400,
       "SELECT count(*) FROM cron_logs", "0"},
      {"a cron job name of 256 bytes is kept",
       [&] { return GetWith(*server, "/p/" + key + "/" + std::string(256, 'j')); }, 200,
       "SELECT length(job_name) FROM cron_logs", "256"},
      // The address is the client's as the pipeline found it: a header from an untrusted peer
      // is not believed, so the 15 KB Fly-Client-IP leaves no trace.
      {"cron state and User-Agent are cut; the address is the peer's",
       [&] {
         // 15 KB each: together they stay inside the 64 KiB header limit.
         return GetWith(*server, "/p/" + key + "/state-job?state=" + std::string(15000, 's'),
                        {"User-Agent: " + std::string(15000, 'a'),
                         "Fly-Client-IP: " + std::string(15000, '1')});
       },
       200,
       "SELECT length(state) || ' ' || length(user_agent) || ' ' || length(ip) FROM cron_logs "
       "WHERE job_name = 'state-job'",
       "256 256 9"},
  };
  for (const auto& c : cases) {
    auto r = c.send();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_EQ(PeekText(server->DbPath(), c.query), c.want) << c.what;
  }
}

TEST(CheckinBounds, TheAgentKeyGuardsBothCheckinsAndTheRealAgentSendsIt) {
  auto server = RunningServer::Start();
  // A key that is too short is not saved.
  (void)server->AdminPostForm("/settings", "hosts.agent_key=short");
  EXPECT_EQ(PeekText(server->DbPath(),
                     "SELECT setting_value FROM settings WHERE setting_name = 'agent_key'"),
            "");
  // Accepted because no key is set yet. The table below sends the same host again without a key
  // and expects 401, so being known does not exempt a host.
  ASSERT_EQ(Post(*server, "/api/v1/host", HostBody("before-key")).status, 200);
  ASSERT_EQ(server->AdminPostForm("/settings", std::string("hosts.agent_key=") + kAgentKey).status,
            200);
  ASSERT_EQ(PeekText(server->DbPath(),
                     "SELECT setting_value FROM settings WHERE setting_name = 'agent_key'"),
            kAgentKey);

  const std::string good = std::string("Authorization: Bearer ") + kAgentKey;
  struct Case {
    const char* what;
    std::string path, body;
    std::vector<std::string> headers;
    int status;
  };
  // Runs in order: k1 is first stored by the "host, key" case. The process cases come after it, so
  // their 401 is due to the missing key and not to an unknown host.
  for (const auto& c : std::vector<Case>{
           {"host, no key", "/api/v1/host", HostBody("k1"), {}, 401},
           {"host, wrong key", "/api/v1/host", HostBody("k1"), {"Authorization: Bearer nope"}, 401},
           {"host, key as Basic", "/api/v1/host", HostBody("k1"),
            {std::string("Authorization: Basic ") + kAgentKey}, 401},
           {"host, known host without key", "/api/v1/host", HostBody("before-key"), {}, 401},
           {"host, key", "/api/v1/host", HostBody("k1"), {good}, 200},
           {"processes, no key", "/api/v1/proc/k1", R"([{"cmd":"nokey"}])", {}, 401},
           {"processes, key", "/api/v1/proc/k1", R"([{"cmd":"withkey"}])", {good}, 200},
       }) {
    auto r = Post(*server, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // Must run before the agents start, since they add processes of their own. Had the refused
  // request been stored, the list would also contain nokey.
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT group_concat(cmd) FROM procs"), "withkey");

  // The real agent: with the key from the environment, from a key file, and without a key.
  std::ofstream(server->dir().Join("agent.key")) << kAgentKey << "\n";
  struct Run {
    const char* what;
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
  };
  // The key file ends with a line break, so this run passes only if the agent leaves it out of the
  // key it sends.
  for (const auto& run : std::vector<Run>{
           {"env", {}, {{"QM_AGENT_KEY", kAgentKey}}},
           {"file", {"--key-file", server->dir().Join("agent.key")}, {}}}) {
    // A separate state file per run keeps the second agent from taking over the first one's host
    // id; the first run's processes would then satisfy the check below.
    std::string state = server->dir().Join(std::string("agent-") + run.what + "/state");
    std::vector<std::string> args = {"--server", server->Url(""), "--interval", "1s",
                                     "--state-file", state};
    args.insert(args.end(), run.extra_args.begin(), run.extra_args.end());
    ServerProcess agent(server->dir().path(), args, run.env, AgentPath());
    ASSERT_TRUE(Eventually([&] { return std::ifstream(state).good(); })) << agent.Stderr();
    std::string line;
    std::getline(std::ifstream(state) >> std::ws, line);
    // The host id is what follows the first 8 characters of the line. A shorter line would make
    // substr throw.
    const std::string id = line.substr(8);
    // Rows under this id prove both check-ins: processes are stored only for a known host, so the
    // host request must have been accepted first.
    EXPECT_TRUE(Eventually([&] {
      return PeekText(server->DbPath(), "SELECT count(*) FROM procs WHERE host_id = ?", {id}) != "0";
    })) << run.what << ": " << agent.Stderr();
    // The agent must end by itself with status 0 on SIGTERM, and it is gone before the next run
    // starts.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0);
  }
  std::string state = server->dir().Join("agent-none/state");
  ServerProcess keyless(server->dir().path(),
                        {"--server", server->Url(""), "--interval", "1s", "--state-file", state},
                        {}, AgentPath());
  // The refusal is looked for in the agent's own output, so the agent must report the status and
  // not fail silently.
  EXPECT_TRUE(Eventually([&] { return keyless.Stderr().find("status 401") != std::string::npos; }))
      << keyless.Stderr();
}

TEST(CheckinBounds, HostCapsAndProcessesOfUnknownHosts) {
  auto server = RunningServer::Start();
  // Processes of a host that never checked in are refused and not stored.
  auto r = Post(*server, "/api/v1/proc/never-seen", R"([{"cmd":"x"}])");
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, HasSubstr("unknown host"));
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT count(*) FROM procs"), "0");

  // At 1,000 hosts a new one is refused; known hosts go on checking in.
  auto db = OpenDb(*server);
  // 995 seeded hosts plus the 5 sent next make exactly 1000, so the request after them is the
  // first over the cap.
  AddHosts(*db, 0, 995);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Post(*server, "/api/v1/host", HostBody("new-" + std::to_string(i))).status, 200) << i;
  }
  r = Post(*server, "/api/v1/host", HostBody("one-too-many"));
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("at most 1000 hosts"));
  // At the cap a known id is an update, not an addition. The changed name proves that it was
  // written and not merely answered with 200.
  EXPECT_EQ(Post(*server, "/api/v1/host", HostBody("seed-0001", "renamed")).status, 200);
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT count(*) FROM hosts"), "1000");
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT hostname FROM hosts WHERE host_id = 'seed-0001'"),
            "renamed");

  // One address adds at most 100 new hosts an hour (5 are spent above; the one refused at the
  // cap spends none, so addresses that only meet the cap leave nothing in memory).
  ASSERT_TRUE(db->Exec("DELETE FROM hosts WHERE host_id LIKE 'seed-%'"));
  // With the seeds deleted 5 hosts remain, far below the cap of 1000, so a refusal in this loop
  // can come only from the hourly limit. Of 100 new hosts 5 are spent, which leaves 95: burst-0 to
  // burst-94 pass and burst-95 is refused.
  int added = 0;
  for (int i = 0; i < 120; ++i) {
    r = Post(*server, "/api/v1/host", HostBody("burst-" + std::to_string(i)));
    if (r.status != 200) break;
    ++added;
  }
  EXPECT_EQ(added, 95);
  // The loop breaks on the first refusal, so r still holds that answer. It is 429 with a retry
  // time, unlike the 403 at the cap, because waiting helps here.
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.Header("retry-after"), "3600");
  // The allowance is spent, yet a host that is already known gets through.
  EXPECT_EQ(Post(*server, "/api/v1/host", HostBody("burst-0", "still-here")).status, 200);
}

TEST(CheckinBounds, CronJobCapAndKeptCheckins) {
  auto server = RunningServer::Start();
  const std::string key = CreateAPIKey(*server);
  auto db = OpenDb(*server);
  // Makes job-0 to job-998, which is 999 jobs. Only job-0 gets 600 rows, more than the 500 that
  // are kept.
  for (int i = 0; i < 999; ++i) AddCronRows(*db, "job-" + std::to_string(i), i == 0 ? 600 : 1);
  // Despite its number this is the 1000th distinct job, the last one allowed; job-1001 is then the
  // first over the cap.
  EXPECT_EQ(GetWith(*server, "/p/" + key + "/job-1000").status, 200);
  auto r = GetWith(*server, "/p/" + key + "/job-1001");
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("at most 1000 cron jobs"));
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT count(*) FROM cron_logs WHERE job_name = 'job-1001'"),
            "0");
  // A known job checks in at the cap, and keeps its 500 newest check-ins.
  EXPECT_EQ(GetWith(*server, "/p/" + key + "/job-0?state=complete").status, 200);
  EXPECT_EQ(PeekText(server->DbPath(), "SELECT count(*) FROM cron_logs WHERE job_name = 'job-0'"),
            "500");
  // 600 seeded rows and the new one make 601. Keeping 500 drops the 101 oldest, offsets 0 to 100,
  // so the oldest left has offset 101. The count alone would not show that the right end was
  // dropped.
  EXPECT_EQ(PeekText(server->DbPath(),
                     "SELECT min(timestamp) FROM cron_logs WHERE job_name = 'job-0'"),
            std::to_string(1767225600 + 101));
}

TEST(CheckinBounds, LongListsArePaged) {
  auto server = RunningServer::Start();
  auto db = OpenDb(*server);
  // The padding makes every host row large, which the page size check near the end relies on.
  AddHosts(*db, 0, 1000, std::string(250, 'p'));
  ASSERT_TRUE(db->Exec("BEGIN"));
  for (int i = 0; i < 450; ++i) {
    ASSERT_TRUE(db->Run("INSERT INTO procs (host_id, cmd, pid, name, first_seen, last_seen, "
                        "create_time, username) VALUES ('seed-0000', ?, ?, 'n', ?, ?, 0, 'u')",
                        {"/bin/cmd-" + std::to_string(i), int64_t{i}, "2026-01-01 00:00:00+00:00",
                         "2026-01-01 00:00:00+00:00"}));
  }
  ASSERT_TRUE(db->Exec("COMMIT"));
  for (int i = 0; i < 150; ++i) AddCronRows(*db, "job-" + std::to_string(1000 + i), 1);

  struct Case {
    std::string path;     // without the page parameter
    std::string row;      // text each listed row carries once
    size_t per_page, total;
  };
  for (const auto& c : std::vector<Case>{
           {"/hosts", "data-href=\"/host/", 100, 1000},
           {"/host/seed-0000/procs", "title=\"PID ", 200, 450},
           {"/crons", "class=\"cron-job-row\"", 100, 150}}) {
    // Rounds up: 1000 by 100 gives 10 pages, 450 by 200 gives (450 + 199) / 200 = 3, and 150 by
    // 100 gives 2.
    const size_t pages = (c.total + c.per_page - 1) / c.per_page;
    const std::string sep = c.path.find('?') == std::string::npos ? "?" : "&";
    auto first = server->AdminGet(c.path);
    ASSERT_EQ(first.status, 200) << c.path;
    EXPECT_EQ(Count(first.body, c.row), c.per_page) << c.path;
    EXPECT_THAT(first.body, HasSubstr("Page 1 of " + std::to_string(pages))) << c.path;
    EXPECT_THAT(first.body, HasSubstr(c.path + sep + "page=2")) << c.path;
    EXPECT_THAT(first.body, Not(HasSubstr("rel=\"prev\""))) << c.path;
    auto last = server->AdminGet(c.path + sep + "page=" + std::to_string(pages));
    // The last page holds the remainder, or a full page when the total divides evenly: 1000 - 9 *
    // 100 = 100 hosts, 450 - 2 * 200 = 50 processes, 150 - 100 = 50 jobs.
    EXPECT_EQ(Count(last.body, c.row), c.total - (pages - 1) * c.per_page) << c.path;
    EXPECT_THAT(last.body, Not(HasSubstr("rel=\"next\""))) << c.path;
    // Past the end shows the last page; text shows the first.
    EXPECT_EQ(Count(server->AdminGet(c.path + sep + "page=9999").body, c.row),
              c.total - (pages - 1) * c.per_page)
        << c.path;
    EXPECT_EQ(Count(server->AdminGet(c.path + sep + "page=x").body, c.row), c.per_page) << c.path;
  }
  // 1,000 hosts with 250-byte fields: one page stays small.
  EXPECT_LT(server->AdminGet("/hosts").body.size(), size_t{512} << 10);
  // The process search keeps its term across pages and counts all matches.
  auto found = server->AdminGet("/host/seed-0000/procs?q=cmd-1");
  EXPECT_THAT(found.body, HasSubstr("111 processes"));  // 1, 10-19, 100-199
  // 111 matches fit on one page of 200, so there must be no link to a second.
  EXPECT_THAT(found.body, Not(HasSubstr("page=2")));
  // This term matches all 450 processes, so there is a second page, and its link must carry q
  // along or the next page would drop the search. The & appears as &amp; because the link stands
  // in HTML.
  found = server->AdminGet("/host/seed-0000/procs?q=cmd");
  EXPECT_THAT(found.body, HasSubstr("/host/seed-0000/procs?q=cmd&amp;page=2"));
}

}  // namespace
}  // namespace qm::testing::logs
