// TLS serving end to end: a fresh server taken through setup switches from plain HTTP to
// HTTPS with a certificate from a real ACME CA (Debian's pebble), serves HTTP/2 and
// HTTP/1.1, redirects its HTTP side, and reuses the stored certificate after a restart.
// The ports come from QM_HTTP_PORT / QM_HTTPS_PORT so nothing privileged is needed.
// Skipped when pebble is not installed.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/http_client.h"
#include "support/pebble.h"
#include "support/running_server.h"
#include "support/server_process.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kAdminEmail = "admin@example.com";
constexpr const char* kPassword = "correct horse battery";

struct HttpsResult {
  long status = 0;
  long http_version = 0;
  std::string body;
  std::string error;
  std::string serial, issuer;  // of the server's certificate
};

size_t Append(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// GET https://<host>:<port><path> with <host> resolved to 127.0.0.1, trusting only `root`.
HttpsResult HttpsGet(const std::string& host, int port, const std::string& path,
                     const std::string& root, bool http2, bool credentials = false) {
  HttpsResult r;
  CURL* c = curl_easy_init();
  std::string url = "https://" + host + ":" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_slist* resolve =
      curl_slist_append(nullptr, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_blob blob{const_cast<char*>(root.data()), root.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  if (credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, kAdminEmail);
    curl_easy_setopt(c, CURLOPT_PASSWORD, kPassword);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info != nullptr &&
      info->num_of_certs > 0) {
    for (curl_slist* f = info->certinfo[0]; f != nullptr; f = f->next) {
      std::string_view field = f->data;
      if (field.starts_with("Serial Number:")) r.serial = field.substr(14);
      if (field.starts_with("Issuer:")) r.issuer = field.substr(7);
    }
  }
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return r;
}

// Polls until the HTTPS side completes a request (any status).
HttpsResult WaitForHttps(const std::string& host, int port, const std::string& root,
                         ServerProcess& proc) {
  HttpsResult r;
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    r = HttpsGet(host, port, "/", root, true);
    if (r.status != 0 || !proc.Running()) break;
    std::this_thread::sleep_for(100ms);
  }
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class TlsServing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = Pebble::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    unsetenv("PORT");  // the serving task must see it unset: that is what selects TLS
    http_port_ = FreeTcpUdpPort();
    https_port_ = FreeTcpUdpPort();
  }

  std::map<std::string, std::string> Env(const Pebble& ca, const std::string& storage) const {
    return {{"QM_HTTP_PORT", std::to_string(http_port_)},
            {"QM_HTTPS_PORT", std::to_string(https_port_)},
            {"QM_ACME_DIRECTORY_URL", ca.DirectoryUrl()},
            {"QM_ACME_CA_FILE", ca.ApiCaFile()},
            {"QM_ACME_STORAGE", storage}};
  }

  std::string PlainUrl(const std::string& path) const { return Url(http_port_, path); }

  // Starts a fresh server in `dir` (no PORT: the default listen address is QM_HTTP_PORT),
  // completes setup for `host` and asks for the switch, as the setup page does.
  std::unique_ptr<ServerProcess> SetUpAndSwitch(const TempDir& dir, const std::string& host,
                                                std::map<std::string, std::string> env) {
    auto proc = std::make_unique<ServerProcess>(dir.path(), std::vector<std::string>{}, env);
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !up && proc->Running() && std::chrono::steady_clock::now() < end;) {
      up = Get(PlainUrl("/static/robots.txt")).status == 200;
      if (!up) std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(proc->Stdout(), HasSubstr("Starting HTTP server on :" + std::to_string(http_port_)))
        << "the plain server's default address follows QM_HTTP_PORT";
    if (!up) {
      ADD_FAILURE() << "plain server did not come up\n" << proc->Stdout() << proc->Stderr();
      return proc;
    }
    const std::string code = "setup_code=" + SetupCodeOf(*proc) + "&";
    EXPECT_EQ(
        PostForm(PlainUrl("/setup"), code + "host=" + host + "&email=admin%40example.com").status,
        200);
    EXPECT_EQ(PostForm(PlainUrl("/password_reset"),
                       code + "password=correct+horse+battery&password_confirm=correct+horse+battery")
                  .status,
              302);
    EXPECT_EQ(Get(PlainUrl("/restart")).status, 200);
    return proc;
  }

  int http_port_ = 0;
  int https_port_ = 0;
};

TEST_F(TlsServing, SetupSwitchesToHttpsAndARestartReusesTheCertificate) {
  const std::string host = "tls.quillmere.test";
  Pebble ca(http_port_, https_port_);
  ASSERT_TRUE(ca.ok()) << ca.Log();
  TempDir dir;
  auto env = Env(ca, dir.Join("acme"));
  auto proc = SetUpAndSwitch(dir, host, env);
  ASSERT_TRUE(proc->WaitForOutput("getting cert for host \"" + host + "\"", 30s)) << proc->Stderr();
  std::string root = ca.RootPem();
  ASSERT_FALSE(root.empty());

  HttpsResult first = WaitForHttps(host, https_port_, root, *proc);
  ASSERT_NE(first.status, 0) << first.error << "\n" << proc->Stderr() << ca.Log();
  std::string log = proc->Stderr();
  EXPECT_THAT(log, HasSubstr("admin email: admin@example.com"));
  EXPECT_THAT(log, HasSubstr("Starting HTTP/S server"));

  // The home page over HTTP/2 and HTTP/1.1, with a certificate pebble issued.
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(first.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_THAT(first.issuer, HasSubstr("Pebble"));
  for (bool h2 : {true, false}) {
    HttpsResult home = HttpsGet(host, https_port_, "/", root, h2, /*credentials=*/true);
    EXPECT_EQ(home.status, 200) << home.error;
    EXPECT_EQ(home.http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_THAT(home.body, HasSubstr("<html"));
  }

  // The HTTP side now redirects (the plain server is gone).
  HttpRequest plain;
  plain.url = PlainUrl("/search?q=error+rate&x=1");
  plain.headers = {"Host: " + host + ":8080"};
  HttpResponse redirect = Send(plain);
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "https://" + host + "/search?q=error+rate&x=1");
  EXPECT_EQ(redirect.Header("connection"), "close");

  // /restart while serving TLS changes nothing.
  EXPECT_EQ(HttpsGet(host, https_port_, "/restart", root, true).status, 200);
  EXPECT_EQ(HttpsGet(host, https_port_, "/", root, true, true).status, 200);

  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0);

  // Started again with the host configured and no PORT: straight to TLS, same certificate.
  ServerProcess again(dir.path(), {}, env);
  ASSERT_TRUE(again.WaitForOutput("getting cert for host", 30s)) << again.Stderr();
  HttpsResult second = WaitForHttps(host, https_port_, root, again);
  EXPECT_EQ(second.status, 401) << second.error << "\n" << again.Stderr();
  EXPECT_EQ(second.serial, first.serial) << "no new certificate was ordered";
  EXPECT_EQ(Get(PlainUrl("/static/robots.txt")).status, 301) << "no plain server runs";
  EXPECT_EQ(HttpsGet(host, https_port_, "/restart", root, true).status, 200);
  EXPECT_EQ(HttpsGet(host, https_port_, "/", root, true, true).status, 200);
  EXPECT_EQ(Count(again.Stderr(), "getting cert for host"), 1u);
}

TEST_F(TlsServing, ObtainsTheCertificateThroughTlsAlpnAlone) {
  const std::string host = "alpn.quillmere.test";
  // http-01 validation would go to a port nobody listens on.
  Pebble ca(FreeTcpUdpPort(), https_port_);
  ASSERT_TRUE(ca.ok()) << ca.Log();
  TempDir dir;
  auto env = Env(ca, dir.Join("acme"));
  env["QM_ACME_CHALLENGES"] = "tls-alpn-01";
  auto proc = SetUpAndSwitch(dir, host, env);
  std::string root = ca.RootPem();
  HttpsResult r = WaitForHttps(host, https_port_, root, *proc);
  ASSERT_EQ(r.status, 401) << r.error << "\n" << proc->Stderr() << ca.Log();
  HttpsResult home = HttpsGet(host, https_port_, "/", root, true, true);
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_THAT(home.issuer, HasSubstr("Pebble"));
}

TEST(TlsServingFailure, ACertificateThatCannotBeObtainedIsRetriedWhilePort80KeepsServing) {
  unsetenv("PORT");
  int http_port = FreeTcpUdpPort();
  TempDir dir;
  std::map<std::string, std::string> env = {
      {"QM_HTTP_PORT", std::to_string(http_port)},
      {"QM_HTTPS_PORT", std::to_string(FreeTcpUdpPort())},
      {"QM_ACME_DIRECTORY_URL", "https://127.0.0.1:" + std::to_string(FreePort()) + "/dir"},
      {"QM_ACME_STORAGE", dir.Join("acme")}};
  ServerProcess proc(dir.path(), {}, env);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       Get(Url(http_port, "/static/robots.txt")).status != 200 &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(PostForm(Url(http_port, "/setup"),
                     "setup_code=" + SetupCodeOf(proc) + "&host=down.quillmere.test&email=a%40b.c")
                .status,
            200)
      << proc.Stdout() << proc.Stderr();
  EXPECT_EQ(Get(Url(http_port, "/restart")).status, 200);
  // The failure is logged (naming the host) after the routine started serving...
  auto failure_logged = [&] {
    std::string log = proc.Stderr();
    size_t start = log.find("Starting HTTP/S server");
    return start != std::string::npos &&
           log.find("down.quillmere.test", start) != std::string::npos;
  };
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !failure_logged() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(failure_logged()) << proc.Stderr();
  // ...with the next attempt scheduled by the back-off...
  for (auto end = std::chrono::steady_clock::now() + 30s;
       proc.Stderr().find("next attempt after") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(proc.Stderr(), HasSubstr("no certificate for down.quillmere.test"));
  EXPECT_THAT(proc.Stderr(), HasSubstr("next attempt after"));
  // ...while the HTTP side keeps answering (challenges and redirects to HTTPS).
  std::this_thread::sleep_for(1s);
  auto r = Get(Url(http_port, "/static/robots.txt"));
  EXPECT_EQ(r.status / 100, 3) << r.status << " " << r.error;
  EXPECT_THAT(r.Header("location"), HasSubstr("https://"));
  EXPECT_TRUE(proc.Running());
}

// With PORT set the server always stays on plain HTTP: /restart answers and changes nothing.
TEST(TlsServingPort, RestartWithPortSetChangesNothing) {
  auto server = RunningServer::Start();
  EXPECT_EQ(Get(server->Url("/restart")).status, 200);
  // Had the plain server begun shutting down, it would refuse this request.
  EXPECT_EQ(Get(server->Url("/static/robots.txt")).status, 200);
  EXPECT_EQ(server->AdminGet("/").status, 200);
  EXPECT_THAT(server->process().Stderr(), ::testing::Not(HasSubstr("getting cert for host")));
}

}  // namespace
}  // namespace qm::testing
