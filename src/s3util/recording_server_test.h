#pragma once
// A one-thread HTTP/1.1 server on a loopback port for the S3 client's tests: it records each
// request (head and body) and answers from a list of canned answers (the last one repeats).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::s3util::testing {

struct RecordedRequest {
  std::string head;  // request line and headers
  std::string body;
  // The first header `name` (exact case-insensitive match), trimmed.
  std::string Header(const std::string& name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      pos = end;
    }
    return "";
  }
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

class RecordingServer {
 public:
  explicit RecordingServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<RecordedRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static std::string Answer(int status, const std::string& body = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void Serve() {
    for (size_t n = 0;; ++n) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      RecordedRequest r;
      std::string data;
      char buf[65536];
      size_t want = std::string::npos;
      bool continued = false;
      while (data.size() < want) {
        ssize_t got = recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        data.append(buf, static_cast<size_t>(got));
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          r.head = data.substr(0, end);
          std::string cl = r.Header("Content-Length");
          want = end + 4 + (cl.empty() ? 0 : std::stoul(cl));
          if (!continued && r.Header("Expect") == "100-continue") {
            continued = true;
            std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            send(c, cont.data(), cont.size(), MSG_NOSIGNAL);
          }
        }
      }
      if (want != std::string::npos) r.body = data.substr(r.head.size() + 4);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        answer = answers_[std::min(n, answers_.size() - 1)];
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace qm::s3util::testing
