#pragma once
// The transform helper: the child-process side of the sandbox. It reads requests (input,
// script) from `in_fd`, runs each in a fresh Duktape heap and writes the answer (output,
// console, error) to `out_fd`, until the stream ends.
//
// Debian's Duktape cannot interrupt a running script from another thread, so scripts run
// here, in a process the server can kill when one overruns its time. The process caps its
// own address space (setrlimit) and each heap's allocations, so a script that allocates
// without bound ends in an error (or at worst this process), never in the server.
//
// A script reaches nothing but its three globals: this Duktape build has no file, network,
// process or module access, and nothing survives from one call to the next.
#include <cstddef>
#include <string>

namespace qm::jsutil {

// The argument that starts the binary in helper mode (checked before anything else runs).
inline constexpr const char* kHelperArg = "-internal-transform-helper";

struct HelperLimits {
  size_t heap_bytes = size_t{128} << 20;          // per call
  size_t address_space_bytes = size_t{1} << 30;  // the whole helper process
  unsigned backstop_seconds = 30;                 // a call never runs longer than this
};

// Returns the process exit status (0 when the stream ended).
int RunTransformHelper(int in_fd, int out_fd, const HelperLimits& limits = {});

// One call without a process around it (the helper's loop body; tests use it directly).
struct ScriptResult {
  std::string output;
  std::string console;
  std::string error;  // empty = none
};
ScriptResult RunScript(const std::string& input, const std::string& script, size_t heap_bytes);

}  // namespace qm::jsutil
