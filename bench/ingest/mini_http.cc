#include "mini_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qm::bench {

Result<std::unique_ptr<Conn>> Conn::Dial(int port) {
  std::unique_ptr<Conn> c(new Conn(port));
  if (auto st = c->Connect(); !st) return std::unexpected(st.error());
  return c;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Status Conn::Connect() {
  if (fd_ >= 0) ::close(fd_);
  // Bytes left from the old connection would otherwise be parsed as the start of the next reply.
  buf_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Failf("connect 127.0.0.1:{}: {}", port_, std::strerror(errno));
  }
  return Ok();
}

Result<Response> Conn::Do(const std::string& method, const std::string& path,
                          const std::string& body, const std::vector<std::string>& headers) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n",
                                method, path, body.size());
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  req += body;
  auto r = Once(req);
  if (r) return r;
  // Any error from Once leads to one new connection and a second send of the same bytes; a second
  // error goes to the caller.
  if (auto st = Connect(); !st) return std::unexpected(st.error());
  return Once(req);
}

Result<Response> Conn::Once(const std::string& request) {
  if (fd_ < 0) return Fail("not connected");
  size_t off = 0;
  while (off < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // process before Do reconnects. send may take part of the data, hence the loop.
    ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failf("send: {}", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  auto fill = [&]() -> Status {
    char tmp[65536];
    ssize_t n;
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed its side, an error here because fill is called when more bytes are
    // needed.
    if (n <= 0) return Fail("connection closed");
    buf_.append(tmp, static_cast<size_t>(n));
    return Ok();
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  Response res;
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 " is 9 characters, so in "HTTP/1.1 200 OK" the code sits at 9 to 11 and the line
  // needs at least 12.
  if (status_line.size() < 12) return Failf("bad status line {}", status_line);
  res.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      res.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = e + 2;
  }
  // Without Content-Length the body is taken as empty.
  size_t len = res.headers.contains("content-length") ? std::stoul(res.headers["content-length"]) : 0;
  while (buf_.size() < len) {
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  res.body = buf_.substr(0, len);
  buf_.erase(0, len);
  if (res.headers["connection"] == "close") {
    ::close(fd_);
    // Makes the next Once fail with "not connected", which sends Do through Connect.
    fd_ = -1;
  }
  return res;
}

}  // namespace qm::bench
