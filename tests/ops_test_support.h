#pragma once
// Helpers for the -update and -install tests: running a given copy of the executable with
// extra environment, and small file utilities.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// The whole file ("" when it cannot be read). One read: executables here are 100+ MiB.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

inline void WriteAll(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  chmod(path.c_str(), mode);
}

// Runs a shell command line of the test's own (key generation, zip); fails the test on error.
// `link` as a second name of `target` (a copy where hard links are not possible).
inline void LinkOrCopy(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_hard_link(target, link, ec);
  if (ec) {
    std::filesystem::copy_file(target, link);
    chmod(link.c_str(), 0755);
  }
}

inline void Shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct ProgramResult {
  int status = -1;  // exit status, 128+signal, -1 when it did not end in time
  std::string out, err;
};

// Runs `program` with `args` in `workdir`, the current environment plus `env`.
inline ProgramResult RunProgram(const std::string& program, std::vector<std::string> args,
                                const std::string& workdir,
                                const std::map<std::string, std::string>& env = {},
                                std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const std::string out_path = workdir + "/.run-stdout", err_path = workdir + "/.run-stderr";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

// Content, inode, modification time and mode, to tell a file that was not touched at all
// (neither rewritten in place nor replaced by a rename).
struct FileState {
  std::string bytes;
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
  // Without the bytes (`read_bytes` false) for big files: a change still shows in the
  // inode (rename) or the modification time (write).
  static FileState Of(const std::string& path, bool read_bytes = true) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {read_bytes ? ReadAll(path) : std::to_string(st.st_size), st.st_ino, st.st_mtim,
            st.st_mode & 07777};
  }
  bool operator==(const FileState& o) const {
    return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
  }
};

}  // namespace qm::testing
