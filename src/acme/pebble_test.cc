// Integration tests against Debian's pebble, a small real ACME server. The fixture starts
// pebble-challtestsrv (DNS: every name → 127.0.0.1) and pebble on free ports in a
// temporary folder, with its own TLS certificate for the ACME API trusted through the CA
// file option, and validation sent to an HTTP and a TLS responder this test runs. Skipped
// when pebble is not installed (package "pebble").
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "acme/cert_manager.h"
#include "acme/http_client.h"
#include "acme/renewal.h"
#include "acme/test_pki_test.h"
#include "core/helper_process_test_support.h"

namespace qm::acme {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

// A listening loopback socket on a port the kernel picked.
int Listen(int type, int* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose. Any other value is bound as given, which lets FreePort ask
  // for one number twice.
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  // bind does not write the chosen number back, so it is read from the socket. After a failure
  // above, *port keeps the value the caller passed.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A port free for TCP and UDP right now (for the servers pebble starts itself).
int FreePort() {
  for (int i = 0; i < 50; ++i) {
    int port = 0;
    int tcp = Listen(SOCK_STREAM, &port);
    // The first call wrote its number into port, so this one asks for the same number over UDP.
    // The TCP socket stays open meanwhile to hold the number. If UDP is taken, the loop starts
    // over with a new port, and after 50 tries the result is 0.
    int udp = Listen(SOCK_DGRAM, &port);
    close(tcp);
    if (udp >= 0) {
      close(udp);
      return port;
    }
  }
  return 0;
}

// A completed TCP handshake shows only that something listens on the port, not that it answers
// requests. The start-up loop therefore uses it for challtestsrv and sends pebble a real request.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content must check for that, as the restart test does with the account key.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers the CA's validation requests on behalf of whichever manager is current.
class Responders {
 public:
  Responders() {
    http_fd_ = Listen(SOCK_STREAM, &http_port_);
    tls_fd_ = Listen(SOCK_STREAM, &tls_port_);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The callback and both threads keep `this`, so the object must stay at one address for its
    // whole life; the fixture holds it on the heap.
    SSL_CTX_set_client_hello_cb(ctx_, &Responders::OnClientHello, this);
    SSL_CTX_set_alpn_select_cb(ctx_, &Responders::OnAlpn, nullptr);
    // The threads start last because they use the sockets and ctx_ prepared above.
    http_thread_ = std::thread([this] { Serve(http_fd_, false); });
    tls_thread_ = std::thread([this] { Serve(tls_fd_, true); });
  }
  ~Responders() {
    // Serve checks stop_ between connections and waits at most 100 ms in poll, so idle threads end
    // quickly. The sockets and ctx_ are released only after both joins, when no thread can still
    // be using them.
    stop_ = true;
    http_thread_.join();
    tls_thread_.join();
    close(http_fd_);
    close(tls_fd_);
    SSL_CTX_free(ctx_);
  }
  int http_port() const { return http_port_; }
  int tls_port() const { return tls_port_; }
  bool ok() const { return http_fd_ >= 0 && tls_fd_ >= 0 && ctx_ != nullptr; }
  void set_manager(CertManager* m) { manager_ = m; }
  // When set, port 80 answers 404 to everything (a broken front end).
  void set_http_broken(bool b) { http_broken_ = b; }
  int http_requests() const { return http_requests_; }
  int alpn_handshakes() const { return alpn_handshakes_; }

 private:
  static int OnClientHello(SSL* ssl, int* alert, void* arg) {
    // The manager is read afresh for each handshake, so a test can swap it while the server runs.
    // Without one the handshake is refused.
    CertManager* m = static_cast<Responders*>(arg)->manager_.load();
    if (m == nullptr) return SSL_CLIENT_HELLO_ERROR;
    return CertManager::ClientHelloCallback(ssl, alert, m);
  }
  // The server's choice: "acme-tls/1" whenever offered, else http/1.1.
  static int OnAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
    // ALPN wire format: each name follows its length byte, 10 for "acme-tls/1" and 8 for
    // "http/1.1". The literals are split because a hex escape takes in every hex digit after it,
    // so "\x0aac" would not be the byte 10. The array is static because *out may point into it
    // after the callback returns.
    static const unsigned char kProtos[] =
        "\x0a"
        "acme-tls/1"
        "\x08"
        "http/1.1";
    unsigned char* sel = nullptr;
    // The server's list goes first, which gives its order priority over the client's. "sizeof - 1"
    // leaves out the terminating NUL, making 20 bytes. With no common protocol the handshake goes
    // on without ALPN.
    if (SSL_select_next_proto(&sel, outlen, kProtos, sizeof kProtos - 1, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve(int fd, bool tls) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // The short timeout brings the loop back to stop_ even when no client comes; a blocking
      // accept would keep the destructor waiting in join.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each thread serves one connection at a time, so a client that sends nothing would block
      // all later ones. After five seconds without data the read fails and the connection is
      // dropped.
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (tls) {
        HandleTls(c);
      } else {
        HandleHttp(c);
      }
      close(c);
    }
  }

  void HandleHttp(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers, which may take several recv calls, and
    // gives up looking at 64 KiB. A peer that closes or times out first gets no answer and is not
    // counted.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    ++http_requests_;
    // Takes the text between the first two spaces: "GET /a/b HTTP/1.1" gives "/a/b".
    std::string path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string host;
    // "\r\nHost: " is 8 characters, so the value runs from h + 8 to the next line end. The match
    // is case-sensitive, and without the header host stays empty.
    if (size_t h = req.find("\r\nHost: "); h != std::string::npos) {
      host = req.substr(h + 8, req.find("\r\n", h + 8) - h - 8);
    }
    std::optional<std::string> body;
    // No manager, a broken front end and a manager with no answer for this host and path all leave
    // body empty and end in the same 404. The request has already been counted by then.
    if (CertManager* m = manager_.load(); m != nullptr && !http_broken_) {
      body = m->HttpChallengeResponse(host, path);
    }
    std::string resp = body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) +
                                  "\r\nConnection: close\r\n\r\n" + *body
                            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
                              "close\r\n\r\n";
    send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
  }

  void HandleTls(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(ssl, &proto, &len);
      // When no protocol was agreed, len is 0 and the view is empty, so an ordinary handshake is
      // not counted. Neither is one that fails, since this runs only after SSL_accept succeeds.
      if (std::string_view(reinterpret_cast<const char*>(proto), len) == kAcmeTlsAlpnProtocol) {
        ++alpn_handshakes_;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // The error queue belongs to the thread, which goes on to serve other connections. Entries
    // left by a failed handshake could otherwise be taken for errors of the next one.
    ERR_clear_error();
  }

  int http_port_ = 0;
  int tls_port_ = 0;
  int http_fd_ = -1;
  int tls_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  // Set by the test thread and read by both server threads, hence atomic. The pointer is not
  // owned.
  std::atomic<CertManager*> manager_{nullptr};
  std::atomic<bool> http_broken_{false};
  std::atomic<int> http_requests_{0};
  std::atomic<int> alpn_handshakes_{0};
  std::thread http_thread_;
  std::thread tls_thread_;
};

// The two helper programs, the responders and the temporary folder are started once and shared by
// the suite. Each test has its own host name and a storage folder named after itself, so it begins
// with no account and no certificate. Counters in the responders run on from test to test.
class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pebble = qm::testing::FindProgram("pebble");
    std::string challtestsrv = qm::testing::FindProgram("pebble-challtestsrv");
    if (pebble.empty() || challtestsrv.empty()) {
      // Only noted here; SetUp turns it into a skip of each test. The pointers set further down
      // stay null, which SetUp, TearDown and TearDownTestSuite allow for.
      skip_reason_ = new std::string(
          "pebble and pebble-challtestsrv are not installed (apt-get install pebble)");
      return;
    }
    // Like the server, the test ignores SIGPIPE: a validator hanging up must not kill it.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/qm-acme-pebble-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    responders_ = new Responders();
    ASSERT_TRUE(responders_->ok());

    // pebble's API certificate, from a CA the client is told to trust (QM_ACME_CA_FILE).
    testing::TestCa api_ca = testing::MakeTestCa("qm test API CA");
    PkeyPtr api_key = std::move(*GenerateP256Key());
    auto now = std::chrono::system_clock::now();
    X509Ptr api_cert =
        testing::IssueLeaf(api_ca, api_key.get(), {"localhost"}, {"127.0.0.1"},
                           now - std::chrono::hours(1), now + std::chrono::hours(48));
    testing::WriteTextFile(*dir_ / "api-ca.pem", api_ca.cert_pem);
    testing::WriteTextFile(*dir_ / "api-cert.pem", testing::Pem(api_cert.get()));
    testing::WriteTextFile(*dir_ / "api-key.pem", testing::Pem(api_key.get()));

    acme_port_ = FreePort();
    mgmt_port_ = FreePort();
    int dns_port = FreePort();
    int cts_mgmt_port = FreePort();
    // Doubled braces are fmt's escape for literal ones; each single pair takes an argument.
    // httpPort and tlsPort direct pebble's validation to the responders instead of ports 80 and
    // 443, so the test needs no privileged port.
    std::string config = fmt::format(
        R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
        "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {},
        "ocspResponderURL": "", "externalAccountBindingRequired": false}}}})",
        acme_port_, mgmt_port_, (*dir_ / "api-cert.pem").string(), (*dir_ / "api-key.pem").string(),
        responders_->http_port(), responders_->tls_port());
    testing::WriteTextFile(*dir_ / "pebble.json", config);

    std::string dns = fmt::format("127.0.0.1:{}", dns_port);
    // challtestsrv answers every A query with 127.0.0.1 and, with the IPv6 default emptied,
    // no AAAA, so validation reaches the IPv4 responders; its own challenge servers are off.
    challtestsrv_pid_ = qm::testing::SpawnHelper(
        {challtestsrv, "-dns01", dns, "-http01", "", "-https01", "", "-tlsalpn01", "",
         "-defaultIPv6", "", "-management", fmt::format("127.0.0.1:{}", cts_mgmt_port)},
        {}, (*dir_ / "challtestsrv.log").string());
    // No random validation sleeps; never reuse an earlier validation, so every order in
    // these tests really exercises its challenge type.
    pebble_pid_ = qm::testing::SpawnHelper(
        {pebble, "-config", (*dir_ / "pebble.json").string(), "-dnsserver", dns},
        {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"}, (*dir_ / "pebble.log").string());
    ASSERT_GT(challtestsrv_pid_, 0);
    ASSERT_GT(pebble_pid_, 0);

    // Ready when pebble answers its directory and challtestsrv its management port.
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    bool ready = false;
    // The steady clock keeps the 30-second limit independent of changes to the wall clock. A
    // refused connection or failed request is expected while the programs start and just leads to
    // another try 50 ms later.
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!CanConnect(cts_mgmt_port)) continue;
      Result<HttpResponse> r = Get(DirectoryUrl());
      ready = r && r->status == 200;
    }
    ASSERT_TRUE(ready) << "pebble did not start; log:\n"
                       << ReadFile(*dir_ / "pebble.log") << ReadFile(*dir_ / "challtestsrv.log");
  }

  // The programs are stopped before their peers and files go: pebble connects to the responders,
  // and both write logs into the folder. The error_code overload keeps a failed removal from
  // throwing.
  static void TearDownTestSuite() {
    qm::testing::StopHelper(pebble_pid_);
    qm::testing::StopHelper(challtestsrv_pid_);
    delete responders_;
    responders_ = nullptr;
    if (dir_ != nullptr) {
      std::error_code ec;
      fs::remove_all(*dir_, ec);
      delete dir_;
      dir_ = nullptr;
    }
  }

  void SetUp() override {
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(dir_, nullptr);
    storage_ = *dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    if (responders_ != nullptr) responders_->set_manager(nullptr);
  }

  static std::string DirectoryUrl() { return fmt::format("https://127.0.0.1:{}/dir", acme_port_); }

  // Builds a new client for each call that also trusts the test's API CA, without which pebble's
  // certificate would be rejected. A client that cannot be created is returned as an error, like a
  // failed request.
  static Result<HttpResponse> Get(const std::string& url) {
    CurlHttpClient::Config c;
    c.extra_ca_file = (*dir_ / "api-ca.pem").string();
    Result<std::unique_ptr<CurlHttpClient>> http = CurlHttpClient::Create(c);
    if (!http) return std::unexpected(http.error());
    return (*http)->Do(HttpRequest{"GET", url, {}, {}});
  }

  Options MakeOptions(const std::string& host, std::vector<ChallengeType> types) {
    Options o;
    o.directory_url = DirectoryUrl();
    o.ca_file = (*dir_ / "api-ca.pem").string();
    o.storage_dir = storage_;
    o.email = "admin@qm.test";
    o.agree_to_terms = true;
    o.hosts = {host};
    o.challenges = std::move(types);
    // Shorter than the default of 300 seconds, so a stuck order fails the test sooner.
    o.poll_budget = seconds(60);
    return o;
  }

  // Verifies the certificate for `host` up to pebble's root, fetched from its management
  // API (pebble makes a new root at every start).
  void ExpectChainToPebbleRoot(const CertifiedKey& ck, const std::string& host) {
    Result<HttpResponse> root = Get(fmt::format("https://127.0.0.1:{}/roots/0", mgmt_port_));
    ASSERT_TRUE(root && root->status == 200);
    Result<std::vector<X509Ptr>> roots = CertificatesFromPem(root->body);
    ASSERT_TRUE(roots) << roots.error().message;
    // sk_X509_num gives -1 for a null stack, so this catches both a missing and an empty one
    // before the first element is used. A failed ASSERT here returns from this helper only; the
    // calling test carries on, marked as failed.
    ASSERT_GE(sk_X509_num(ck.intermediates.get()), 1) << "the chain carries pebble's intermediate";
    X509* intermediate = sk_X509_value(ck.intermediates.get(), 0);
    // The issuer comes first. This compares names and key identifiers; the signature is checked by
    // X509_verify_cert below.
    EXPECT_EQ(X509_check_issued(intermediate, ck.leaf.get()), X509_V_OK)
        << "the leaf is signed by the intermediate";

    X509_STORE* store = X509_STORE_new();
    // The root is the only trusted certificate. The intermediates are passed to the init call as
    // untrusted material for building the chain, so verification succeeds only if the chain ends
    // at this root.
    X509_STORE_add_cert(store, roots->front().get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, ck.leaf.get(), ck.intermediates.get());
    // Adds the host name to what X509_verify_cert checks, so a sound chain for another name fails
    // too. It has to come after the init call, which sets up the parameters.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
  }

  // The certificate a normal HTTPS client (SNI `host`, ALPN http/1.1) gets from the TLS
  // responder, i.e. through CertManager::SelectCertificate.
  X509Ptr ServedCertificate(const std::string& host) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(responders_->tls_port()));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A new client context does not verify the peer by default, so the handshake completes
    // although pebble's root is unknown to it. The caller compares the certificate itself.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    static const unsigned char kHttp11[] = "\x08http/1.1";
    // Offering only http/1.1 matters: OnAlpn prefers acme-tls/1 whenever it is offered, and the
    // handshake would then count as a challenge.
    SSL_set_alpn_protos(ssl, kHttp11, sizeof kHttp11 - 1);
    X509Ptr peer;
    // SSL_get1_peer_certificate returns a reference the caller owns, which peer takes over, so the
    // certificate outlives ssl. After a failed handshake the result is null.
    if (SSL_connect(ssl) == 1) peer.reset(SSL_get1_peer_certificate(ssl));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return peer;
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline Responders* responders_ = nullptr;
  static inline pid_t pebble_pid_ = 0;
  static inline pid_t challtestsrv_pid_ = 0;
  static inline int acme_port_ = 0;
  static inline int mgmt_port_ = 0;
  fs::path storage_;
};

TEST_F(PebbleTest, ObtainsByHttp01AndServesIt) {
  const std::string host = "http01.qm.test";
  CertManager m(MakeOptions(host, {ChallengeType::kHttp01}));
  responders_->set_manager(&m);
  // The counter covers the whole suite, so the test compares it with its value before the order
  // rather than with zero.
  int http_before = responders_->http_requests();
  Status s = m.Obtain();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_GT(responders_->http_requests(), http_before) << "pebble validated over HTTP";
  EXPECT_EQ(m.stats().orders_placed, 1);

  std::shared_ptr<const CertifiedKey> cur = m.Current(host);
  ASSERT_NE(cur, nullptr);
  EXPECT_TRUE(cur->Covers(host));
  ExpectChainToPebbleRoot(*cur, host);

  X509Ptr served = ServedCertificate(host);
  ASSERT_NE(served, nullptr);
  EXPECT_EQ(X509_cmp(served.get(), cur->leaf.get()), 0);

  // The files are private to the manager.
  fs::path ca_dir = storage_ / CaFolderName(DirectoryUrl());
  // The comparison is for equality, so one extra group or other bit fails: folders must be exactly
  // 0700 and the files below exactly 0600.
  for (const fs::path& p : {storage_, ca_dir, ca_dir / "certs" / host}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
  }
  for (const fs::path& p :
       {ca_dir / "account.key", ca_dir / "account.json", ca_dir / "certs" / host / "key.pem",
        ca_dir / "certs" / host / "cert.pem"}) {
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

TEST_F(PebbleTest, ObtainsByTlsAlpn01) {
  const std::string host = "alpn.qm.test";
  // TLS-ALPN is the only type listed, so a fallback to HTTP cannot hide a failure.
  CertManager m(MakeOptions(host, {ChallengeType::kTlsAlpn01}));
  responders_->set_manager(&m);
  int http_before = responders_->http_requests();
  int alpn_before = responders_->alpn_handshakes();
  Status s = m.Obtain();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_GT(responders_->alpn_handshakes(), alpn_before) << "pebble validated over acme-tls/1";
  EXPECT_EQ(responders_->http_requests(), http_before) << "no HTTP validation was asked for";
  std::shared_ptr<const CertifiedKey> cur = m.Current(host);
  ASSERT_NE(cur, nullptr);
  ExpectChainToPebbleRoot(*cur, host);
  EXPECT_EQ(m.AlpnChallengeCert(host), nullptr) << "the challenge certificate is withdrawn";
}

TEST_F(PebbleTest, RestartReusesTheStoredCertificateAndAccount) {
  const std::string host = "restart.qm.test";
  X509Ptr first_leaf;
  std::string account_key;
  {
    CertManager m(MakeOptions(host, {ChallengeType::kHttp01}));
    responders_->set_manager(&m);
    ASSERT_TRUE(m.Obtain());
    EXPECT_EQ(m.stats().orders_placed, 1);
    // Copies the leaf so that it can be compared after this block has destroyed the manager.
    first_leaf.reset(X509_dup(m.Current(host)->leaf.get()));
    responders_->set_manager(nullptr);
  }
  fs::path ca_dir = storage_ / CaFolderName(DirectoryUrl());
  account_key = ReadFile(ca_dir / "account.key");
  ASSERT_FALSE(account_key.empty());

  // Same storage folder and directory URL as before, but a new object with nothing in memory. Its
  // counters start afresh, so zero orders below means the certificate came from disk.
  CertManager again(MakeOptions(host, {ChallengeType::kHttp01}));
  responders_->set_manager(&again);
  Status s = again.Obtain();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(again.stats().orders_placed, 0) << "no new order after a restart";
  EXPECT_EQ(X509_cmp(again.Current(host)->leaf.get(), first_leaf.get()), 0);
  EXPECT_EQ(ReadFile(ca_dir / "account.key"), account_key) << "the account key is created once";
}

TEST_F(PebbleTest, RenewsWhenLessThanThirtyDaysAreLeft) {
  const std::string host = "renew.qm.test";
  TimePoint fake_now = std::chrono::system_clock::now();
  Options o = MakeOptions(host, {ChallengeType::kHttp01});
  // Captured by reference, so assigning to fake_now moves the manager's time. The variable is
  // declared before the manager and therefore outlives it.
  o.clock = [&fake_now] { return fake_now; };
  CertManager m(o);
  responders_->set_manager(&m);
  ASSERT_TRUE(m.Obtain());
  // Holding the shared pointer keeps the old certificate alive after the renewal replaces it, for
  // the comparison at the end.
  std::shared_ptr<const CertifiedKey> first = m.Current(host);

  ASSERT_TRUE(m.RenewDue());
  EXPECT_EQ(m.stats().orders_placed, 1) << "nothing is due yet";

  // Renewal falls due kRenewBefore ahead of expiry; this is one hour past that point, with the
  // certificate still valid. Only the manager's clock moves, while pebble keeps real time.
  fake_now = first->not_after - kRenewBefore + std::chrono::hours(1);
  Status s = m.RenewDue();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(m.stats().orders_placed, 2);
  std::shared_ptr<const CertifiedKey> second = m.Current(host);
  EXPECT_NE(X509_cmp(second->leaf.get(), first->leaf.get()), 0) << "a new certificate";
  ExpectChainToPebbleRoot(*second, host);
}

TEST_F(PebbleTest, FailedValidationIsExplainedAndBacksOff) {
  const std::string host = "broken.qm.test";
  CertManager m(MakeOptions(host, {ChallengeType::kHttp01}));
  responders_->set_manager(&m);
  responders_->set_http_broken(true);
  Status s = m.Obtain();
  // Reset before the first assertion, because a failing ASSERT leaves the test and the responders
  // are shared with the others.
  responders_->set_http_broken(false);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("http-01 validation of broken.qm.test"), std::string::npos)
      << s.error().message;
  EXPECT_NE(s.error().message.find("unauthorized"), std::string::npos) << s.error().message;
  EXPECT_EQ(m.Current(host), nullptr);
  EXPECT_EQ(m.stats().issuance_failures, 1);

  // The renewal loop does not retry before the back-off has passed.
  EXPECT_TRUE(m.RenewDue());
  // RenewDue reports success although the host has no certificate, since waiting out the back-off
  // is no error. The unchanged attempt count shows that nothing was tried.
  EXPECT_EQ(m.stats().issuance_attempts, 1);
  EXPECT_GT(m.NextCheck(), std::chrono::system_clock::now() + std::chrono::minutes(9));
}

}  // namespace
}  // namespace qm::acme
