/*
 * Runs a binary as a child with its output sent to files, so a test can read it both during the
 * run and after the exit. The constructor forks and execs; Running reaps the child and stores its
 * status, and Wait and the destructor build on that. WaitForOutput polls the files, and
 * SetupCodeOf picks the code out of them. RunToExit wraps the whole cycle for commands that end by
 * themselves.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qm::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qm-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string BinaryPath() {
  const char* p = std::getenv("QM_BINARY");
  if (!p || !*p) throw std::runtime_error("QM_BINARY is not set");
  // Made absolute because the child changes directory before it execs.
  return fs::absolute(p).string();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reveals the choice.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two processes can share a directory, as during a restart, so each call gets a new number.
// Otherwise the old object's destructor would delete the new one's output.
std::string UniqueName(const std::string& dir, const char* stem) {
  static int counter = 0;
  return dir + "/." + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}
}  // namespace

// workdir must be absolute, since the child opens the output paths after chdir. A relative
// `binary` is looked up from workdir.
ServerProcess::ServerProcess(const std::string& workdir, std::vector<std::string> args,
                             std::map<std::string, std::string> env, std::string binary) {
  out_path_ = UniqueName(workdir, "stdout");
  err_path_ = UniqueName(workdir, "stderr");
  std::string bin = binary.empty() ? BinaryPath() : binary;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit skips the exit handlers and buffers copied from the test process. A failed chdir or
    // exec shows up as status 127.
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The signal mask survives exec, so a signal blocked in the test would stay blocked in the
    // server.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that it doesn't remain a zombie.
    Wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove(out_path_, ec);
  fs::remove(err_path_, ec);
}

void ServerProcess::Signal(int sig) { kill(pid_, sig); }

bool ServerProcess::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid delivers the status only once, so it is kept for later calls. Exit code 3 gives 3,
    // and SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checks the process before the clock, so a zero timeout still reports one that has already
  // ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ServerProcess::Stdout() const { return ReadFile(out_path_); }
std::string ServerProcess::Stderr() const { return ReadFile(err_path_); }

bool ServerProcess::WaitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Rereads both files on each pass and doesn't notice the process ending, so missing text costs
  // the full timeout.
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos || Stdout().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RunResult RunToExit(const std::string& workdir, std::vector<std::string> args,
                    std::chrono::milliseconds timeout) {
  ServerProcess p(workdir, std::move(args));
  auto st = p.Wait(timeout);
  // The output is read before p is destroyed, which kills a process that timed out and deletes its
  // files. Status -1 means the timeout passed.
  return {st.value_or(-1), p.Stdout(), p.Stderr()};
}

}  // namespace qm::testing

namespace qm::testing {

std::string SetupCodeOf(const ServerProcess& proc) {
  constexpr std::string_view kPrefix = "Setup code: ";
  if (!proc.WaitForOutput(std::string(kPrefix), std::chrono::seconds(10))) return "";
  std::string out = proc.Stdout();
  // The wait also matches standard error, so the prefix may be absent here. For "Setup code:
  // abc\n" at offset 0, at becomes 12, the newline is at 15, and three characters are returned.
  size_t at = out.rfind(kPrefix);
  if (at == std::string::npos) return "";
  at += kPrefix.size();
  return out.substr(at, out.find('\n', at) - at);
}

}  // namespace qm::testing
