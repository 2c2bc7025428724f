#pragma once
// npm's s3rver (an S3-compatible server) for tests, started on a free loopback port with a
// data directory of its own and one bucket. It checks Signature Version 4 with its fixed
// credentials S3RVER / S3RVER. Stored objects are files: "<dir>/<bucket>/<key>._S3rver_object"
// (their modification time is the object's LastModified). Header-only, so unit and
// integration tests can both use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/helper_process_test_support.h"

namespace qm::testing {

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // `source_dir` is the repository root (its node_modules holds s3rver).
  static std::string ScriptPath(const std::string& source_dir) {
    return source_dir + "/node_modules/s3rver/bin/s3rver.js";
  }
  // Empty when node and s3rver are installed; else why not.
  static std::string Missing(const std::string& source_dir) {
    if (FindProgram("node").empty()) return "node is not installed";
    if (!std::filesystem::exists(ScriptPath(source_dir))) return "npm's s3rver is not installed";
    return "";
  }

  // `env`: "NAME=value" entries added to its environment (e.g. a shifted clock).
  S3rver(const std::string& source_dir, const std::string& bucket,
         const std::vector<std::string>& env = {})
      : bucket_(bucket) {
    char tmpl[] = "/tmp/qm_s3rver_XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
    port_ = FreeLoopbackPort();
    pid_ = SpawnHelper({FindProgram("node"), ScriptPath(source_dir), "-d", dir_ + "/data", "-a",
                        "127.0.0.1", "-p", std::to_string(port_), "--configure-bucket", bucket},
                       env, dir_ + "/s3rver.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Connects()) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~S3rver() {
    StopHelper(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& bucket() const { return bucket_; }
  std::string ObjectFile(const std::string& key) const {
    return dir_ + "/data/" + bucket_ + "/" + key + "._S3rver_object";
  }
  std::string BucketDir() const { return dir_ + "/data/" + bucket_; }

  static int FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

 private:
  bool Connects() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  std::string bucket_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace qm::testing
