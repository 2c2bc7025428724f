// The host agent ships logs: the real agent tails files (rotation both ways, truncation,
// kills of the agent and a restart of the server) and reads a journal made by
// systemd-journal-remote, into the real server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;

// QM_AGENT overrides the path; unset or empty, the agent is expected beside the server binary.
std::string AgentPath() {
  const char* p = std::getenv("QM_AGENT");
  if (p && *p) return p;
  return std::filesystem::path(BinaryPath()).parent_path() / "quillmere-agent";
}

// Polls about every 100 ms and asks once more after the deadline, so a condition that became true
// during the last sleep still counts. The condition may run many times: one that fills a captured
// variable must reset it on each run.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// The stored documents of a source, parsed, in id order (with the row's time as "_ts").
std::vector<nlohmann::json> Documents(const RunningServer& s, const std::string& token) {
  std::vector<nlohmann::json> out;
  std::string path = StorePath(s, token);
  // A store that is not there yet, or cannot be opened or queried, counts as empty, so tests can
  // poll as soon as the source is created.
  if (!fs::exists(path)) return out;
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) return out;
  (void)(*db)->Exec("PRAGMA busy_timeout=5000");
  auto rows = (*db)->Query("SELECT msg, timestamp FROM logs ORDER BY id");
  if (!rows) return out;
  for (const auto& r : *rows) {
    // The last argument turns off exceptions: bad JSON comes back as a discarded value, and the
    // row is kept under "unparsed" so that the count still matches the table.
    auto j = nlohmann::json::parse(r.Text("msg"), nullptr, false);
    if (j.is_discarded()) j = nlohmann::json{{"unparsed", r.Text("msg")}};
    j["_ts"] = r.Int("timestamp");
    out.push_back(std::move(j));
  }
  return out;
}

std::string IngestUrl(const RunningServer& s, const std::string& token) {
  return s.Url("/api/v1/ingest_json/" + token);
}

// Appends numbered lines to <dir>/app.log, opening the path for every line, as a program that
// reopens its log does; holding `mu` pauses it.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}
  ~Writer() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          // Held across open, write and close, so a test that owns the lock knows that no line is
          // half written and that the writer has no descriptor open on the file it renames or
          // truncates.
          std::lock_guard lock(mu);
          int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0) {
            std::string line = "line " + std::to_string(written_.load()) + " of the writer\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) ++written_;
            ::close(fd);
          }
        }
        // Sleeps outside the lock, which gives a waiting test its chance to take it.
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // May be called twice, as when the destructor follows a test's own call; joinable() skips the
  // second join. The caller must not hold `mu`, or the join could wait for a thread that is itself
  // waiting for the lock.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int written() const { return written_; }
  std::mutex mu;

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

TEST(AgentLogsTest, EveryLineOnceThroughRotationTruncationKillsAndAServerRestart) {
  auto server = RunningServer::Start();
  auto source = CreateSource(*server);
  TempDir work;
  const std::string log = work.Join("logs/app.log");
  fs::create_directories(work.Join("logs"));
  { std::ofstream(log) << "old line before the agent\n"; }
  // Without --from-beginning, the line already in the file must not be shipped; the loop over the
  // documents at the end checks that.
  const std::vector<std::string> args = {"--ingest-url", IngestUrl(*server, source.token),
                                         "--file", work.Join("logs/*.log"),
                                         "--state-file", work.Join("state")};
  auto agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                               AgentPath());
  // The writer may start only once the agent is up; earlier lines could pass for old content and
  // be skipped.
  ASSERT_TRUE(agent->WaitForOutput("shipping 1 glob", 10s)) << agent->Stderr();

  Writer writer(log);
  writer.Start();
  // SIGKILL leaves the agent no chance to save anything on the way out. The new process gets the
  // same arguments, and so the same state file, and has to resume from what was recorded before
  // the kill.
  auto restart_agent = [&] {
    agent->Signal(SIGKILL);
    agent->Wait(5s);
    std::this_thread::sleep_for(300ms);
    agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                            AgentPath());
  };
  std::this_thread::sleep_for(1500ms);
  restart_agent();  // first kill
  std::this_thread::sleep_for(1000ms);
  {
    // Rename and create: the writer makes a new app.log with its next line.
    std::lock_guard lock(writer.mu);
    fs::rename(log, work.Join("logs/app.log.1"));
  }
  std::this_thread::sleep_for(1000ms);
  // The writer keeps going while the server is down, so about a second and a half of lines must
  // wait and be delivered after the restart.
  ASSERT_EQ(server->Stop(), 0);
  std::this_thread::sleep_for(1500ms);
  server->Restart();
  std::this_thread::sleep_for(1000ms);
  restart_agent();  // second kill
  std::this_thread::sleep_for(1500ms);
  {
    // Copy and truncate, once the agent has read what is there (lines written between its
    // last read and the truncation exist only in the copy, which no glob names).
    std::lock_guard lock(writer.mu);
    // The lock keeps this count still: n covers every line written so far, including those the
    // truncation is about to remove.
    const size_t n = static_cast<size_t>(writer.written());
    ASSERT_TRUE(Eventually([&] { return Documents(*server, source.token).size() >= n; }));
    fs::copy_file(log, work.Join("logs/app.log.2"));
    fs::resize_file(log, 0);
  }
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard lock(writer.mu);
    // A second rename, this time of a file that was truncated before; the writer makes a fresh
    // app.log within the second that follows.
    fs::rename(log, work.Join("logs/app.log.3"));
  }
  std::this_thread::sleep_for(1000ms);
  writer.Stop();
  const int written = writer.written();
  // Guards against an empty success: with too few lines, the kills and rotations might not have
  // hit any traffic.
  ASSERT_GT(written, 1000);

  std::map<int, int> seen;
  ASSERT_TRUE(Eventually([&] {
    // Each poll reads the whole store again; without clearing, lines stored once would be counted
    // again and look like duplicates.
    seen.clear();
    for (const auto& d : Documents(*server, source.token)) {
      std::string msg = d.value("msg", "");
      if (msg.starts_with("line ")) ++seen[std::stoi(msg.substr(5))];
    }
    return static_cast<int>(seen.size()) >= written;
  }, 40s)) << "stored " << seen.size() << " of " << written << "\n" << agent->Stderr();

  std::vector<int> twice;
  for (int i = 0; i < written; ++i) {
    ASSERT_TRUE(seen.contains(i)) << "line " << i << " was not stored";
    if (seen[i] > 1) twice.push_back(i);
  }
  // A line stored twice belongs to a batch in flight at a kill (or at the server's restart):
  // at most three runs of consecutive lines, none longer than a batch.
  int runs = 0;
  // Counts the starts of runs: for 4, 5, 6, 20, 21 only 4 and 20 do not follow their predecessor,
  // which makes two runs.
  for (size_t i = 0; i < twice.size(); ++i) runs += i == 0 || twice[i] != twice[i - 1] + 1;
  EXPECT_LE(runs, 3) << twice.size() << " lines stored twice";
  EXPECT_LT(twice.size(), 3000u);

  auto docs = Documents(*server, source.token);
  for (const auto& d : docs) {
    EXPECT_NE(d.value("msg", ""), "old line before the agent");
    // The label stays the path the line was written under, even for lines read after the file was
    // renamed.
    EXPECT_EQ(d.value("file", ""), log);
    EXPECT_FALSE(d.value("host", "").empty());
  }
  // The labels are members a query can reach.
  EXPECT_EQ(PeekText(StorePath(*server, source.token),
                     "SELECT json_extract(msg, '$.file') FROM logs LIMIT 1"),
            log);
}

TEST(AgentLogsTest, OnlyTheBatchInFlightAtAKillIsStoredTwice) {
  auto server = RunningServer::Start();
  auto source = CreateSource(*server);
  TempDir work;
  fs::create_directories(work.Join("logs"));
  const std::string log = work.Join("logs/app.log");
  { std::ofstream(log) << ""; }
  const std::vector<std::string> args = {"--ingest-url", IngestUrl(*server, source.token), "--file",
                                         log, "--state-file", work.Join("state")};
  auto agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                               AgentPath());
  ASSERT_TRUE(agent->WaitForOutput("shipping 1 glob", 10s)) << agent->Stderr();
  auto write = [&](const std::string& prefix, int n) {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < n; ++i) out << prefix << " " << i << "\n";
  };
  write("stored", 100);
  // These lines must be stored before the server is frozen; otherwise they could join the batch in
  // flight and rightly arrive twice.
  ASSERT_TRUE(Eventually([&] { return Documents(*server, source.token).size() >= 100; }));
  // The server stops answering: the next batch is on its way when the agent is killed.
  server->process().Signal(SIGSTOP);
  write("in flight", 50);
  // Time for the agent to read the lines and send them. The stopped server's sockets stay open, so
  // the kernel can still take a request that the process will not answer yet.
  std::this_thread::sleep_for(2500ms);
  agent->Signal(SIGKILL);
  agent->Wait(5s);
  // The server resumes after the agent is dead, so the old agent cannot receive an answer and
  // record the batch as delivered.
  server->process().Signal(SIGCONT);
  write("after", 30);
  agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                          AgentPath());
  std::map<std::string, int> count;
  ASSERT_TRUE(Eventually([&] {
    count.clear();
    for (const auto& d : Documents(*server, source.token)) ++count[d.value("msg", "")];
    return count.contains("after 29");
  })) << agent->Stderr();
  // The last new line has arrived, but a late copy of the batch may not have; the counts are taken
  // again after this pause.
  std::this_thread::sleep_for(1500ms);
  count.clear();
  for (const auto& d : Documents(*server, source.token)) ++count[d.value("msg", "")];
  const int in_flight = count["in flight 0"];
  EXPECT_GE(in_flight, 1);
  EXPECT_LE(in_flight, 2);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(count["stored " + std::to_string(i)], 1) << i;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(count["in flight " + std::to_string(i)], in_flight) << i;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(count["after " + std::to_string(i)], 1) << i;
}

TEST(AgentLogsTest, TheSourcePageLinePastesIntoTheConfigurationFile) {
  auto server = RunningServer::Start();
  auto source = CreateSource(*server);
  auto page = server->AdminGet("/source/" + std::to_string(source.id) + "/edit");
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  // The capture stops at the first "<", so it holds the text of the code element without its
  // closing tag.
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"(<code>(ingest_url: [^<]*)</code>)")));
  // The page is HTML, where slashes and ampersands may appear as entities; they are turned back
  // into what a browser would copy.
  std::string line = std::regex_replace(std::string(m[1]), std::regex("&#x2F;|&#47;"), "/");
  line = std::regex_replace(line, std::regex("&amp;"), "&");
  EXPECT_THAT(line, HasSubstr(source.token));

  TempDir work;
  fs::create_directories(work.Join("logs"));
  { std::ofstream(work.Join("logs/app.log")) << "{\"event\":\"a JSON line stays text\"}\n"; }
  {
    std::ofstream conf(work.Join("agent.conf"));
    // The log file exists before the agent starts, so from_beginning is needed for its line to be
    // shipped.
    conf << "# pasted from the source page\n" << line << "\nfile: " << work.Join("logs/*.log")
         << "\nfrom_beginning: yes\nstate_file: " << work.Join("state") << "\n";
  }
  ServerProcess agent(work.path(), {"--config", work.Join("agent.conf")}, {}, AgentPath());
  std::vector<nlohmann::json> docs;
  // The assignment inside the condition leaves the documents of the last poll in `docs` for the
  // checks below.
  ASSERT_TRUE(Eventually([&] { return !(docs = Documents(*server, source.token)).empty(); }))
      << agent.Stderr();
  // The line's own members are not merged into the document; its whole text sits in "msg", quotes
  // included.
  EXPECT_EQ(docs[0]["msg"], "{\"event\":\"a JSON line stays text\"}");
  EXPECT_EQ(docs[0]["file"], work.Join("logs/app.log"));
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
uint64_t RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; stoull passes over the blanks and stops at the unit,
    // so "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(AgentLogsTest, WhileTheServerIsAwayTheLinesWaitInTheFileNotInMemory) {
  auto server = RunningServer::Start();
  auto source = CreateSource(*server);
  TempDir work;
  fs::create_directories(work.Join("logs"));
  const std::string log = work.Join("logs/app.log");
  { std::ofstream(log) << ""; }
  ServerProcess agent(work.path(),
                      {"--ingest-url", IngestUrl(*server, source.token), "--file", log,
                       "--state-file", work.Join("state")},
                      {}, AgentPath());
  ASSERT_TRUE(agent.WaitForOutput("shipping 1 glob", 10s)) << agent.Stderr();
  ASSERT_EQ(server->Stop(), 0);
  // 64 MiB of lines while nothing can be posted.
  constexpr int kLines = 400000;
  {
    std::ofstream out(log, std::ios::app);
    std::string pad(150, 'p');
    // A line is at most 10 + 6 + 1 + 150 + 1 = 168 bytes, and 400000 of them make about 67 million
    // bytes, well above the ordinary memory bound below.
    for (int i = 0; i < kLines; ++i) out << "held line " << i << " " << pad << "\n";
  }
  // Memory is measured only after a post has failed, with the agent in its retry state; the two
  // extra seconds give it time to read ahead if it were going to.
  ASSERT_TRUE(agent.WaitForOutput("not stored yet, will retry", 10s)) << agent.Stderr();
  std::this_thread::sleep_for(2s);
  const uint64_t rss = RssKiB(agent.pid());
  // RssKiB returns 0 when it finds no value, which would pass the upper bound without proving
  // anything.
  EXPECT_GT(rss, 0u);
  // A sanitizer build keeps shadow memory and freed blocks in quarantine: a looser bound.
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t kRssBoundKiB = 160u * 1024;
#else
  // Less than the roughly 64 MiB in the file, so an agent that kept every waiting line in memory
  // would exceed it.
  constexpr uint64_t kRssBoundKiB = 40u * 1024;
#endif
  EXPECT_LT(rss, kRssBoundKiB) << "the agent holds what it should leave in the file";
  server->Restart();
  size_t stored = 0;
  EXPECT_TRUE(Eventually([&] {
    std::string path = StorePath(*server, source.token);
    if (!fs::exists(path)) return false;
    auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
    if (!db) return false;
    (void)(*db)->Exec("PRAGMA busy_timeout=5000");
    // Counts in SQL, since Documents() would parse up to 400000 rows on every poll.
    auto row = (*db)->QueryRow("SELECT count(*) AS n FROM logs");
    stored = row && *row ? static_cast<size_t>((*row)->Int("n")) : 0;
    return stored >= static_cast<size_t>(kLines);
  }, 120s)) << stored;
  // The wait ends at "at least"; equality then shows that no line had been stored twice by that
  // point.
  EXPECT_EQ(stored, static_cast<size_t>(kLines));
}

// Export-format text of one journal entry (fields as text, MESSAGE in the binary form so it
// may hold a line feed).
std::string ExportEntry(uint64_t realtime_us, uint64_t seq, const std::string& message,
                        const std::map<std::string, std::string>& fields) {
  std::string out = "__CURSOR=s=0;i=" + std::to_string(seq) + "\n";
  out += "__REALTIME_TIMESTAMP=" + std::to_string(realtime_us) + "\n";
  out += "__MONOTONIC_TIMESTAMP=" + std::to_string(seq * 1000) + "\n";
  out += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
  for (const auto& [k, v] : fields) out += k + "=" + v + "\n";
  out += "MESSAGE\n";
  uint64_t len = message.size();
  // The export format's binary form is the field name, a line feed, the length as 64 bits with the
  // lowest byte first, then the data. A length of 300 (0x12c) is written as 2c 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((len >> (8 * i)) & 0xff);
  // The first line feed ends the field, the second is the blank line that ends the entry.
  out += message + "\n\n";
  return out;
}

// Returns void because ASSERT_* needs that. A failure leaves this helper, not the test that called
// it.
void MakeJournal(const std::string& input, const std::string& output) {
  std::string in = output + ".export";
  { std::ofstream(in, std::ios::binary) << input; }
  std::string cmd = "/lib/systemd/systemd-journal-remote -o '" + output + "' - < '" + in +
                    "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(AgentLogsTest, JournalEntriesBecomeDocumentsWithTheirFieldsAndTime) {
  if (access("/lib/systemd/systemd-journal-remote", X_OK) != 0) {
    GTEST_SKIP() << "systemd-journal-remote is not installed";
  }
  auto server = RunningServer::Start();
  auto all = CreateSource(*server, "journal");
  auto one = CreateSource(*server, "demo");
  TempDir work;
  fs::create_directories(work.Join("journal"));
  // Ten minutes ago in microseconds, cut to a whole second, so an offset of 123456 shows up
  // unchanged as the fraction ".123456".
  const uint64_t t0 = (static_cast<uint64_t>(time(nullptr)) - 600) * 1'000'000;
  std::string input =
      ExportEntry(t0 + 123456, 1, "demo started",
                  {{"PRIORITY", "6"}, {"_SYSTEMD_UNIT", "demo.service"},
                   {"SYSLOG_IDENTIFIER", "demo"}, {"_PID", "4242"}, {"_HOSTNAME", "h1"}}) +
      ExportEntry(t0 + 2'000'000, 2, "disk on fire\n  at sector 7",
                  {{"PRIORITY", "2"}, {"_SYSTEMD_UNIT", "other.service"},
                   {"SYSLOG_IDENTIFIER", "other"}, {"_PID", "7"}}) +
      ExportEntry(t0 + 3'000'000, 3, "demo warns",
                  {{"PRIORITY", "4"}, {"_SYSTEMD_UNIT", "demo.service"},
                   {"SYSLOG_IDENTIFIER", "demo"}, {"_PID", "4242"}});
  MakeJournal(input, work.Join("journal/first.journal"));

  // Ships one directory to two sources. The unit filter follows the second --ingest-url and must
  // narrow that source alone, as the counts of 3 and 2 below require; --from-beginning is needed
  // because the entries are older than the agent.
  const std::vector<std::string> args = {
      "--ingest-url", IngestUrl(*server, all.token), "--journal-dir", work.Join("journal"),
      "--ingest-url", IngestUrl(*server, one.token), "--journal-dir", work.Join("journal"),
      "--journal-unit", "demo.service",
      "--from-beginning", "--state-file", work.Join("state")};
  auto agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                               AgentPath());
  std::vector<nlohmann::json> docs;
  ASSERT_TRUE(Eventually([&] { return (docs = Documents(*server, all.token)).size() >= 3; }))
      << agent->Stderr();
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["msg"], "demo started");
  // The level comes from PRIORITY by the syslog scale: 6 is info, 4 warning, 3 err and 2 crit.
  EXPECT_EQ(docs[0]["level"], "info");
  EXPECT_EQ(docs[0]["_SYSTEMD_UNIT"], "demo.service");
  EXPECT_EQ(docs[0]["unit"], "demo.service");
  EXPECT_EQ(docs[0]["SYSLOG_IDENTIFIER"], "demo");
  // Written into the journal as text, but expected in the document as a number.
  EXPECT_EQ(docs[0]["_PID"], 4242);
  EXPECT_FALSE(docs[0].value("host", "").empty());
  // The entry's own time, to the microsecond in the document and in the row.
  EXPECT_EQ(docs[0]["time"].get<std::string>().substr(19), ".123456Z");
  // The row keeps whole seconds, so the fraction is dropped; the second entry, two seconds later,
  // must show exactly t0 + 2.
  EXPECT_EQ(docs[0]["_ts"], static_cast<int64_t>(t0 / 1'000'000));
  EXPECT_EQ(docs[1]["msg"], "disk on fire\n  at sector 7");
  EXPECT_EQ(docs[1]["level"], "crit");
  EXPECT_EQ(docs[1]["_ts"], static_cast<int64_t>(t0 / 1'000'000 + 2));
  EXPECT_EQ(docs[2]["level"], "warning");

  // The unit filter: only demo.service's entries.
  ASSERT_TRUE(Eventually([&] { return (docs = Documents(*server, one.token)).size() >= 2; }));
  // Two documents are already there; the pause gives the entry of other.service time to turn up if
  // the filter let it through.
  std::this_thread::sleep_for(1500ms);
  docs = Documents(*server, one.token);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0]["msg"], "demo started");
  EXPECT_EQ(docs[1]["msg"], "demo warns");

  // Killed and started again with new entries in another file: only those arrive, once.
  std::this_thread::sleep_for(500ms);
  // The positions of the first entries must be in the state file by now. Otherwise the new agent
  // would send them again and the exact counts of 4 and 3 below would fail.
  agent->Signal(SIGKILL);
  agent->Wait(5s);
  MakeJournal(ExportEntry(t0 + 4'000'000, 4, "after the restart",
                          {{"PRIORITY", "3"}, {"_SYSTEMD_UNIT", "demo.service"}}),
              work.Join("journal/second.journal"));
  agent = std::make_unique<ServerProcess>(work.path(), args, std::map<std::string, std::string>{},
                                          AgentPath());
  ASSERT_TRUE(Eventually([&] { return Documents(*server, one.token).size() >= 3; }))
      << agent->Stderr();
  std::this_thread::sleep_for(1500ms);
  docs = Documents(*server, all.token);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[3]["msg"], "after the restart");
  EXPECT_EQ(docs[3]["level"], "err");
  EXPECT_EQ(Documents(*server, one.token).size(), 3u);
}

TEST(AgentLogsTest, GarbageAHugeLineAndAnUnreadableFileDoNotStopTheOthers) {
  auto server = RunningServer::Start();
  auto source = CreateSource(*server);
  TempDir work;
  // The agent runs as an unprivileged user, so a file without permissions is unreadable.
  ASSERT_EQ(::chmod(work.path().c_str(), 0777), 0);
  fs::create_directories(work.Join("logs"));
  ASSERT_EQ(::chmod(work.Join("logs").c_str(), 0777), 0);
  std::vector<std::string> args = {
      "--ingest-url", IngestUrl(*server, source.token), "--file", work.Join("logs/*.log"),
      "--state-file", work.Join("state/state")};
  std::string program = AgentPath();
  // Root can read a file whatever its mode, so under root the agent is started through setpriv
  // with another user ID, its own path becoming an argument. That user also needs the directories
  // opened to 0777 here, the state directory in particular.
  if (geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  fs::create_directories(work.Join("state"));
  ASSERT_EQ(::chmod(work.Join("state").c_str(), 0777), 0);
  { std::ofstream(work.Join("logs/secret.log")) << "nobody may read this\n"; }
  // Mode 0 is set before the agent starts, so it meets the file as unreadable on its first look.
  ASSERT_EQ(::chmod(work.Join("logs/secret.log").c_str(), 0), 0);
  ServerProcess agent(work.path(), args, {}, program);
  ASSERT_TRUE(agent.WaitForOutput("shipping 1 glob", 10s)) << agent.Stderr();
  EXPECT_TRUE(agent.WaitForOutput("cannot read " + work.Join("logs/secret.log"), 5s));

  std::string garbage;
  // The fixed seed gives the same bytes on every run. They may include line feeds, so the garbage
  // can count as many lines.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) garbage += static_cast<char>(rng() & 0xff);
  const std::string huge(10 << 20, 'x');
  {
    std::ofstream f(work.Join("logs/bad.log"), std::ios::binary | std::ios::app);
    // A plain line after each bad piece shows that reading picks up again at the next line feed.
    f << "before the garbage\n" << garbage << "\nafter the garbage\n" << huge
      << "\nafter the huge line\n";
  }
  std::vector<nlohmann::json> docs;
  auto has = [&](const std::string& msg) {
    for (const auto& d : docs)
      if (d.value("msg", "") == msg) return true;
    return false;
  };
  ASSERT_TRUE(Eventually([&] {
    docs = Documents(*server, source.token);
    // This is the last line of bad.log, so the wait ends only when the agent has got past the
    // garbage and the 10 MiB line.
    return has("after the huge line");
  })) << agent.Stderr();
  EXPECT_TRUE(has("before the garbage"));
  EXPECT_TRUE(has("after the garbage"));
  EXPECT_FALSE(has("nobody may read this"));
  size_t longest = 0;
  for (const auto& d : docs) {
    std::string m = d.value("msg", "");
    // Looks for what is left of the huge line; the garbage may add many other documents, which
    // just have to stay within the size limit.
    if (m.starts_with("xxxx")) {
      longest = std::max(longest, m.size());
    }
    EXPECT_LE(d.dump().size(), 70000u);
  }
  // Cut as the server cuts a long line, and a little more so the whole document fits one
  // record.
  EXPECT_GT(longest, 65000u);
  // With the check above, the cut must fall between 65001 and 65535 characters.
  EXPECT_LE(longest, 65535u);

  // Made readable, the file is picked up at the next scan.
  ASSERT_EQ(::chmod(work.Join("logs/secret.log").c_str(), 0644), 0);
  // The line was written before the agent started, and it is still expected once the file can be
  // read.
  EXPECT_TRUE(Eventually([&] {
    docs = Documents(*server, source.token);
    return has("nobody may read this");
  }));
}

}  // namespace
}  // namespace qm::testing::logs
