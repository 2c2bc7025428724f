#pragma once
// What the agent reads about the machine it runs on (Linux): identity and state from
// uname, /proc/uptime and os-release, and the process list from /proc.
//
// Every reader takes the root of the files it reads, so tests can point it at a fixture.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::agent {

struct MachineInfo {
  std::string hostname;
  int64_t uptime = 0;  // seconds since boot
  std::string os_version;
  std::string kernel_version;
  std::string architecture;
};

struct ProcessInfo {
  int64_t pid = 0;
  std::string name;
  std::string cmd;          // arguments joined by blanks; "[name]" for kernel threads
  int64_t create_time = 0;  // Unix seconds
  std::string username;     // the uid as text when it has no name
};

// Longest command line sent (the server refuses longer ones); cut at a UTF-8 boundary.
inline constexpr size_t kMaxCmdBytes = 4096;
// Most processes sent in one report (the server refuses more).
inline constexpr size_t kMaxProcesses = 10000;

// The pretty name of an os-release file ("Debian GNU/Linux 12 (bookworm)"), else NAME and
// VERSION_ID joined by a blank; "" when the file cannot be read.
std::string ReadOSRelease(const std::string& path);

// hostname, kernel and architecture from uname; uptime from <proc_root>/uptime; the OS
// version from /etc/os-release or /usr/lib/os-release.
Result<MachineInfo> ReadMachineInfo(const std::string& proc_root = "/proc");

// Every process of <proc_root> (numeric entries), in directory order, at most kMaxProcesses.
// Processes that end while they are read are left out.
Result<std::vector<ProcessInfo>> ReadProcesses(const std::string& proc_root = "/proc");

}  // namespace qm::agent
