#pragma once
// For tests: a small SMTP server on a loopback port that records each message (the AUTH
// PLAIN credentials, MAIL FROM, every RCPT TO and the DATA text, dot-stuffing undone). It
// speaks plain SMTP only: it does not offer STARTTLS, so a client that requires TLS must
// refuse it. Optionally answers DATA with a chosen refusal. Header-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class SmtpRecorder {
 public:
  struct Message {
    std::string auth;  // the decoded-as-sent AUTH PLAIN argument (base64), "" when none
    std::string from;
    std::vector<std::string> to;
    std::string data;
  };

  SmtpRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SmtpRecorder() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
    ::close(fd_);
  }
  SmtpRecorder(const SmtpRecorder&) = delete;
  SmtpRecorder& operator=(const SmtpRecorder&) = delete;

  std::string Url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // The reply to the end of DATA, e.g. "554 5.7.1 rejected"; "" accepts.
  void RefuseData(std::string reply) {
    std::lock_guard lock(mu_);
    refuse_ = std::move(reply);
  }
  std::vector<Message> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
  }

 private:
  void Loop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) Session(c);  // one client at a time is enough for tests
    }
  }

  static void Send(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  // The next CRLF-ended line, "" with ok=false on a closed connection.
  static std::string Line(int fd, std::string& buf, bool& ok) {
    for (;;) {
      size_t end = buf.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buf.substr(0, end);
        buf.erase(0, end + 2);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    ok = false;
    return "";
  }

  void Session(int fd) {
    std::string buf;
    bool ok = true;
    Message m;
    Send(fd, "220 recorder ESMTP\r\n");
    while (ok) {
      std::string line = Line(fd, buf, ok);
      if (!ok) break;
      std::string verb = line.substr(0, line.find(' '));
      for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (verb == "EHLO" || verb == "HELO") {
        Send(fd, "250-recorder\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n");
      } else if (verb == "AUTH") {
        m.auth = line.size() > 11 ? line.substr(11) : "";
        if (m.auth.empty()) {  // no initial response: ask for it
          Send(fd, "334 \r\n");
          m.auth = Line(fd, buf, ok);
        }
        Send(fd, "235 2.7.0 ok\r\n");
      } else if (verb == "MAIL") {
        m.from = line.substr(line.find(':') + 1);
        Send(fd, "250 ok\r\n");
      } else if (verb == "RCPT") {
        m.to.push_back(line.substr(line.find(':') + 1));
        Send(fd, "250 ok\r\n");
      } else if (verb == "DATA") {
        Send(fd, "354 go on\r\n");
        std::string data;
        for (;;) {
          std::string l = Line(fd, buf, ok);
          if (!ok || l == ".") break;
          data += (l.starts_with("..") ? l.substr(1) : l) + "\r\n";
        }
        m.data = data;
        std::string refuse;
        {
          std::lock_guard lock(mu_);
          refuse = refuse_;
          if (refuse.empty()) messages_.push_back(m);
        }
        cv_.notify_all();
        Send(fd, refuse.empty() ? "250 queued\r\n" : refuse + "\r\n");
        m = Message{};
      } else if (verb == "QUIT") {
        Send(fd, "221 bye\r\n");
        break;
      } else {
        Send(fd, "502 not here\r\n");
      }
    }
    ::close(fd);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::string refuse_;
  std::vector<Message> messages_;
};

}  // namespace qm::testing
