#pragma once
// Starts the real quillmere binary as a child process in a working directory of its own
// and lets a test talk to it, signal it and read what it printed.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// A fresh temporary directory, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Path of the binary under test (QM_BINARY, set by ctest).
std::string BinaryPath();

// A free loopback TCP port (bound then released).
int FreePort();

class ServerProcess {
 public:
  // Starts the binary (or `binary`, when given) with `args` in `workdir`, adding `env` to
  // the environment.
  ServerProcess(const std::string& workdir, std::vector<std::string> args,
                std::map<std::string, std::string> env = {}, std::string binary = "");
  ~ServerProcess();  // SIGKILL if still running

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (or 128+signal) once it ended within `timeout`, nullopt otherwise.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Polls stderr+stdout until `text` appears; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_, err_path_;
};

// The setup code the server printed ("Setup code: …" on standard output, the latest one),
// waiting up to 10 s for it; "" when none appeared.
std::string SetupCodeOf(const ServerProcess& proc);

// Runs the binary to completion (no server expected) and returns exit status and output.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult RunToExit(const std::string& workdir, std::vector<std::string> args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qm::testing
