/*
 * Accepts connections on a thread of its own and gives each accepted one a handler thread that
 * reads one request, stores it and answers it. The test sets the answer and reads the requests
 * through the public methods. One mutex guards what the threads share, and one condition variable
 * signals both new requests and the end of a hang. The destructor releases held handlers, then
 * joins the acceptor and the handlers.
 */
#pragma once
// For tests: a small HTTP server on a loopback port that stands in for the Slack webhook and
// the Telegram Bot API. It records every request (method, path, headers, body) and answers
// with a chosen status and body, or holds requests unanswered ("hang") until released.
// Header-only, so unit and integration tests can both use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class RecordingServer {
 public:
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  // echo: also print "recording server received <path> <body>" on stderr for each request
  // (lets a death test see what the dying process sent).
  explicit RecordingServer(bool echo = false) : echo_(echo) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
    // running side by side do not collide.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket listens by now, so a client may connect as soon as the constructor
    // returns.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~RecordingServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      hang_ = false;
    }
    cv_.notify_all();
    // The acceptor must end first, as it adds to handlers_; after that the list no longer changes
    // and can be walked without the lock. Holding mu_ during the joins would block handlers that
    // need it to finish.
    acceptor_.join();
    for (auto& t : handlers_) t.join();
    ::close(listen_fd_);
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Also takes effect for requests being held, since a handler reads the answer after its wait.
  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  // While set, requests are recorded but not answered.
  void SetHang(bool hang) {
    {
      std::lock_guard lock(mu_);
      hang_ = hang;
    }
    cv_.notify_all();
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Waits until at least n requests were recorded; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      // Wakes at least every 50 ms to look at stop_ again; a plain blocking accept would leave the
      // destructor waiting for another connection.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] { Handle(fd); });
    }
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void Handle(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "POST /hook HTTP/1.1" the blanks are at 4 and 10, so the path is the 5 characters from
    // position 5.
    size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[Lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = end + 2;
    }
    // libcurl may announce a larger body this way and wait for the interim answer before sending
    // it.
    if (r.headers.count("expect")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // The reads above may have brought the start of the body along with the head; the loop fetches
    // what is still missing. Without a Content-Length nothing more is read.
    r.body = in.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    if (echo_) std::fprintf(stderr, "recording server received %s %s\n", r.path.c_str(), r.body.c_str());
    int status;
    std::string answer;
    {
      std::unique_lock lock(mu_);
      // Recorded before the wait, so that WaitFor and Requests see a request that is being held.
      // The status and answer are copied under the lock, and the sending is done without it.
      requests_.push_back(r);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hang_ || stop_; });
      status = status_;
      answer = answer_;
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(answer.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer;
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  }

  const bool echo_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Guards stop_, hang_, status_, answer_, requests_ and the adding to handlers_; mutable so that
  // the const readers can lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  bool hang_ = false;
  int status_ = 200;
  std::string answer_ = "{\"ok\":true}";
  std::vector<Request> requests_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace qm::testing
