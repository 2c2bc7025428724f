// The agent's parts: options, reading a /proc fixture, the report bodies, the state file,
// the retry schedule and the systemd unit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/machine.h"
#include "agent/options.h"
#include "agent/report.h"
#include "agent/schedule.h"
#include "agent/service_install.h"
#include "agent/state_file.h"
#include "strutil/path_escape.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;

// A temporary directory for one test, removed with its contents when the object goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_agent_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer itself, so tmpl holds the real name afterwards.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Creates missing parent directories, so "42/stat" works in one call, and returns the full path.
  // Binary mode keeps the content byte for byte, embedded NULs included.
  std::string Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AgentOptionsTest, FlagsEnvironmentAndErrors) {
  // Covers the three spellings of a flag: a separate value, a single dash, and "=". The server
  // flag beats its environment variable, while the external address, given no flag, is taken from
  // the environment.
  auto o =
      ParseOptions({"--server", "http://127.0.0.1:8080/", "-interval=5s", "--state-file=/tmp/s"},
                   {{"QM_AGENT_SERVER", "http://ignored"}, {"QM_AGENT_EXTERNAL_IP", "9.9.9.9"}});
  ASSERT_TRUE(o) << o.error().message;
  // The trailing slash is gone, so a path such as /api/v1/host can be appended directly.
  EXPECT_EQ(o->server, "http://127.0.0.1:8080");
  EXPECT_EQ(o->interval, 5 * timeutil::kSecond);
  EXPECT_EQ(o->state_file, "/tmp/s");
  EXPECT_EQ(o->external_ip, "9.9.9.9");
  EXPECT_FALSE(o->install);

  o = ParseOptions({"-install"}, {{"QM_AGENT_SERVER", "https://logs.example.com"}});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->install);
  EXPECT_EQ(o->interval, 60 * timeutil::kSecond);
  EXPECT_EQ(o->state_file, kDefaultStateFile);
  // The flags are rebuilt from the parsed values: 60 s comes back as "1m0s", defaults are written
  // out, and neither the install switch nor the empty external address appears.
  EXPECT_EQ(ToFlags(*o),
            (std::vector<std::string>{"--server", "https://logs.example.com", "--interval", "1m0s",
                                      "--state-file", kDefaultStateFile}));

  // Each row must be refused with a message containing error_part, which ties the failure to the
  // intended check and not to some other one.
  const struct {
    std::vector<std::string> args;
    const char* error_part;
  } bad[] = {
      {{}, "--server"},
      {{"--server", "ftp://x"}, "http://"},
      {{"--server", "http://a b"}, "http://"},
      {{"--server", "http://x", "--interval", "soon"}, "time: invalid duration"},
      {{"--server", "http://x", "--interval", "10ms"}, "at least 1s"},
      {{"--server", "http://x", "--colour"}, "unknown flag"},
      {{"--server"}, "needs a value"},
      {{"--server", "http://x", "extra"}, "unexpected argument"},
  };
  for (const auto& c : bad) {
    auto r = ParseOptions(c.args, {});
    ASSERT_FALSE(r) << c.error_part;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
  }
  // Accepted although no server is given, while the empty argument list in the table above is
  // refused for that reason.
  EXPECT_TRUE(ParseOptions({"-v"}, {}));
}

TEST(AgentOptionsTest, TheKeyComesFromAFileTheEnvironmentOrASystemdCredential) {
  ScratchDir d;
  // Leading blanks and the second line must both be dropped: the expected key is the trimmed first
  // line.
  const std::string file = d.Write("key", "  file-key-0123456789\nsecond line\n");
  // The variable names a directory, hence parent_path(); the key is looked up in it under the name
  // agent-key.
  const std::string creds = fs::path(d.Write("creds/agent-key", "cred-key-0123456789\n")).parent_path();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string key;  // expected; empty with `error` set means a refusal
    // Null means the options must parse and yield `key`.
    const char* error = nullptr;
  };
  const std::vector<std::string> server = {"--server", "http://x"};
  // Puts a valid server in front of the extra flags, so a refusal can't come from a missing
  // server.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), server.begin(), server.end());
    return extra;
  };
  // The rows fix the precedence: a key file beats QM_AGENT_KEY, which beats the systemd
  // credential. They also separate two kinds of absence: a key file that was named must exist and
  // hold a key, whereas a credential directory without one just means no key.
  for (const auto& c : std::vector<Case>{
           {"none", server, {}, ""},
           {"file flag", with({"--key-file", file}), {{"QM_AGENT_KEY", "env-key"}}, "file-key-0123456789"},
           {"file variable", server, {{"QM_AGENT_KEY_FILE", file}}, "file-key-0123456789"},
           {"key variable", server, {{"QM_AGENT_KEY", "env-key"}, {"CREDENTIALS_DIRECTORY", creds}},
            "env-key"},
           {"credential", server, {{"CREDENTIALS_DIRECTORY", creds}}, "cred-key-0123456789"},
           {"credential directory without the key", server,
            {{"CREDENTIALS_DIRECTORY", d.path() + "/nothing"}}, ""},
           {"missing file", with({"--key-file", d.path() + "/absent"}), {}, "", "cannot read"},
           {"empty file", with({"--key-file", d.Write("empty", "\n")}), {}, "", "is empty"},
           {"blank inside", server, {{"QM_AGENT_KEY", "two words"}}, "", "without blanks"},
           {"header injection", server, {{"QM_AGENT_KEY", "k\r\nX-Evil: 1"}}, "", "without blanks"},
           {"path with a blank", with({"--key-file", "/a b"}), {}, "", "without blanks"},
       }) {
    auto o = ParseOptions(c.args, c.env);
    if (c.error) {
      ASSERT_FALSE(o) << c.what;
      EXPECT_NE(o.error().message.find(c.error), std::string::npos) << c.what << ": " << o.error().message;
      continue;
    }
    ASSERT_TRUE(o) << c.what << ": " << o.error().message;
    EXPECT_EQ(o->key, c.key) << c.what;
    // The key never becomes a flag of the unit.
    for (const auto& f : ToFlags(*o)) EXPECT_EQ(f.find(c.key.empty() ? "\x01" : c.key), std::string::npos);
  }
  // -v does not need a readable key file.
  EXPECT_TRUE(ParseOptions({"-v", "--key-file", d.path() + "/absent"}, {}));
  // The unit hands the file over as a credential.
  std::string unit = UnitFile("/x", {"--server", "http://x"}, "", "/etc/quillmere-agent/key");
  EXPECT_NE(unit.find("LoadCredential=agent-key:/etc/quillmere-agent/key\n"), std::string::npos);
  // With no key file given, the unit must not mention a credential at all.
  EXPECT_EQ(UnitFile("/x", {}).find("LoadCredential"), std::string::npos);
}

TEST(AgentMachineTest, ReadsProcessesFromAProcTree) {
  ScratchDir proc;
  proc.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  proc.Write("uptime", "12345.67 222.00\n");
  // A name with blanks and parentheses; start time 250 ticks after boot.
  std::string rest = "S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 ";
  // `rest` fills fields 3 to 21 of the stat line, so the number after it is field 22, the start
  // time in ticks. The name holds both blanks and ")", so splitting at the first blank or the
  // first ")" would shift the fields.
  proc.Write("42/stat", "42 (my (odd) proc) " + rest + "250 1000 10\n");
  // The length is explicit because the arguments are separated by NULs: 13 + 7 + 10 = 30 bytes. A
  // plain literal would end at the first one.
  proc.Write("42/cmdline", std::string("/usr/bin/odd\0--flag\0two words\0", 30));
  proc.Write("7/stat", "7 (kworker/0:1) " + rest + "0 0 0\n");
  // An empty command line falls back to the name in brackets, expected below as "[kworker/0:1]".
  proc.Write("7/cmdline", "");
  proc.Write("9/stat", "9 (long) " + rest + "0 0 0\n");
  // Longer than kMaxCmdBytes, so the command must come back cut to exactly that size.
  proc.Write("9/cmdline", std::string(5000, 'x'));
  proc.Write("self/stat", "not a pid dir");
  proc.Write("0042x/stat", "not a pid dir either");
  auto procs = ReadProcesses(proc.path());
  ASSERT_TRUE(procs) << procs.error().message;
  // Directories 42, 7 and 9 count; "self" and "0042x" are not plain numbers and are passed over
  // without an error.
  ASSERT_EQ(procs->size(), 3u);
  std::map<int64_t, ProcessInfo> by_pid;
  for (auto& p : *procs) by_pid[p.pid] = p;
  const long ticks = sysconf(_SC_CLK_TCK);
  EXPECT_EQ(by_pid[42].name, "my (odd) proc");
  EXPECT_EQ(by_pid[42].cmd, "/usr/bin/odd --flag two words");
  // Boot time plus whole seconds since boot. At 100 ticks per second, 250 / 100 is 2, giving
  // 1700000002.
  EXPECT_EQ(by_pid[42].create_time, 1700000000 + 250 / ticks);
  EXPECT_FALSE(by_pid[42].username.empty());
  EXPECT_EQ(by_pid[7].cmd, "[kworker/0:1]");
  EXPECT_EQ(by_pid[9].cmd.size(), kMaxCmdBytes);

  auto me = ReadMachineInfo(proc.path());
  ASSERT_TRUE(me);
  // The fraction of 12345.67 is dropped, not rounded up.
  EXPECT_EQ(me->uptime, 12345);
  EXPECT_FALSE(me->kernel_version.empty());
  EXPECT_FALSE(me->architecture.empty());
}

TEST(AgentMachineTest, ReadsTheRealProcAndOSRelease) {
  auto procs = ReadProcesses();
  ASSERT_TRUE(procs);
  bool found_self = false;
  // The test's own process is the one entry sure to exist in the real /proc.
  for (const auto& p : *procs) found_self = found_self || p.pid == getpid();
  EXPECT_TRUE(found_self);

  ScratchDir d;
  EXPECT_EQ(
      ReadOSRelease(d.Write(
          "a", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n")),
      "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the text is put together from NAME and VERSION_ID. The comment line is
  // skipped.
  EXPECT_EQ(ReadOSRelease(d.Write("b", "# comment\nNAME=Alpine\nVERSION_ID=3.19\n")),
            "Alpine 3.19");
  // A missing file gives an empty string, not an error.
  EXPECT_EQ(ReadOSRelease(d.path() + "/missing"), "");
}

TEST(AgentReportTest, BodiesCarryTheCheckInKeys) {
  MachineInfo m{"web-1", 99, "Debian 12", "6.1.0", "x86_64"};
  auto host = nlohmann::json::parse(HostBody("id-1", "v1", "", m));
  EXPECT_EQ(host["host_id"], "id-1");
  EXPECT_EQ(host["hostname"], "web-1");
  EXPECT_EQ(host["qm_agent_version"], "v1");
  EXPECT_EQ(host["uptime"], 99);
  EXPECT_EQ(host["external_ip"], "");
  EXPECT_EQ(host["os_version"], "Debian 12");
  EXPECT_EQ(host["kernel_version"], "6.1.0");
  EXPECT_EQ(host["architecture"], "x86_64");
  // A command line that is not UTF-8 still makes a valid body.
  auto procs = nlohmann::json::parse(ProcessBody({{1, "init", "/sbin/init \xff", 5, "root"}}));
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0]["pid"], 1);
  EXPECT_EQ(procs[0]["name"], "init");
  // The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(procs[0]["cmd"], "/sbin/init \xEF\xBF\xBD");
  EXPECT_EQ(procs[0]["create_time"], 5);
  EXPECT_EQ(procs[0]["username"], "root");
  // The slash is escaped too, so a host id stays a single segment in the path ReportOnce builds.
  EXPECT_EQ(strutil::PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(AgentStateFileTest, TheHostIdIsCreatedOnceAndKept) {
  ScratchDir d;
  // Neither sub nor dir exists yet; creating the id has to create them as well.
  std::string path = d.path() + "/sub/dir/state";
  auto first = LoadOrCreateHostID(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Readable and writable by the owner alone; the mask strips the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LoadOrCreateHostID(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // A damaged file is reported, not silently replaced by a new identity.
  d.Write("damaged", "garbage\n");
  EXPECT_FALSE(LoadOrCreateHostID(d.path() + "/damaged"));
}

TEST(AgentScheduleTest, RetriesBackOffAndNeverPassTheNextReport) {
  using namespace std::chrono;
  // Times are passed in by hand, so the test never sleeps.
  Schedule::Clock::time_point t0{};
  Schedule s(t0, seconds(60));
  EXPECT_EQ(s.Next(), t0);  // the first report goes out at start
  s.Done(t0 + milliseconds(10), true);
  // Counted from the start time, not from when the report finished: 60 s, not 60.01 s.
  EXPECT_EQ(s.Next(), t0 + seconds(60));
  // The server is away: 1 s, 2 s, 4 s … after each failure, fresh data each time.
  auto now = t0 + seconds(60);
  s.Done(now, false);
  EXPECT_EQ(s.Next(), now + seconds(1));
  now = s.Next();
  s.Done(now, false);
  EXPECT_EQ(s.Next(), now + seconds(2));
  now = s.Next();
  s.Done(now, false);
  EXPECT_EQ(s.Next(), now + seconds(4));
  // Retries keep doubling until one would pass the next regular report, which replaces it.
  for (int i = 0; i < 10 && s.Next() < t0 + seconds(120); ++i) s.Done(s.Next(), false);
  // The pending retry is at 67 s. Failing there gives 75 s, then 91 s; the next step of 32 s would
  // land on 123 s, so the regular report at 120 s takes its place.
  EXPECT_EQ(s.Next(), t0 + seconds(120));
  s.Done(s.Next(), true);
  EXPECT_EQ(s.Next(), t0 + seconds(180));
  // A report that took longer than the interval skips the missed ones.
  s.Done(t0 + seconds(330), true);
  // Finishing at 330 s passes the slots at 180, 240 and 300 s. They are not made up for, and the
  // next one on the 60 s grid is 360 s.
  EXPECT_EQ(s.Next(), t0 + seconds(360));
}

TEST(AgentInstallTest, WritesTheUnitAndRunsSystemctlWithoutAShell) {
  ScratchDir d;
  std::string record = d.path() + "/calls";
  // Stands in for systemctl and appends its arguments to a file, one line per call, so the calls
  // and their order can be compared.
  std::string fake = d.Write("systemctl", "#!/bin/sh\necho \"$@\" >> " + record + "\n");
  ::chmod(fake.c_str(), 0755);
  auto st =
      InstallService(d.path(), fake, "/opt/qm agent/quillmere-agent",
                     {"--server", "https://logs.example.com", "--interval", "1m0s", "--state-file",
                      "/var/lib/quillmere-agent/state", "--external-ip", "100%$x\"y"});
  ASSERT_TRUE(st) << st.error().message;
  std::ifstream unit(d.path() + "/quillmere-agent.service");
  std::string text((std::istreambuf_iterator<char>(unit)), {});
  // Each argument is quoted, so the blank in the program path survives. In the last value %
  // becomes %%, $ becomes $$ and the quote gets a backslash, because systemd would otherwise
  // expand or end the text there.
  EXPECT_NE(text.find("ExecStart=\"/opt/qm agent/quillmere-agent\" \"--server\" "
                      "\"https://logs.example.com\" \"--interval\" \"1m0s\" \"--state-file\" "
                      "\"/var/lib/quillmere-agent/state\" \"--external-ip\" \"100%%$$x\\\"y\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("StateDirectory=quillmere-agent\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(text.find("ReadWritePaths"), std::string::npos);
  std::ifstream calls(record);
  std::string log((std::istreambuf_iterator<char>(calls)), {});
  // daemon-reload has to come first, so that systemd knows the new unit when it is enabled.
  EXPECT_EQ(log, "daemon-reload\nenable --now quillmere-agent.service\n");
  // A failing step is reported.
  std::string failing = d.Write("failing", "#!/bin/sh\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  auto bad = InstallService(d.path(), failing, "/x", {});
  ASSERT_FALSE(bad);
  // The message names the step that failed and its exit status, here the script's 3.
  EXPECT_NE(bad.error().message.find("daemon-reload failed (status 3)"), std::string::npos);
  // ReadWritePaths appears once a path is passed as third argument; the unit installed above had
  // none.
  EXPECT_NE(UnitFile("/x", {}, "/srv/state").find("ReadWritePaths=\"/srv/state\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::agent
