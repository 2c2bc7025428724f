#pragma once
// A tiny HTTP/1.0 file server on a loopback port for tests of the update download: answers
// GET <path> with the bytes set for that path (404 otherwise), or, for paths marked to hang,
// accepts the request and never answers until the server is destroyed.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qm::testing {

class FileServer {
 public:
  FileServer();
  ~FileServer();

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  void Set(const std::string& path, std::string body);
  void Remove(const std::string& path);
  void Hang(const std::string& path);

 private:
  void Loop();
  void Answer(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::set<std::string> hanging_;
  std::set<int> held_;  // connections left unanswered, closed on destruction
  std::thread thread_;
};

}  // namespace qm::testing
