#pragma once
// A minimal blocking HTTP/1.1 client over one keep-alive loopback connection, light enough
// that the benchmark's clients cost little CPU next to the server they measure.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace qm::bench {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(int port);
  ~Conn();
  // Sends one request and reads its answer; reconnects once if the server closed the idle
  // connection. `headers` are full lines without CRLF.
  Result<Response> Do(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<std::string>& headers = {});

 private:
  explicit Conn(int port) : port_(port) {}
  Status Connect();
  Result<Response> Once(const std::string& request);
  int port_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace qm::bench
