#pragma once
// The transform sandbox: ProcessString runs one administrator script on one log line, in a
// fresh JavaScript interpreter, bounded in time and memory.
//
// The interpreters run in kept-alive helper processes (this binary in helper mode, see
// helper.h), a small pool of them, that the server talks to over pipes. A call takes an
// idle helper (starting one when the pool is not full, waiting otherwise), sends the line
// and the script and waits for the answer until the time limit. A helper that overruns is
// killed (the watchdog) and a new one is started for a later call; so is one that died.
//
// Thread safety: ProcessString may be called from any number of threads. The process must
// ignore SIGPIPE (the server does), so a write to a helper that died is an error only.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::jsutil {

struct SandboxOptions {
  // The program and arguments of a helper; empty program = this process's own executable
  // with kHelperArg.
  std::string helper_program;
  std::vector<std::string> helper_args;
  size_t pool_size = 2;
  // Added to each helper's nice value once it has started (0 = as the server): background
  // work (ingest) then yields the CPU to the server's own threads.
  int nice = 0;
};

struct TransformResult {
  std::string output;
  std::string console;
  std::string error;  // empty = none
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();  // ends every helper
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The output (the input unchanged after an error or a time-out), the console text and
  // the error: the interpreter's own text, or "code took too long: <duration>" when the
  // script ran past `limit`.
  TransformResult ProcessString(const std::string& input, const std::string& script,
                                std::chrono::nanoseconds limit);

  // Helpers started so far (tests: a killed helper is replaced).
  size_t spawned() const;

 private:
  struct Helper {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
  };
  Result<Helper> Spawn();
  static void End(Helper& h);
  void Release(Helper h, bool keep);

  const SandboxOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Helper> idle_;
  size_t live_ = 0;  // idle + in use
  size_t spawned_ = 0;
  bool closing_ = false;
};

}  // namespace qm::jsutil
