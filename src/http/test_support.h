#pragma once
// Test helpers for the HTTP server: a raw-socket client that shows the exact bytes, and a
// server running on a thread of its own. Header-only, used by the *_test.cc files here.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/server.h"
#include "http/wire.h"

namespace qm::http::test {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
template <class F>
inline bool PollUntil(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ParsedResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualsIgnoreCase(h.first, name)) return true;
    }
    return false;
  }
};

// A blocking TCP client on 127.0.0.1 with a receive timeout, so a broken server fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* ip = "127.0.0.1") {
    bool v6 = std::strchr(ip, ':') != nullptr;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &addr.sin6_addr);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      inet_pton(AF_INET, ip, &addr.sin_addr);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response: the header, then Content-Length bytes of body (none for HEAD and for
  // responses without Content-Length). nullopt when the connection ends first.
  std::optional<ParsedResponse> Read(bool head = false) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    ParsedResponse r;
    std::string header = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t line_end = header.find("\r\n");
    std::string status_line = header.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? header.size() : line_end + 2;
    while (pos < header.size()) {
      size_t e = header.find("\r\n", pos);
      if (e == std::string::npos) e = header.size();
      std::string line = header.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t length = 0;
    if (!head && r.HasHeader("Content-Length")) length = std::stoul(r.Header("Content-Length"));
    while (in_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }

  // True once the server has closed the connection (EOF or reset); false on timeout.
  // Bytes arriving meanwhile are kept in unread().
  bool WaitClosed() {
    while (Fill()) {
    }
    return closed_;
  }

  const std::string& unread() const { return in_; }

 private:
  bool Fill() {
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
    closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return false;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// A server on 127.0.0.1:<ephemeral> serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler handler, Options options = {}, std::string address = "127.0.0.1:0") {
    auto s = Server::Listen(address, std::move(handler), std::move(options));
    if (!s) throw std::runtime_error(s.error().what());
    server_ = std::move(*s);
    thread_ = std::thread([this] {
      serve_thread_ = std::this_thread::get_id();
      status_ = server_->Serve();
      returned_ = true;
    });
  }
  ~TestServer() {
    server_->Shutdown();
    thread_.join();
  }

  Server& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  bool returned() const { return returned_; }
  const Status& status() const { return status_; }
  std::thread::id serve_thread() const { return serve_thread_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
  std::atomic<std::thread::id> serve_thread_{};
  Status status_;
};

inline std::string Get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

}  // namespace qm::http::test
