// CertManager against the in-process fake CA: storage reuse, challenge fallback, renewal
// timing with a fake clock, back-off, certificate selection in real (in-memory) TLS
// handshakes, and the background thread.
#include "acme/cert_manager.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "acme/fake_ca_test.h"
#include "acme/renewal.h"
#include "acme/tls_hello.h"

namespace qm::acme {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using testing::FakeCa;

// A TLS handshake in memory between a client (SNI `sni`, ALPN `alpn`) and a server whose
// certificate is chosen by `m`. Returns the certificate the client saw, null on failure.
// The server picks "acme-tls/1" when offered, like the real server must.
X509Ptr Handshake(const CertManager& m, const std::string& sni,
                  const std::vector<std::string>& alpn) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_client_hello_cb(sctx, &CertManager::ClientHelloCallback,
                              const_cast<CertManager*>(&m));
  SSL_CTX_set_alpn_select_cb(
      sctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) {
        // OpenSSL passes the protocol list without its two-byte length, which ParseAlpnExtension
        // expects, so it is put back here. Offering h2 alone arrives as three bytes and becomes 00
        // 03 02 'h' '2'. The length is written as one byte, so the list has to stay below 256
        // bytes.
        std::vector<std::string> offered =
            ParseAlpnExtension(std::string("\0", 1) + static_cast<char>(inlen) +
                               std::string(reinterpret_cast<const char*>(in), inlen));
        // Point into `in` at the chosen protocol: acme-tls/1 if present, else the first.
        unsigned int pos = 0;
        // pos follows the length byte of each entry. For {"h2", "acme-tls/1"} it is 3 at the
        // second entry, so the result starts at in + 4 with length 10. Pointing into offered would
        // dangle, as that vector is gone when the callback returns.
        for (const std::string& p : offered) {
          if (p == kAcmeTlsAlpnProtocol) {
            *out = in + pos + 1;
            *outlen = static_cast<unsigned char>(p.size());
            return SSL_TLSEXT_ERR_OK;
          }
          pos += 1 + static_cast<unsigned int>(p.size());
        }
        *out = in + 1;
        *outlen = in[0];
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  BIO* cbio = nullptr;
  BIO* sbio = nullptr;
  // What one end writes the other end reads, so no socket is needed. Size 0 asks for the default
  // buffer.
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  // Passing one BIO as both reader and writer hands over a single reference, so SSL_free also
  // releases it.
  SSL_set_bio(client, cbio, cbio);
  SSL_set_bio(server, sbio, sbio);
  if (!sni.empty()) SSL_set_tlsext_host_name(client, sni.c_str());
  if (!alpn.empty()) {
    std::string wire;
    // The wire form is each name behind a one-byte length, with no length for the whole list.
    for (const std::string& p : alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned int>(wire.size()));
  }
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool done = false;
  // Each side runs until it needs data from the other, so they take turns. A side that has
  // finished returns 1 again while the other catches up. The bound of 20 keeps a stalled exchange
  // from looping forever.
  for (int i = 0; i < 20 && !done; ++i) {
    int c = SSL_do_handshake(client);
    int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) done = true;
    // Wanting to read only means that the peer's turn comes next. Anything else, such as the alert
    // sent when the server has no certificate, is final and leaves done false.
    bool c_stuck = c != 1 && SSL_get_error(client, c) != SSL_ERROR_WANT_READ;
    bool s_stuck = s != 1 && SSL_get_error(server, s) != SSL_ERROR_WANT_READ;
    if (c_stuck || s_stuck) break;
  }
  // The get1 call returns a reference of its own, so the certificate outlives the SSL objects
  // freed below. The client keeps OpenSSL's default of not verifying, so the handshake completes
  // with whichever certificate the server chose.
  X509Ptr peer(done ? SSL_get1_peer_certificate(client) : nullptr);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  // A refused handshake leaves entries in this thread's error queue, and those would disturb
  // SSL_get_error in the next handshake.
  ERR_clear_error();
  return peer;
}

// Each test has its own storage directory, fake CA and hand-moved clock. Managers made within one
// test share all three, which is why making a second one behaves like a restart of the server.
class CertManagerTest : public ::testing::Test {
 protected:
  CertManagerTest() {
    char tmpl[] = "/tmp/qm-acme-mgr-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
    // The CA and the managers read the same now_ at each call, so moving it shifts the validity of
    // new certificates and the renewal decisions together.
    ca_.clock = [this] { return now_; };
  }
  ~CertManagerTest() override {
    std::error_code ec;
    // The error_code form does not throw, which matters in a destructor.
    fs::remove_all(dir_, ec);
  }

  // A manager wired to the fake CA, whose validation reaches this manager's answers the way
  // the real CA reaches the server: port 80 through HttpChallengeResponse, port 443 through
  // a TLS handshake offering only acme-tls/1.
  std::unique_ptr<CertManager> Make(std::vector<ChallengeType> types = {ChallengeType::kHttp01},
                                    std::vector<std::string> hosts = {"qm.test"}) {
    Options o;
    o.directory_url = FakeCa::kDirectoryUrl;
    o.storage_dir = dir_;
    o.email = "admin@qm.test";
    o.agree_to_terms = true;
    o.hosts = std::move(hosts);
    o.challenges = std::move(types);
    o.clock = [this] { return now_; };
    o.http_client = [this]() -> Result<std::unique_ptr<HttpClient>> { return ca_.Client(); };
    auto m = std::make_unique<CertManager>(std::move(o));
    CertManager* raw = m.get();
    // The probes hold a plain pointer to the newest manager. Each Make redirects the CA to the
    // manager just made, so that one must still exist whenever an order is validated, and an older
    // manager can no longer pass validation.
    ca_.http_probe = [raw, this](const std::string& host, const std::string& path) {
      // The port is added as a Host header may carry it, so the suffix handling is exercised too.
      // http_broken_ is read at probe time.
      return http_broken_ ? std::nullopt : raw->HttpChallengeResponse(host + ":80", path);
    };
    ca_.alpn_probe = [raw](const std::string& host) {
      return Handshake(*raw, host, {std::string(kAcmeTlsAlpnProtocol)});
    };
    return m;
  }

  // Puts a 90-day certificate for `host` from the test CA into storage, `left` from expiry.
  void StoreCertificate(const std::string& host, hours left) {
    PkeyPtr key = std::move(*GenerateP256Key());
    // The start is set back so that the total stays 90 days: with 10 days left the certificate
    // began 80 days ago. A negative left gives one that has already expired.
    X509Ptr leaf = testing::IssueLeaf(ca_.issuer(), key.get(), {host}, {},
                                      now_ + left - hours(90 * 24), now_ + left);
    // Uses the same directory and directory URL as Make, so a manager made later finds the files.
    // A failed ASSERT here ends only this helper, not the calling test.
    Result<Storage> s = Storage::Open(dir_, FakeCa::kDirectoryUrl);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SaveCertificate(host, {testing::Pem(leaf.get()), testing::Pem(key.get())}));
  }

  // Gives the tests direct access to the stored files, to damage them or read them back; it has to
  // follow the layout that Storage writes.
  fs::path HostDir(const std::string& host) {
    return dir_ / CaFolderName(FakeCa::kDirectoryUrl) / "certs" / host;
  }

  fs::path dir_;
  FakeCa ca_;
  // Whole seconds, as the back-off record on disk keeps them.
  TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bool http_broken_ = false;
};

TEST_F(CertManagerTest, ObtainsOnceAndReusesAfterRestart) {
  X509Ptr first;
  {
    std::unique_ptr<CertManager> m = Make();
    EXPECT_EQ(m->Current("qm.test"), nullptr);
    Status s = m->Obtain();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(m->stats().orders_placed, 1);
    ASSERT_NE(m->Current("QM.TEST"), nullptr);
    // A deep copy, because the manager and its certificates are gone at the end of this block.
    first.reset(X509_dup(m->Current("qm.test")->leaf.get()));
    ASSERT_TRUE(m->Obtain());
    EXPECT_EQ(m->stats().orders_placed, 1) << "a second Obtain keeps the certificate";
  }
  std::unique_ptr<CertManager> again = Make();
  ASSERT_TRUE(again->Obtain());
  // The new manager counts from zero, while the CA's own counter covers both managers and
  // therefore still shows one order.
  EXPECT_EQ(again->stats().orders_placed, 0);
  EXPECT_EQ(ca_.orders(), 1);
  EXPECT_EQ(X509_cmp(again->Current("qm.test")->leaf.get(), first.get()), 0);
  EXPECT_EQ(ca_.accounts_created(), 1);
}

// The HTTP probe gives no answer, so validation by http-01 fails and the same attempt moves on to
// tls-alpn-01.
TEST_F(CertManagerTest, FallsBackToTheNextChallengeType) {
  http_broken_ = true;
  std::unique_ptr<CertManager> m = Make({ChallengeType::kHttp01, ChallengeType::kTlsAlpn01});
  Status s = m->Obtain();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(m->stats().orders_placed, 2) << "http-01 failed, tls-alpn-01 then succeeded";
  // Failures are counted per attempt and not per challenge type, and this attempt ended with a
  // certificate.
  EXPECT_EQ(m->stats().issuance_failures, 0);
  EXPECT_NE(m->Current("qm.test"), nullptr);

  // With only http-01 allowed the same failure is final and explained.
  std::unique_ptr<CertManager> strict = Make({ChallengeType::kHttp01}, {"other.qm.test"});
  Status f = strict->Obtain();
  ASSERT_FALSE(f);
  // The prefix comes from Obtain and the rest from the challenge failure, passed through
  // IssueLocked unchanged.
  EXPECT_NE(f.error().message.find("obtaining a certificate for other.qm.test: http-01 "
                                   "validation of other.qm.test: unauthorized"),
            std::string::npos)
      << f.error().message;
}

TEST_F(CertManagerTest, StoredCertificateDueForRenewalIsUsedThenRenewed) {
  // With 10 of 90 days left the certificate is valid but past its renewal time.
  StoreCertificate("qm.test", hours(10 * 24));
  std::unique_ptr<CertManager> m = Make();
  ASSERT_TRUE(m->Obtain());
  EXPECT_EQ(m->stats().orders_placed, 0) << "start-up does not wait for a renewal";
  // This reference keeps the old certificate alive after the renewal replaces it, so the two can
  // be compared below.
  std::shared_ptr<const CertifiedKey> old = m->Current("qm.test");
  ASSERT_NE(old, nullptr);
  // The renewal time has passed, and NextCheck raises such a time to now.
  EXPECT_LE(m->NextCheck(), now_) << "due now";

  Status s = m->RenewDue();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(m->stats().orders_placed, 1);
  std::shared_ptr<const CertifiedKey> fresh = m->Current("qm.test");
  EXPECT_NE(X509_cmp(fresh->leaf.get(), old->leaf.get()), 0);
  // The new certificate's renewal time lies further off than one check interval, so the interval
  // is the limit that applies.
  EXPECT_EQ(m->NextCheck(), now_ + kCheckInterval) << "90 days left: look again tomorrow";

  // Nothing due: a pass orders nothing.
  ASSERT_TRUE(m->RenewDue());
  EXPECT_EQ(m->stats().orders_placed, 1);
  // One minute before the renewal time a pass still does nothing. NextCheck then returns the
  // renewal time itself, as it is nearer than the check interval.
  now_ = RenewalTime(*fresh) - minutes(1);
  ASSERT_TRUE(m->RenewDue());
  EXPECT_EQ(m->stats().orders_placed, 1);
  EXPECT_EQ(m->NextCheck(), RenewalTime(*fresh));
  // Two minutes on, the clock stands one minute past the renewal time.
  now_ += minutes(2);
  ASSERT_TRUE(m->RenewDue());
  EXPECT_EQ(m->stats().orders_placed, 2);
}

// In each case LoadStoredLocked fails or ValidAt says no, and Obtain has to order a replacement
// instead of returning an error.
TEST_F(CertManagerTest, UnusableStoredCertificatesAreReplaced) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  std::vector<Case> cases = {
      {"expired", [this] { StoreCertificate("qm.test", hours(-1)); }},
      {"damaged",
       [this] { std::ofstream(HostDir("qm.test") / "cert.pem", std::ios::trunc) << "x"; }},
      {"other name",
       [this] {
         // Certificate and key are copied together so that they still match each other, and the
         // only thing wrong is the name.
         StoreCertificate("other.test", hours(24 * 60));
         fs::copy(HostDir("other.test") / "cert.pem", HostDir("qm.test") / "cert.pem",
                  fs::copy_options::overwrite_existing);
         fs::copy(HostDir("other.test") / "key.pem", HostDir("qm.test") / "key.pem",
                  fs::copy_options::overwrite_existing);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a good certificate, which overwrites what the case before left
    // behind. It also creates the host directory that the spoiling steps write into.
    StoreCertificate("qm.test", hours(24 * 60));
    c.spoil();
    std::unique_ptr<CertManager> m = Make();
    Status s = m->Obtain();
    ASSERT_TRUE(s) << s.error().message;
    // The manager is new in each case, so its count is one each time.
    EXPECT_EQ(m->stats().orders_placed, 1);
    EXPECT_TRUE(m->Current("qm.test")->Covers("qm.test"));
  }
}

TEST_F(CertManagerTest, FailuresBackOffAndTheBackOffSurvivesRestarts) {
  StoreCertificate("qm.test", hours(5 * 24));  // due, still valid
  {
    std::unique_ptr<CertManager> m = Make();
    ASSERT_TRUE(m->Obtain());
    // The outage starts after Obtain, which needed no order because the stored certificate is
    // still valid.
    ca_.directory_down = true;
    Status s = m->RenewDue();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("renewing the certificate for qm.test: fetching the ACME "
                                     "directory https://ca.test/dir: HTTP 503"),
              std::string::npos)
        << s.error().message;
    // The first failure waits 10 minutes. The certificate itself is overdue, so the end of the
    // back-off decides.
    EXPECT_EQ(m->NextCheck(), now_ + minutes(10));
    ASSERT_TRUE(m->RenewDue()) << "backing off is not a failure";
    // The pass skipped the host, so the count still shows only the failed attempt.
    EXPECT_EQ(m->stats().issuance_attempts, 1);

    // This is exactly the end of the back-off. RenewDue skips only while now is earlier, so the
    // host is tried again.
    now_ += minutes(10);
    EXPECT_FALSE(m->RenewDue());
    EXPECT_EQ(m->stats().issuance_attempts, 2);
    // The second failure in a row waits 20 minutes, counted from the moved clock.
    EXPECT_EQ(m->NextCheck(), now_ + minutes(20));
    EXPECT_NE(m->Current("qm.test"), nullptr) << "the old certificate is still served";
  }
  {
    // A restart does not reset the back-off (no storm from a crash loop).
    std::unique_ptr<CertManager> m = Make();
    ASSERT_TRUE(m->Obtain());
    ASSERT_TRUE(m->RenewDue());
    // The new manager read the failure record from storage and skipped the host, although the
    // certificate is due.
    EXPECT_EQ(m->stats().issuance_attempts, 0);
    // The clock has not moved since the second failure, so the whole 20 minutes are still ahead.
    EXPECT_EQ(m->NextCheck(), now_ + minutes(20));

    ca_.directory_down = false;
    now_ += minutes(20);
    Status s = m->RenewDue();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(m->stats().orders_placed, 1);
    // Success resets the record and writes it out, so a later restart finds no old back-off.
    std::ifstream in(HostDir("qm.test") / "renewal.json");
    std::string record((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(record.find("\"failures\": 0"), std::string::npos) << record;
  }
}

// What TLS serving relies on when the first order fails: the renewal pass orders the missing
// certificate again once the back-off ends, and handshakes get it from then on.
TEST_F(CertManagerTest, AFailedFirstOrderIsRetriedAfterTheBackOffAndThenServed) {
  std::unique_ptr<CertManager> m = Make();
  ca_.directory_down = true;
  // Obtain has no certificate to fall back on, so it fails, but the attempt is recorded and starts
  // the back-off checked below.
  ASSERT_FALSE(m->Obtain());
  EXPECT_EQ(Handshake(*m, "qm.test", {"h2"}), nullptr);
  EXPECT_EQ(m->NextCheck(), now_ + minutes(10));
  ca_.directory_down = false;
  // The CA is reachable again, yet the pass orders nothing and still succeeds, since a skipped
  // host is not an error.
  ASSERT_TRUE(m->RenewDue()) << "still backing off";
  EXPECT_EQ(m->Current("qm.test"), nullptr);
  now_ += minutes(10);
  Status s = m->RenewDue();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_NE(Handshake(*m, "qm.test", {"h2"}), nullptr);
}

TEST_F(CertManagerTest, HandshakesGetTheRightCertificate) {
  std::unique_ptr<CertManager> m = Make({ChallengeType::kHttp01}, {"a.qm.test", "b.qm.test"});
  EXPECT_EQ(Handshake(*m, "a.qm.test", {"h2"}), nullptr) << "no certificate yet: alert";
  ASSERT_TRUE(m->Obtain());
  // These plain pointers stay valid because the manager's map owns the certificates and nothing in
  // this test renews them.
  X509* a = m->Current("a.qm.test")->leaf.get();
  X509* b = m->Current("b.qm.test")->leaf.get();
  struct Case {
    std::string sni;
    std::vector<std::string> alpn;
    X509* expected;
  };
  for (const Case& c : std::vector<Case>{{"a.qm.test", {"h2", "http/1.1"}, a},
                                         {"B.QM.TEST", {"http/1.1"}, b},
                                         {"", {}, a},  // no SNI: the first host's
                                         {"unknown.test", {"h2"}, a},
                                         // acme-tls/1 without an open challenge: the normal one
                                         {"b.qm.test", {"acme-tls/1"}, b}}) {
    X509Ptr got = Handshake(*m, c.sni, c.alpn);
    ASSERT_NE(got, nullptr) << c.sni;
    EXPECT_EQ(X509_cmp(got.get(), c.expected), 0) << c.sni;
  }
  // During a tls-alpn-01 validation (the fake CA's probe shakes hands with acme-tls/1 only)
  // the challenge certificate is served; FakeCa checks its acmeIdentifier.
  std::unique_ptr<CertManager> alpn = Make({ChallengeType::kTlsAlpn01}, {"c.qm.test"});
  Status s = alpn->Obtain();
  ASSERT_TRUE(s) << s.error().message;
}

TEST_F(CertManagerTest, BackgroundRenewalRunsAndStops) {
  std::unique_ptr<CertManager> m = Make();
  std::stop_source stop;
  // Obtain is not called first, so the pass on the thread has to do the set-up itself.
  m->StartRenewal(stop.get_token());
  m->StartRenewal(stop.get_token());  // a second start is ignored
  // The first pass obtains the missing certificate.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline uses the steady clock because now_ stands still in this test. It must stay still:
  // the thread reads now_ through the manager's clock without any lock.
  while (m->Current("qm.test") == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(m->Current("qm.test"), nullptr);
  // The thread now waits up to a day; a stop request ends the wait and the thread.
  stop.request_stop();
  m.reset();  // joins; hangs here if the stop were ignored
}

TEST_F(CertManagerTest, RejectsBadOptions) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* error;
  };
  // Each case spoils one field of otherwise usable options and looks for a piece of the error
  // text. The missing storage directory gets past the checks in SetUpLocked and is refused when
  // the storage is opened.
  for (const Case& c : std::vector<Case>{
           {"no hosts", [](Options& o) { o.hosts.clear(); }, "no host names"},
           {"wildcard", [](Options& o) { o.hosts = {"*.qm.test"}; }, "invalid host name"},
           {"with port", [](Options& o) { o.hosts = {"qm.test:443"}; }, "invalid host name"},
           {"no types", [](Options& o) { o.challenges.clear(); }, "no challenge type"},
           {"plain http", [](Options& o) { o.directory_url = "http://ca.test/dir"; }, "https"},
           {"no storage", [](Options& o) { o.storage_dir.clear(); }, "no directory configured"},
       }) {
    Options o;
    o.directory_url = FakeCa::kDirectoryUrl;
    o.storage_dir = dir_;
    o.agree_to_terms = true;
    o.hosts = {"qm.test"};
    o.http_client = [this]() -> Result<std::unique_ptr<HttpClient>> { return ca_.Client(); };
    c.change(o);
    CertManager m(o);
    Status s = m.Obtain();
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << s.error().message;
  }
  // The bad options were refused during set-up, before an order could reach the CA.
  EXPECT_EQ(ca_.orders(), 0);
}

TEST(ChallengeBoardTest, HttpAnswersOnlyForTheirHostAndToken) {
  ChallengeBoard board;
  // The host is given in mixed case, while the cases below ask in lower and upper case, with a
  // port and with a trailing dot.
  board.PutHttp("QM.test", "tok_1", "tok_1.thumb");
  const std::string path = "/.well-known/acme-challenge/tok_1";
  struct Case {
    std::string host, path;
    bool answered;
  };
  for (const Case& c : std::vector<Case>{{"qm.test", path, true},
                                         {"qm.test:80", path, true},
                                         {"QM.TEST.", path, true},
                                         {"", path, true},  // HTTP/1.0, no Host
                                         {"qm.test", path + "?x=1", true},
                                         {"other.test", path, false},
                                         {"qm.test", "/.well-known/acme-challenge/tok_2", false},
                                         {"qm.test", "/.well-known/acme-challenge/", false},
                                         {"qm.test", "/tok_1", false}}) {
    EXPECT_EQ(board.HttpResponse(c.host, c.path).has_value(), c.answered) << c.host << c.path;
  }
  EXPECT_EQ(*board.HttpResponse("qm.test", path), "tok_1.thumb");
  // The token alone identifies the entry to remove; the host is not needed.
  board.RemoveHttp("tok_1");
  EXPECT_FALSE(board.HttpResponse("qm.test", path));
}

TEST(TlsHelloTest, ParsesServerNameAndAlpnBodies) {
  using namespace std::string_literals;
  // The list length 0x0a is 1 type byte + 2 length bytes + 7 name bytes, and the name comes back
  // in lower case. The s suffix is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(ParseServerNameExtension("\x00\x0a\x00\x00\x07QM.test"s), "qm.test");
  // The name length says 8, but only 7 bytes follow.
  EXPECT_EQ(ParseServerNameExtension("\x00\x0a\x00\x00\x08QM.test"s), "") << "overlong";
  // The lengths agree here, 1 + 2 + 8 = 11, so it is the NUL inside the name that gets it refused.
  EXPECT_EQ(ParseServerNameExtension("\x00\x0b\x00\x00\x08qm\x00.test"s), "") << "NUL byte";
  EXPECT_EQ(ParseServerNameExtension(""), "");
  // The literal is split because 'a' and 'c' are hex digits and would be read as part of the \x0a
  // escape. The list length 0x0e is 1 + 2 + 1 + 10 = 14.
  EXPECT_EQ(ParseAlpnExtension("\x00\x0e\x02h2\x0a"
                               "acme-tls/1"s),
            (std::vector<std::string>{"h2", "acme-tls/1"}));
  // The list claims 3 bytes but 4 follow. The valid h2 entry is dropped as well, so a malformed
  // list yields nothing rather than a part.
  EXPECT_TRUE(ParseAlpnExtension("\x00\x03\x02h2\x00"s).empty()) << "list length mismatch";
  EXPECT_TRUE(ParseAlpnExtension("\x00\x01\x00"s).empty()) << "empty protocol name";
}

}  // namespace
}  // namespace qm::acme
