/*
 * Runs a server binary as a child process in its own temporary directory and drives it over
 * loopback HTTP. Start forks, points the child's output at server.log and polls until a page is
 * served. CompleteSetup then takes the setup code from that log and sets the administrator
 * password that CreateSource uses to log in. Stop ends the process and deletes the directory, so
 * take the /proc readings of CPU and memory before it.
 */
#include "server_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/text.h"

extern char** environ;

namespace qm::bench {
namespace {
constexpr const char* kEmail = "admin@example.com";
constexpr const char* kPassword = "bench-password-123";
}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, which makes bind pick an unused port; getsockname then reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Result<std::unique_ptr<ServerUnderTest>> ServerUnderTest::Start(
    const std::string& binary, std::map<std::string, std::string> env) {
  auto s = std::unique_ptr<ServerUnderTest>(new ServerUnderTest());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm_bench_XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it gets the string's own buffer.
  if (!::mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  s->port_ = FreePort();
  env["PORT"] = std::to_string(s->port_);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Pointers are taken once envs is complete, since a later push_back could move the strings.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string log = s->dir_ + "/server.log";

  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // chdir comes before execve, so a relative `binary` would be resolved from the new directory.
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    if (::chdir(s->dir_.c_str()) != 0) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Set before the wait below, so that the destructor stops the child when the start times out.
  s->pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto c = Conn::Dial(s->port_)) {
      // An accepted connection is not enough; a 200 shows that requests are answered.
      if (auto r = (*c)->Do("GET", "/static/robots.txt", ""); r && r->status == 200) return s;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is already reaped, so Stop must not signal or wait for a pid that may be reused.
      s->pid_ = -1;
      return Failf("server exited at start; see {}", log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("server did not come up");
}

ServerUnderTest::~ServerUnderTest() { Stop(); }

void ServerUnderTest::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting for the exit keeps the server from writing into the directory while it is removed.
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string ServerUnderTest::AdminAuthHeader() const {
  return "Authorization: Basic " + text::Base64Encode(std::string(kEmail) + ":" + kPassword);
}

// The one-time setup code the server printed at start ("Setup code: <code>").
Result<std::string> ServerUnderTest::SetupCode() const {
  // Up to 500 reads 20 ms apart, about 10 seconds, each from the start of the log.
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(dir_ + "/server.log");
    std::string line;
    std::string code;
    while (std::getline(f, line)) {
      // The prefix is 12 characters. In "Setup code: abc next" the blank is at 15, so 3 characters
      // are taken; with no blank the count is huge and substr stops at the line's end. The last
      // matching line wins.
      if (line.starts_with("Setup code: ")) code = line.substr(12, line.find(' ', 12) - 12);
    }
    if (!code.empty()) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("the server printed no setup code");
}

Status ServerUnderTest::CompleteSetup() {
  auto code = SetupCode();
  if (!code) return std::unexpected(code.error());
  auto c = Conn::Dial(port_);
  if (!c) return std::unexpected(c.error());
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  const std::string with_code = "setup_code=" + text::QueryEscape(*code) + "&";
  auto r = (*c)->Do("POST", "/setup", with_code + "host=bench.example.com&email=admin%40example.com",
                    form);
  if (!r || r->status != 200) return Fail("setup failed");
  r = (*c)->Do("POST", "/password_reset",
               with_code + "password=" + kPassword + "&password_confirm=" + kPassword, form);
  if (!r || r->status != 302) return Fail("setting the password failed");
  return Ok();
}

Result<std::string> ServerUnderTest::CreateSource(const std::string& name) {
  auto c = Conn::Dial(port_);
  if (!c) return std::unexpected(c.error());
  auto page = (*c)->Do("GET", "/sources/new", "", {AdminAuthHeader()});
  if (!page || page->status != 200) return Fail("GET /sources/new failed");
  std::smatch m;
  // m points into page->body, so page must stay alive until the token is copied out.
  if (!std::regex_search(page->body, m, std::regex(R"re(name="token" value="([A-Za-z]+)")re"))) {
    return Fail("no token on /sources/new");
  }
  std::string token = m[1];
  auto r = (*c)->Do("POST", "/sources/create", "name=" + name + "&token=" + token + "&retention_days=15",
                    {AdminAuthHeader(), "Content-Type: application/x-www-form-urlencoded"});
  if (!r || r->status != 302) return Fail("POST /sources/create failed");
  return token;
}

std::string ServerUnderTest::StorePath(const std::string& token) const {
  return dir_ + "/qm-data/" + token + "/logs.db";
}

uint64_t ServerUnderTest::PeakRssKiB() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // stoull skips the blanks after the 6-character label and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

double ServerUnderTest::CpuSeconds() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold blanks) start after the last ')'.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // In "812 (my srv) S 1" reading starts at S, the third field of the line, so i starts at 3.
  for (int i = 3; in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    if (i == 15) break;
  }
  // At 100 ticks a second, 250 ticks give 2.5 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace qm::bench
