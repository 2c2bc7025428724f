#pragma once
// A raw TCP client for tests that must control exactly what is sent and when: a request
// header without its body, a body trickled byte by byte, a connection held open idle.
#include <chrono>
#include <string>
#include <string_view>

namespace qm::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; check ok().
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `data`; false when the connection is gone.
  bool Send(std::string_view data);
  // What arrives until the peer closes, `until` appears in it, or `timeout` passes.
  std::string Read(std::chrono::milliseconds timeout, std::string_view until = {});
  // True when the peer closes (or resets) the connection within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

// The status code of an HTTP/1.1 answer's first line ("HTTP/1.1 400 ..." → 400), 0 if none.
int StatusOf(std::string_view answer);

}  // namespace qm::testing
