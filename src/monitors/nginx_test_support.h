/*
 * Gives tests a real HTTP and HTTPS server on loopback for the lifetime of one LocalNginx object.
 * The constructor makes a temporary directory, picks ports, creates the certificates, writes the
 * configuration, starts nginx as a child process and waits until its three ports accept
 * connections. If a step fails it returns early or times out with ok() false, so a test should
 * check ok() before it uses the URLs. The destructor stops the child and removes the directory.
 */
#pragma once
// For tests: a throw-away CA made with openssl and a local nginx started from a generated
// configuration, serving plain http and two https ports whose certificates expire in 3 and
// 8 days. Locations: /kw (a page with "Hello KeyWord"), /503, and /rN redirecting to
// /r(N-1) down to /r0 (200).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qm::monitors::testing {

// Binds with port 0, which makes the kernel choose an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that nginx can bind the port itself.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class LocalNginx {
 public:
  LocalNginx() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qm_nginx_XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name afterwards. dir_ is
    // set only on success, which keeps the destructor from removing anything otherwise.
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    http_port = FreePort();
    tls3_port = FreePort();
    tls8_port = FreePort();
    refused_port = HoldRefusedPort();
    if (!MakeCerts()) return;
    WriteConfig();
    pid_ = ::fork();
    // The child becomes nginx. If nginx can't be executed, _exit ends the child without running
    // the test program's exit handlers, and the parent's wait below runs out with ok_ still false.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Polls every 50 ms for up to 20 seconds, because nginx needs a moment after the fork before
    // it listens.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < end;) {
      if (Listening(http_port) && Listening(tls3_port) && Listening(tls8_port)) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LocalNginx() {
    if (refused_fd_ >= 0) ::close(refused_fd_);
    // The guard matters: pid_ is -1 when nothing was started, and kill with -1 would signal every
    // process the user may signal. Waiting for the child reaps it and makes sure nginx has ended
    // before its directory is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    // With an error_code, remove_all reports failure without throwing, as a destructor needs.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port) + path;
  }
  std::string Https(int port, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  int http_port = 0, tls3_port = 0, tls8_port = 0, refused_port = 0;

 private:
  // A port bound but never listened on refuses connections, and while it stays bound no
  // other test process can take it and no outgoing connection gets it as its own port.
  int HoldRefusedPort() {
    refused_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(refused_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(refused_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // A completed connect is the proof that something accepts connections on the port; no request is
  // sent.
  static bool Listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Runs the command inside dir_, so the openssl calls can use bare file names. Output is
  // discarded and only exit status 0 counts as success.
  bool Sh(const std::string& cmd) {
    return std::system(("cd '" + dir_ + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Creates the CA first, then one key and signing request, which both leaf certificates share;
  // they differ only in lifetime. The CA lasts 30 days, so the leaf is the first in its chain to
  // expire.
  bool MakeCerts() {
    std::ofstream(dir_ + "/san.ext") << "subjectAltName=IP:127.0.0.1\n";
    return Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 "
              "-subj '/C=DE/O=Quillmere Tests/CN=Test CA'") &&
           Sh("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1'") &&
           Sh("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 "
              "-extfile san.ext -out leaf3.pem") &&
           Sh("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 8 "
              "-extfile san.ext -out leaf8.pem");
  }
  void WriteConfig() {
    std::string locations =
        "location = /kw { default_type text/html; return 200 'Hello KeyWord <b>page</b>'; }\n"
        "location = /503 { return 503 'down'; }\n"
        "location = /r0 { return 200 'end of chain'; }\n";
    // Yields a chain of up to 12 redirects: /r12 leads to /r11 and so on to /r0, so /rN takes
    // exactly N hops.
    for (int i = 1; i <= 12; ++i) {
      locations += "location = /r" + std::to_string(i) + " { return 302 /r" + std::to_string(i - 1) + "; }\n";
    }
    auto tls = [&](int port, const std::string& cert) {
      return "server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + dir_ + "/" +
             cert + "; ssl_certificate_key " + dir_ + "/leaf.key;\n" + locations + "}\n";
    };
    // With daemon and master process off, the forked child is itself the server, so pid_ is the
    // process to signal. The pid file, error log and temporary paths all lie under dir_, so they
    // go when the directory is removed.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << dir_ << "/nginx.pid;\n"
        << "error_log " << dir_ << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << dir_ << "/tmp; proxy_temp_path " << dir_
        << "/tmp; fastcgi_temp_path " << dir_ << "/tmp; uwsgi_temp_path " << dir_ << "/tmp; scgi_temp_path "
        << dir_ << "/tmp;\n"
        << "server { listen 127.0.0.1:" << http_port << ";\n" << locations << "}\n"
        << tls(tls3_port, "leaf3.pem") << tls(tls8_port, "leaf8.pem") << "}\n";
  }

  std::string dir_;
  pid_t pid_ = -1;
  int refused_fd_ = -1;
  bool ok_ = false;
};

}  // namespace qm::monitors::testing
