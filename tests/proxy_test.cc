// The server behind a real nginx reverse proxy whose address is not loopback (loopback peers
// are never blocked, so a proxy there would hide what goes wrong). nginx runs in a network
// namespace this test makes, joined to ours by a veth pair:
//   our side: 10.251.N.1 and 10.251.N.3 (two clients)      namespace: 10.251.N.2 (nginx)
// Needs root (CAP_NET_ADMIN) and nginx; skipped, saying why, where either is missing.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/running_server.h"
#include "support/sqlite_peek.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class ProxyNet {
 public:
  ProxyNet() {
    const int id = static_cast<int>(getpid() % 200) + 20;
    ns_ = "qmt" + std::to_string(getpid());
    host_if_ = "qmh" + std::to_string(getpid() % 100000);
    ns_if_ = "qmn" + std::to_string(getpid() % 100000);
    const std::string net = "10.251." + std::to_string(id) + ".";
    client_ = net + "1";
    other_client_ = net + "3";
    proxy_ = net + "2";
    ok_ = Sh("ip netns add " + ns_) &&
          Sh("ip link add " + host_if_ + " type veth peer name " + ns_if_) &&
          Sh("ip link set " + ns_if_ + " netns " + ns_) &&
          Sh("ip addr add " + client_ + "/29 dev " + host_if_) &&
          Sh("ip addr add " + other_client_ + "/29 dev " + host_if_) &&
          Sh("ip link set " + host_if_ + " up") &&
          Sh("ip netns exec " + ns_ + " ip addr add " + proxy_ + "/29 dev " + ns_if_) &&
          Sh("ip netns exec " + ns_ + " ip link set " + ns_if_ + " up") &&
          Sh("ip netns exec " + ns_ + " ip link set lo up");
  }
  ~ProxyNet() {
    Sh("ip link del " + host_if_);
    Sh("ip netns del " + ns_);
  }
  bool ok() const { return ok_; }
  const std::string& ns() const { return ns_; }
  const std::string& client() const { return client_; }
  const std::string& other_client() const { return other_client_; }
  const std::string& proxy() const { return proxy_; }

 private:
  bool ok_ = false;
  std::string ns_, host_if_, ns_if_, client_, other_client_, proxy_;
};

// nginx in the namespace, forwarding to the server as a TLS-ending proxy would.
class Nginx {
 public:
  Nginx(const ProxyNet& net, int upstream_port) : net_(net) {
    const std::string d = dir_.path();
    std::ofstream(dir_.Join("nginx.conf"))
        << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n  server {\n    listen " << net.proxy()
        << ":8080;\n    location / {\n      proxy_pass http://" << net.client() << ":"
        << upstream_port << ";\n      proxy_set_header Host $http_host;\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        << "      proxy_set_header X-Forwarded-Proto https;\n"
        << "      proxy_set_header X-Forwarded-Host logs.example.net;\n    }\n  }\n}\n";
    proc_ = std::make_unique<ServerProcess>(
        d, std::vector<std::string>{"netns", "exec", net.ns(), "nginx", "-p", d, "-c",
                                    dir_.Join("nginx.conf")},
        std::map<std::string, std::string>{}, "/usr/sbin/ip");
  }
  ~Nginx() {
    proc_->Signal(SIGTERM);
    proc_->Wait(5s);
  }
  std::string Url(const std::string& path) const { return "http://" + net_.proxy() + ":8080" + path; }
  // Waits until nginx answers (a 502 while the server is down counts: nginx is up).
  bool Up() const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (Get(Url("/static/robots.txt")).status != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Log() const { return proc_->Stderr(); }

 private:
  const ProxyNet& net_;
  TempDir dir_;
  std::unique_ptr<ServerProcess> proc_;
};

// A request through the proxy from one of our two client addresses.
HttpResponse Through(const Nginx& nginx, const std::string& from, const std::string& path,
                     std::vector<std::string> headers = {}, const std::string& user = "",
                     const std::string& password = "") {
  HttpRequest r;
  r.url = nginx.Url(path);
  r.source_address = from;
  r.headers = std::move(headers);
  r.user = user;
  r.password = password;
  return Send(r);
}

TEST(BehindProxy, TrustedProxyNamesTheClientForBlocksLoginsCheckinsAndLinks) {
  if (geteuid() != 0 || access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "needs root for a network namespace and nginx";
  }
  ProxyNet net;
  if (!net.ok()) GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
  RunningServer::Options o;
  o.env["QM_TRUSTED_PROXIES"] = "192.0.2.0/24, " + net.proxy();
  auto s = RunningServer::Start(o);
  Nginx nginx(net, s->port());
  ASSERT_TRUE(nginx.Up()) << nginx.Log();

  // The client behind the proxy, not the proxy, and not what the client claims to be.
  auto health = Through(nginx, net.client(), "/health",
                        {"X-Forwarded-For: 198.51.100.77", "Fly-Client-IP: 198.51.100.78"});
  ASSERT_EQ(health.status, 200) << health.body << nginx.Log();
  EXPECT_THAT(health.body, HasSubstr("\"client_ip\": \"" + net.client() + "\""));

  // Cron check-ins record that address.
  ASSERT_EQ(s->AdminPostForm("/api_keys/create", "").status, 302);
  const std::string key = PeekText(s->DbPath(), "SELECT key FROM api_keys");
  EXPECT_EQ(Through(nginx, net.client(), "/p/" + key + "/backup?state=complete",
                    {"Fly-Client-IP: 198.51.100.78"})
                .status,
            200);
  EXPECT_EQ(PeekText(s->DbPath(), "SELECT ip FROM cron_logs"), net.client());

  // Links use the address the browser used: the proxy's public scheme and host.
  auto home = Through(nginx, net.other_client(), "/", {}, RunningServer::kAdminEmail,
                      RunningServer::kAdminPassword);
  ASSERT_EQ(home.status, 200);
  EXPECT_THAT(home.body, HasSubstr("https://logs.example.net/api/v1/log/{log-source-token}"));
  // The proxy ends TLS: the session cookie is Secure.
  HttpRequest signin;
  signin.method = "POST";
  signin.url = nginx.Url("/signin");
  signin.source_address = net.other_client();
  signin.body = "email=admin%40example.com&password=correct+horse+battery";
  signin.headers = {"Content-Type: application/x-www-form-urlencoded"};
  auto signed_in = Send(signin);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_THAT(signed_in.Header("set-cookie"), HasSubstr("; Secure"));

  // A failed login names the client.
  EXPECT_EQ(Through(nginx, net.client(), "/settings", {}, "admin@example.com", "wrong").status, 401);
  EXPECT_THAT(PeekText(s->DbPath(), "SELECT group_concat(msg) FROM logs WHERE msg LIKE 'Failed auth%'"),
              HasSubstr("Failed auth from " + net.client() + " "));

  // A scanner behind the proxy is blocked; the proxy and everyone else behind it are not.
  Through(nginx, net.client(), "/wp-admin");
  EXPECT_EQ(Through(nginx, net.client(), "/health").status, 401);
  EXPECT_EQ(Through(nginx, net.other_client(), "/health").status, 200);
  EXPECT_EQ(Through(nginx, net.other_client(), "/settings", {}, RunningServer::kAdminEmail,
                    RunningServer::kAdminPassword)
                .status,
            200);
  // The proxy's own address is never blocked, even when it asks for a trap itself.
  const std::string from_proxy = "ip netns exec " + net.ns() + " curl -s -o /dev/null -m 5 http://" +
                                 net.client() + ":" + std::to_string(s->port());
  Sh(from_proxy + "/wp-admin");
  EXPECT_EQ(std::system((from_proxy + "/static/robots.txt -f").c_str()), 0);
  EXPECT_EQ(Through(nginx, net.other_client(), "/health").status, 200);
  s->Stop();
}

TEST(BehindProxy, WithoutTheSettingTheProxyIsTheClientAndOneScannerLocksEveryoneOut) {
  if (geteuid() != 0 || access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "needs root for a network namespace and nginx";
  }
  ProxyNet net;
  if (!net.ok()) GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
  auto s = RunningServer::Start();
  Nginx nginx(net, s->port());
  ASSERT_TRUE(nginx.Up()) << nginx.Log();
  auto health = Through(nginx, net.client(), "/health", {"Fly-Client-IP: 198.51.100.78"});
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_THAT(health.body, HasSubstr("\"client_ip\": \"\"")) << "headers of an untrusted peer";
  // Links: the Host nginx passed on and the scheme this server was reached with.
  auto home = Through(nginx, net.other_client(), "/", {}, RunningServer::kAdminEmail,
                      RunningServer::kAdminPassword);
  EXPECT_THAT(home.body, HasSubstr("http://" + net.proxy() + ":8080/api/v1/log/"));
  Through(nginx, net.client(), "/wp-admin");
  EXPECT_EQ(Through(nginx, net.other_client(), "/health").status, 401)
      << "the proxy's own address was blocked: the reason for QM_TRUSTED_PROXIES";
  s->Stop();
}

}  // namespace
}  // namespace qm::testing
