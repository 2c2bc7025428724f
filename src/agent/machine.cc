/*
 * Collects the host's identity and its process list from uname, the os-release files and the proc
 * tree. Small text files are read whole by ReadSmallFile() and then picked apart. Missing details
 * mostly leave a field empty or zero, while a failing uname or an unlistable proc root fails the
 * call. ReadProcesses() takes the boot time and tick rate once, then uses them for each process it
 * visits, and drops a process whose files vanish midway.
 */
#include "agent/machine.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace qm::agent {
namespace {

// Reads to the end of the stream instead of asking for a size, as files under /proc report 0. An
// empty file gives "", distinct from nullopt, which the command line handling relies on.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it taken literally, so a\"b becomes a"b;
      // one at the very end stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
void CutUTF8(std::string& s, size_t max) {
  if (s.size() <= max) return;
  // s[n] is the first byte to be dropped. If a 3-byte character starts at 4095 and max is 4096, n
  // steps back to 4095 and the whole character goes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Reads a leading number and ignores what follows, so "12abc" gives 12; callers that need the
// whole text to be a number must check that themselves. Leading blanks and "+" are refused.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

int64_t BootTime(const std::string& proc_root) {
  auto stat = ReadSmallFile(proc_root + "/stat");
  if (!stat) return 0;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) return ParseInt(line.substr(6)).value_or(0);
  }
  return 0;
}

// Remembers names for one pass over the processes, so a uid shared by many is looked up once. A
// failed lookup is remembered as well, as the uid's digits.
class UserNames {
 public:
  std::string Of(uid_t uid) {
    auto it = names_.find(uid);
    if (it != names_.end()) return it->second;
    std::string name = std::to_string(uid);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(4096);
    // pw_name points into `buf`, so it is copied before the buffer goes away.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) name = pw.pw_name;
    names_[uid] = name;
    return name;
  }

 private:
  std::map<uid_t, std::string> names_;
};

}  // namespace

std::string ReadOSRelease(const std::string& path) {
  auto text = ReadSmallFile(path);
  if (!text) return "";
  std::map<std::string, std::string> kv;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    kv[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
  }
  // Indexing the map creates an empty entry for an absent key, so absent and empty count the same.
  if (!kv["PRETTY_NAME"].empty()) return kv["PRETTY_NAME"];
  std::string out = kv["NAME"];
  if (!kv["VERSION_ID"].empty()) out += (out.empty() ? "" : " ") + kv["VERSION_ID"];
  return out;
}

Result<MachineInfo> ReadMachineInfo(const std::string& proc_root) {
  MachineInfo m;
  utsname u{};
  if (uname(&u) != 0) return Fail("uname failed");
  m.hostname = u.nodename;
  m.kernel_version = u.release;
  m.architecture = u.machine;
  if (auto up = ReadSmallFile(proc_root + "/uptime")) {
    std::string_view v = *up;
    // "35321.87 140010.20" is cut at the first dot, giving 35321 whole seconds.
    m.uptime = ParseInt(v.substr(0, v.find_first_of(". "))).value_or(0);
  }
  m.os_version = ReadOSRelease("/etc/os-release");
  if (m.os_version.empty()) m.os_version = ReadOSRelease("/usr/lib/os-release");
  return m;
}

Result<std::vector<ProcessInfo>> ReadProcesses(const std::string& proc_root) {
  DIR* dir = opendir(proc_root.c_str());
  if (!dir) return Failf("cannot list {}", proc_root);
  const int64_t boot = BootTime(proc_root);
  const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  UserNames users;
  std::vector<ProcessInfo> out;
  while (dirent* e = readdir(dir)) {
    if (out.size() >= kMaxProcesses) break;
    auto pid = ParseInt(e->d_name);
    // Converting back and comparing rejects names such as "12abc" and "007", which ParseInt()
    // would accept.
    if (!pid || *pid <= 0 || std::to_string(*pid) != e->d_name) continue;
    std::string base = proc_root + "/" + e->d_name;
    auto stat = ReadSmallFile(base + "/stat");
    if (!stat) continue;
    // "pid (comm) state ppid …": comm may hold blanks and parentheses, so it ends at the last ')'.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessInfo p;
    p.pid = *pid;
    p.name = stat->substr(open + 1, close - open - 1);
    // Starting after the last ')' keeps blanks inside the name from shifting the field count.
    std::istringstream rest(stat->substr(close + 1));
    std::string field;
    // Field 22 (starttime, clock ticks after boot) is the 20th after the comm.
    for (int i = 0; i < 20 && rest >> field; ++i) {
    }
    // With boot 1700000000, 12345 ticks and 100 ticks a second, the process started at 1700000123.
    if (auto start = ParseInt(field)) p.create_time = boot + *start / ticks;
    auto cmdline = ReadSmallFile(base + "/cmdline");
    if (!cmdline) continue;
    for (char& c : *cmdline)
      if (c == '\0') c = ' ';
    while (!cmdline->empty() && cmdline->back() == ' ') cmdline->pop_back();
    // An empty command line, as kernel threads have, falls back to the name in brackets.
    p.cmd = cmdline->empty() ? "[" + p.name + "]" : std::move(*cmdline);
    CutUTF8(p.cmd, kMaxCmdBytes);
    // The local string `stat` hides the type and the function of that name, hence `struct` here
    // and `::` below.
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) continue;
    p.username = users.Of(st.st_uid);
    out.push_back(std::move(p));
  }
  // The loop leaves only by `break` or the end of the directory, so the handle is closed here; an
  // early return inside it would have to close it too.
  closedir(dir);
  return out;
}

}  // namespace qm::agent
