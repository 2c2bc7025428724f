// The TLS listener against real clients: libcurl for HTTP/1.1 and HTTP/2 as browsers and
// scripts use them, a raw OpenSSL client for what the handshake negotiates, and a small
// nghttp2 client where streams must be driven by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/h2_test_client.h"
#include "http/tls.h"
#include "http/tls_test_support.h"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using test::ClientHello;
using test::Curl;
using test::CurlRequest;
using test::CurlResult;
using test::H2TestClient;
using test::MakeTestCert;
using test::PollUntil;
using test::Probe;
using test::StartTlsServer;
using test::TestCert;
using ::testing::HasSubstr;

// Built on the first call and never deleted, so the reference stays valid until the process exits,
// also for callbacks that run on server threads. The initialization of a function-local static is
// thread-safe, which matters because the selector test further down calls this from inside a
// handshake.
const TestCert& EcdsaCert() {
  static const TestCert* cert = new TestCert(MakeTestCert("tls.test"));
  return *cert;
}
const TestCert& RsaCert() {
  static const TestCert* cert = new TestCert(MakeTestCert("tls.test", test::KeyType::kRsa));
  return *cert;
}

// Describes the request it got, so answers over both protocols can be compared.
void Describe(Request& req, Response& res) {
  res.SetHeader("Content-Type", "text/plain");
  res.AddHeader("X-Multi", "1");
  res.AddHeader("X-Multi", "2");
  res.SetHeader("Connection", "keep-alive");  // connection-specific: dropped on HTTP/2
  // The header appears in an answer only if the server runs the before_write hooks. The first test
  // compares it between the protocols, so a path that skips them would show up as a difference.
  res.before_write.push_back([](Response& r) { r.SetHeader("X-Hook", "ran"); });
  res.body = fmt::format("{} {} path={} query={} tls={} host={} cookie={} body={}", req.method,
                         req.target, req.path, req.query, req.tls, req.Header("Host"),
                         req.Header("Cookie"), req.body);
  if (req.path == "/created") res.status = 201;
  // Has to come after the body is filled in above, because a 204 answer carries no body and the
  // text would otherwise still be there.
  if (req.path == "/empty") {
    res.status = 204;
    res.body.clear();
  }
}

std::string Url(uint16_t port, std::string_view path) {
  return fmt::format("https://tls.test:{}{}", port, path);
}
// Curl's resolve entries have the form host:port:address and apply to that exact pair, so the port
// must be the one used in Url. This sends tls.test to the loopback address without DNS while the
// URL, and so the name checked against the certificate, stays tls.test.
std::vector<std::string> Resolve(uint16_t port) {
  return {fmt::format("tls.test:{}:127.0.0.1", port)};
}

TEST(TlsServerTest, AnswersAreTheSameOverHttp11AndHttp2) {
  auto server = StartTlsServer(Describe, EcdsaCert());
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
  };
  // The cases cover a query with escapes, a status set by the handler, a large upload, HEAD and an
  // answer without a body. The 100000 bytes of the PUT exceed HTTP/2's default flow control window
  // of 65535 bytes and its default frame size of 16384, so with default settings the body needs
  // several frames and window updates in both directions.
  for (const Case& c : std::vector<Case>{
           {"GET", "/a/b?x=1&y=%20", std::nullopt, {"Cookie: a=1; b=2"}},
           {"POST", "/created", std::string("form=data"), {}},
           {"PUT", "/p", std::string(100000, 'z'), {}},
           {"HEAD", "/head", std::nullopt, {}},
           {"GET", "/empty", std::nullopt, {}},
       }) {
    // Keyed by the loop's bool converted to long: 0 holds the HTTP/1.1 answer and 1 the HTTP/2
    // one.
    std::map<long, CurlResult> by_version;
    for (bool h2 : {false, true}) {
      CurlRequest req{.url = Url(server->port(), c.path),
                      .method = c.method,
                      .body = c.body,
                      .headers = c.headers,
                      .http2 = h2,
                      .ca_pem = EcdsaCert().pem,
                      .resolve = Resolve(server->port())};
      CurlResult r = Curl(req);
      // Fatal on purpose: without both answers the comparisons below would look at empty results.
      ASSERT_EQ(r.error, "") << c.method << " " << c.path << " h2=" << h2;
      EXPECT_EQ(r.http_version, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
      by_version[h2] = r;
    }
    const CurlResult& h1 = by_version[false];
    const CurlResult& h2 = by_version[true];
    EXPECT_EQ(h1.status, h2.status) << c.path;
    EXPECT_EQ(h1.body, h2.body) << c.path;
    // Just the headers that must match are compared. Connection is legitimately different between
    // the protocols, and Date may differ because the two requests are sent one after the other.
    for (const char* name : {"content-type", "content-length", "x-hook"}) {
      EXPECT_EQ(h1.Header(name), h2.Header(name)) << c.path << " " << name;
    }
    EXPECT_FALSE(h2.Header("date").empty());
    EXPECT_EQ(h2.Header("connection"), "") << "no connection-specific header on HTTP/2";
    int multi = 0;
    // HTTP/2 sends field names in lower case, so the name is matched that way. Each match adds 1,
    // and a total of 2 shows that AddHeader kept both values as separate fields.
    for (const auto& [k, v] : h2.headers) multi += k == "x-multi";
    EXPECT_EQ(multi, 2);
    if (c.method == "GET" && c.path.starts_with("/a/b")) {
      // The query arrives undecoded: %20 stays %20 in both the target and the query, while the
      // path ends before the question mark.
      EXPECT_EQ(h2.body,
                "GET /a/b?x=1&y=%20 path=/a/b query=x=1&y=%20 tls=true host=tls.test:" +
                    std::to_string(server->port()) + " cookie=a=1; b=2 body=");
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(h2.body, "");
      EXPECT_NE(h2.Header("content-length"), "0") << "HEAD keeps the length of the GET";
    }
    if (c.path == "/empty") {
      EXPECT_EQ(h2.status, 204);
    }
    if (c.method == "PUT") {
      EXPECT_THAT(h2.body, HasSubstr(std::string(100000, 'z')));
    }
  }

  // HTTP/2 clients may split the cookie header into fields; the handler sees one header.
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  int32_t id = client.Request("GET", "/c", {{"cookie", "a=1"}, {"cookie", "b=2"}});
  ASSERT_TRUE(client.WaitClosed(id));
  // The trailing space in the pattern marks the end of the cookie value, so the two fields must
  // have been joined with "; " and nothing may follow them.
  EXPECT_THAT(client.stream(id).body, HasSubstr("host=tls.test cookie=a=1; b=2 "));
}

TEST(TlsServerTest, StreamedAnswersArriveWholeOverHttp11AndHttp2) {
  auto server = StartTlsServer(
      [](Request&, Response& res) {
        res.SetHeader("Content-Type", "text/csv");
        // The length of the body is not known when the headers go out. HTTP/1.1 therefore has to
        // use chunked encoding, while HTTP/2 marks the end of the body in its own frames and does
        // not allow a transfer-encoding header; the last check of the loop expects exactly that.
        res.stream = [](BodyWriter& out) {
          for (int i = 0; i < 100; ++i) out.Write(fmt::format("row {}\n", i));
        };
      },
      EcdsaCert());
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += fmt::format("row {}\n", i);
  for (bool h2 : {false, true}) {
    CurlResult r = Curl({.url = Url(server->port(), "/export"),
                         .http2 = h2,
                         .ca_pem = EcdsaCert().pem,
                         .resolve = Resolve(server->port())});
    ASSERT_EQ(r.error, "") << h2;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected) << h2;
    EXPECT_EQ(r.Header("content-type"), "text/csv");
    EXPECT_EQ(r.Header("transfer-encoding"), h2 ? "" : "chunked");
  }
}

TEST(TlsServerTest, DeferredAnswersArriveOverHttp11AndHttp2) {
  std::mutex mu;
  // This and the mutex are declared before the server and so are destroyed after it, which keeps
  // the references held by the handler valid for as long as the server can call it.
  std::vector<std::thread> finishers;
  auto server = StartTlsServer(
      [&](Request& req, Response& res) {
        // The path is copied into the callback and from there into the thread, since the answer is
        // finished about 20 ms later, when the request may no longer exist. The completion is
        // called from a thread the server does not own, and the function given to it fills in the
        // response.
        res.defer = [&, path = req.path](ResponseCompletion done) {
          std::lock_guard lock(mu);
          finishers.emplace_back([done = std::move(done), path] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done([path](Response& r) { r.body = "later " + path; });
          });
        };
      },
      EcdsaCert());
  for (bool h2 : {false, true}) {
    CurlResult r = Curl({.url = Url(server->port(), "/d"),
                         .http2 = h2,
                         .ca_pem = EcdsaCert().pem,
                         .resolve = Resolve(server->port())});
    ASSERT_EQ(r.error, "") << h2;
    EXPECT_EQ(r.status, 200) << h2;
    EXPECT_EQ(r.body, "later /d") << h2;
  }
  std::lock_guard lock(mu);
  // Destroying a std::thread that is still joinable ends the process, so each one is joined before
  // the vector goes away.
  for (auto& t : finishers) t.join();
}

TEST(TlsServerTest, Http2RequestsCarryTheirVersionAndRunConcurrently) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  std::atomic<int> version{0};
  auto server = StartTlsServer(
      [&](Request& req, Response& res) {
        version = req.version;
        std::unique_lock lock(mu);
        // Counts the handlers inside at the same time and keeps the peak. The wait below releases
        // the mutex, which is what lets a second handler enter: the first sets the peak to 1 and
        // waits, the second raises it to 2 and wakes it. The wait tests the peak, not the current
        // count, so it stays satisfied once one of the two has left.
        most = std::max(most, ++running);
        cv.notify_all();
        // Held until a second request runs beside it (or a second passes).
        cv.wait_for(lock, 1s, [&] { return most >= 2; });
        --running;
        res.body = req.path;
      },
      EcdsaCert());
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(client.Request("GET", "/r" + std::to_string(i)));
  ASSERT_TRUE(client.PumpUntil([&] {
    for (int32_t id : ids) {
      if (!client.stream(id).closed) return false;
    }
    return true;
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(client.stream(ids[i]).status, 200);
    EXPECT_EQ(client.stream(ids[i]).body, "/r" + std::to_string(i));
  }
  // The version is major times ten plus minor, so HTTP/2 is 20. The handler runs on another
  // thread, hence the atomic.
  EXPECT_EQ(version, 20);
  std::lock_guard lock(mu);
  EXPECT_GE(most, 2) << "streams of one connection are handled side by side";
  EXPECT_EQ(client.server_max_streams(), 100u);
}

TEST(TlsServerTest, BodyCapIsAnswered413OverHttp2AndTheConnectionGoesOn) {
  Options o;
  // The cap is chosen per request: 1000 bytes for /small and 1 MiB for other paths.
  o.body_limit = [](const Request& req) -> size_t { return req.path == "/small" ? 1000 : 1 << 20; };
  auto server = StartTlsServer(Describe, EcdsaCert(), o);

  // Declared too large: refused before the body is read.
  CurlResult declared = Curl({.url = Url(server->port(), "/small"),
                              .method = "POST",
                              .body = std::string(5000, 'x'),
                              .http2 = true,
                              .resolve = Resolve(server->port())});
  EXPECT_EQ(declared.status, 413) << declared.error;
  EXPECT_EQ(declared.body, "Request Entity Too Large\n");
  EXPECT_EQ(declared.http_version, CURL_HTTP_VERSION_2_0);

  // No Content-Length: cut off when the DATA frames pass the cap; other streams go on.
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  // The first 600 bytes are under the cap of 1000 and the next 600 bring the total to 1200, so the
  // refusal has to come from counting the data. The stream is left open, which means the 413 must
  // arrive before the client has finished sending.
  int32_t big = client.Request("POST", "/small", {}, std::string(600, 'a'), /*streamed=*/true);
  client.SendBody(big, std::string(600, 'b'), false);
  ASSERT_TRUE(client.PumpUntil([&] { return client.stream(big).status != 0; }));
  EXPECT_EQ(client.stream(big).status, 413);
  client.SendBody(big, std::string(600, 'c'), true);  // the rest is read and dropped
  ASSERT_TRUE(client.WaitClosed(big));
  EXPECT_EQ(client.stream(big).body, "Request Entity Too Large\n");
  EXPECT_FALSE(client.stream(big).reset_by_server);

  // A client that goes on uploading far past the cap is asked to stop (RST_STREAM NO_ERROR).
  int32_t huge = client.Request("POST", "/small", {}, std::string(2000, 'a'), /*streamed=*/true);
  // Offers at most 40 pieces of 64 KiB, about 2.6 MB, and stops as soon as the server has closed
  // the stream. The pump's condition is never true, so each call just handles network traffic for
  // 10 ms and gives the reset a chance to arrive between pieces.
  for (int i = 0; i < 40 && !client.stream(huge).closed; ++i) {
    client.SendBody(huge, std::string(64 * 1024, 'h'), false);
    client.PumpUntil([] { return false; }, 10ms);
  }
  ASSERT_TRUE(client.WaitClosed(huge));
  EXPECT_EQ(client.stream(huge).status, 413);
  EXPECT_TRUE(client.stream(huge).reset_by_server);
  // NO_ERROR tells the client to stop uploading while the answer it already received remains
  // valid, which is why the 413 is still expected above.
  EXPECT_EQ(client.stream(huge).close_error, static_cast<uint32_t>(NGHTTP2_NO_ERROR));

  // 900 bytes fit under the same cap of 1000. Using the same connection shows that neither the
  // drained stream nor the reset one damaged it.
  int32_t fits = client.Request("POST", "/small", {}, std::string(900, 'c'));
  ASSERT_TRUE(client.WaitClosed(fits));
  EXPECT_EQ(client.stream(fits).status, 200);
  EXPECT_THAT(client.stream(fits).body, HasSubstr(std::string(900, 'c')));
  EXPECT_FALSE(client.goaway());
}

TEST(TlsServerTest, Http2HeaderListOverTheLimitIsAnswered431) {
  auto server = StartTlsServer(Describe, EcdsaCert());
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  std::vector<std::pair<std::string, std::string>> many;
  // Twenty fields of 4000 bytes make 80000 bytes of values alone, before names and per-field
  // overhead are counted.
  for (int i = 0; i < 20; ++i) many.emplace_back("x-big-" + std::to_string(i), std::string(4000, 'v'));
  int32_t id = client.Request("GET", "/", many);
  ASSERT_TRUE(client.WaitClosed(id));
  EXPECT_EQ(client.stream(id).status, 431);
  // Header compression keeps state for the whole connection, so a server has to process the
  // refused header block as well. A second request that decodes properly shows that both ends
  // still agree.
  int32_t next = client.Request("GET", "/fine");
  ASSERT_TRUE(client.WaitClosed(next));
  EXPECT_EQ(client.stream(next).status, 200);
}

TEST(TlsServerTest, ThrowingHandlerOverHttp2FailsOnlyItsStream) {
  auto server = StartTlsServer(
      [](Request& req, Response& res) {
        if (req.path == "/boom") throw std::runtime_error("kaboom");
        res.body = "fine";
      },
      EcdsaCert());
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  ::testing::internal::CaptureStderr();
  int32_t boom = client.Request("GET", "/boom");
  // Sent while the failing request may still be in progress, so the exception must be contained in
  // its own stream and not merely be followed by a working one.
  int32_t fine = client.Request("GET", "/ok");
  ASSERT_TRUE(client.PumpUntil([&] { return client.stream(boom).closed && client.stream(fine).closed; }));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.stream(boom).status, 500);
  EXPECT_EQ(client.stream(boom).body, "Internal Server Error\n");
  EXPECT_EQ(client.stream(fine).body, "fine");
  // The log line is checked in two pieces because the client's port, which differs between runs,
  // comes after the address.
  EXPECT_THAT(log, HasSubstr("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr(": kaboom"));
  int32_t again = client.Request("GET", "/again");
  ASSERT_TRUE(client.WaitClosed(again));
  EXPECT_EQ(client.stream(again).status, 200);
}

// Resetting streams whose handlers are still busy does not let a client run more than the
// stream limit of handlers at once, and a burst of resets beyond the rate limit ends the
// connection.
TEST(TlsServerTest, RapidResetCannotMultiplyTheWork) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  std::atomic<int> started{0};
  Options o;
  // Enough threads for all 300 requests of the test, so the peak cannot stay at 100 merely because
  // the pool ran out of workers.
  o.worker_threads = 300;
  auto server = StartTlsServer(
      [&](Request&, Response& res) {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        ++started;
        // Handlers stay blocked here even after their stream is reset. If a reset freed the slot
        // at once, the second round would start 100 more beside the first and the peak would reach
        // 200.
        cv.wait(lock, [&] { return release; });
        --running;
        res.body = "done";
      },
      EcdsaCert(), o);
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  // Three rounds of 100 requests reset as soon as they are sent.
  for (int round = 0; round < 3; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(client.Request("GET", "/slow"));
    // The condition is never true, so this is a timed pump: it sends the requests and gives their
    // handlers 200 ms to start before the resets follow.
    client.PumpUntil([] { return false; }, 200ms);
    for (int32_t id : ids) client.Reset(id);
    client.PumpUntil([] { return false; }, 100ms);
  }
  client.PumpUntil([] { return false; }, 300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_LE(most, 100) << "handlers of reset streams still count against the limit";
    // Set under the mutex that the waiting handlers use, so that none can miss the change. They
    // must be released before the test ends, because a handler still blocked here would never
    // return.
    release = true;
  }
  cv.notify_all();
  // 300 resets in well under a second exceed the burst of 200: the server says GOAWAY.
  EXPECT_TRUE(client.PumpUntil([&] { return client.goaway() || client.eof(); }));
  EXPECT_LE(started.load(), 300);
}

TEST(TlsServerTest, Http2Timeouts) {
  Options o;
  o.header_timeout = 1s;
  o.read_timeout = 1s;
  o.idle_timeout = 2s;
  auto server = StartTlsServer(Describe, EcdsaCert(), o);

  // A body trickling past the read timeout: the stream is cancelled.
  H2TestClient slow(server->port());
  ASSERT_TRUE(slow.ok());
  // One byte is sent and the end of the body never follows. With a read timeout of 1 s, the 5 s
  // allowed for the close leave room for a slow machine.
  int32_t id = slow.Request("POST", "/upload", {}, std::string("a"), /*streamed=*/true);
  ASSERT_TRUE(slow.WaitClosed(id, 5s));
  EXPECT_TRUE(slow.stream(id).reset_by_server);
  EXPECT_EQ(slow.stream(id).close_error, static_cast<uint32_t>(NGHTTP2_CANCEL));

  // A connection left idle after its request is closed with GOAWAY.
  H2TestClient idle(server->port());
  ASSERT_TRUE(idle.ok());
  int32_t one = idle.Request("GET", "/");
  ASSERT_TRUE(idle.WaitClosed(one));
  EXPECT_TRUE(idle.PumpUntil([&] { return idle.goaway(); }, 6s));
  EXPECT_EQ(idle.goaway_error(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // GOAWAY alone does not end the connection, so the end of the TCP stream is awaited separately.
  EXPECT_TRUE(idle.PumpUntil([&] { return idle.eof(); }, 6s));

  // A connection that never sends a request is dropped after the header timeout.
  H2TestClient silent(server->port());
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent.PumpUntil([&] { return silent.eof(); }, 5s));
}

TEST(TlsServerTest, ShutdownLetsHttp2RequestsInProgressFinish) {
  std::atomic<bool> entered{false}, release{false};
  auto server = StartTlsServer(
      [&](Request&, Response& res) {
        entered = true;
        while (!release) std::this_thread::sleep_for(5ms);
        res.body = "finished";
      },
      EcdsaCert());
  H2TestClient client(server->port());
  ASSERT_TRUE(client.ok());
  int32_t id = client.Request("GET", "/slow");
  // Shutdown must not come before the handler is running, or the connection could count as idle
  // and be closed without serving the request.
  ASSERT_TRUE(client.PumpUntil([&] { return entered.load(); }));
  server->server().Shutdown();
  EXPECT_TRUE(client.PumpUntil([&] { return client.goaway(); }));
  EXPECT_FALSE(server->returned());
  release = true;
  ASSERT_TRUE(client.WaitClosed(id));
  EXPECT_EQ(client.stream(id).body, "finished");
  // Polled because the server finishes on its own threads, some time after the client has seen the
  // stream close.
  EXPECT_TRUE(PollUntil([&] { return server->returned(); }));
}

// ---- Handshake settings ----------------------------------------------------------------

constexpr const char* kEcdsaChaCha = "ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kEcdsaAes256 = "ECDHE-ECDSA-AES256-GCM-SHA384";
constexpr const char* kEcdsaAes128 = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr const char* kRsaChaCha = "ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kRsaAes256 = "ECDHE-RSA-AES256-GCM-SHA384";

TEST(TlsServerTest, CipherSuitesFollowTheServersOrder) {
  struct Case {
    bool aes;
    const TestCert& cert;
    std::string client_offer;  // in the client's order of preference
    // Empty means that the handshake must fail.
    std::string expected;
  };
  const std::string chacha_first =
      std::string(kEcdsaChaCha) + ":" + kRsaChaCha + ":" + kEcdsaAes128 + ":" + kEcdsaAes256 +
      ":" + kRsaAes256;
  // The third case shows the rule: the client puts ChaCha20 first and AES-256 fourth, yet with aes
  // set the server picks AES-256. With an RSA certificate the ECDSA suites drop out, so the same
  // offer gives the RSA variant. Offering AES-256 alone still works with aes off, since the
  // setting changes the order and not the set of suites.
  for (const Case& c : std::vector<Case>{
           {true, EcdsaCert(), kEcdsaChaCha, kEcdsaChaCha},
           {true, EcdsaCert(), kEcdsaAes128, kEcdsaAes128},
           {true, EcdsaCert(), chacha_first, kEcdsaAes256},
           {false, EcdsaCert(), std::string(kEcdsaAes128) + ":" + kEcdsaAes256 + ":" + kEcdsaChaCha,
            kEcdsaChaCha},
           {false, EcdsaCert(), kEcdsaAes256, kEcdsaAes256},
           {true, RsaCert(), chacha_first, kRsaAes256},
           {false, RsaCert(), std::string(kRsaAes256) + ":" + kRsaChaCha, kRsaChaCha},
           // Suites outside the six are refused.
           {true, EcdsaCert(), "ECDHE-ECDSA-AES128-SHA256:AES128-GCM-SHA256", ""},
       }) {
    auto server = StartTlsServer(Describe, c.cert, {}, c.aes);
    // Capped at TLS 1.2 because the client's cipher list does not apply to TLS 1.3, which would
    // otherwise be negotiated.
    auto h = Probe(server->port(), {.tls12_ciphers = c.client_offer, .max_version = TLS1_2_VERSION});
    std::string label = fmt::format("aes={} offer={}", c.aes, c.client_offer);
    if (c.expected.empty()) {
      EXPECT_FALSE(h.ok) << label;
      continue;
    }
    ASSERT_TRUE(h.ok) << label << ": " << h.error;
    EXPECT_EQ(h.version, "TLSv1.2") << label;
    EXPECT_EQ(h.cipher, c.expected) << label;
  }

  // TLS 1.3 follows the same rule, and without an override the processor decides.
  for (std::optional<bool> aes : {std::optional<bool>(true), std::optional<bool>(false),
                                  std::optional<bool>()}) {
    auto server = StartTlsServer(Describe, EcdsaCert(), {}, aes);
    bool expect_aes = aes.value_or(CpuHasAesInstructions());
    auto h = Probe(server->port(),
                   {.tls13_suites = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
                                    "TLS_AES_256_GCM_SHA384"});
    ASSERT_TRUE(h.ok) << h.error;
    EXPECT_EQ(h.version, "TLSv1.3");
    EXPECT_EQ(h.cipher, expect_aes ? "TLS_AES_256_GCM_SHA384" : "TLS_CHACHA20_POLY1305_SHA256")
        << "aes=" << expect_aes;
    auto h12 = Probe(server->port(), {.tls12_ciphers = chacha_first, .max_version = TLS1_2_VERSION});
    EXPECT_EQ(h12.cipher, expect_aes ? kEcdsaAes256 : kEcdsaChaCha);
  }
}

TEST(TlsServerTest, VersionsCurvesAndProtocols) {
  auto server = StartTlsServer(Describe, EcdsaCert());
  uint16_t port = server->port();
  for (int old : {TLS1_VERSION, TLS1_1_VERSION}) {
    auto h = Probe(port, {.min_version = old, .max_version = old});
    EXPECT_FALSE(h.ok) << "version " << old;
  }
  EXPECT_EQ(Probe(port, {.max_version = TLS1_2_VERSION}).version, "TLSv1.2");
  EXPECT_EQ(Probe(port, {}).version, "TLSv1.3");

  EXPECT_EQ(Probe(port, {}).group, "x25519");
  // P-384 is not supported by the server and P-256 comes before X25519 in the offer, so this
  // result can only come from the server's own preference.
  EXPECT_EQ(Probe(port, {.groups = "P-384:P-256:X25519"}).group, "x25519") << "server's order";
  EXPECT_EQ(Probe(port, {.groups = "P-256"}).group, "secp256r1");
  EXPECT_FALSE(Probe(port, {.groups = "P-384"}).ok);

  struct Case {
    std::vector<std::string> offer;
    std::string chosen;
    bool ok;
  };
  // A client that sends no ALPN list is accepted with no protocol selected, while one whose list
  // has no known name is refused. In the last case acme-tls/1 wins although h2 stands before it.
  for (const Case& c : std::vector<Case>{{{"http/1.1", "h2"}, "h2", true},
                                         {{"http/1.1"}, "http/1.1", true},
                                         {{}, "", true},
                                         {{"spdy/3", "http/1.0"}, "", false},
                                         {{"h2", "acme-tls/1"}, "acme-tls/1", true}}) {
    auto h = Probe(port, {.alpn = c.offer}, /*check_closed=*/c.chosen == "acme-tls/1");
    EXPECT_EQ(h.ok, c.ok) << ::testing::PrintToString(c.offer) << " " << h.error;
    EXPECT_EQ(h.alpn, c.chosen) << ::testing::PrintToString(c.offer);
    if (c.chosen == "acme-tls/1") {
      EXPECT_TRUE(h.closed_after) << "closed after the handshake";
    }
  }
}

TEST(TlsServerTest, TheSelectorChoosesTheCertificatePerConnection) {
  // The selector holds a reference to this certificate, so it is declared before the server that
  // will call the selector.
  TestCert other = MakeTestCert("other.test");
  Options o;
  TlsSettings s;
  s.select_certificate = [&](SSL* ssl, int* alert) {
    const unsigned char* ext = nullptr;
    size_t len = 0;
    std::string sni;
    // The extension body starts with a 2-byte list length, a 1-byte name type and a 2-byte name
    // length, so the name begins at offset 5. For tls.test the body is 13 bytes long and 13 - 5
    // leaves the 8 of the name. Requiring more than 5 bytes keeps the subtraction from wrapping
    // around and skips an empty name.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len > 5) {
      sni.assign(reinterpret_cast<const char*>(ext) + 5, len - 5);
    }
    if (sni == "refused.test") {
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // A missing or unknown name falls through to the default certificate.
    return test::UseCert(ssl, sni == "other.test" ? other : EcdsaCert());
  };
  o.tls = *TlsContext::Create(std::move(s));
  test::TestServer server(Describe, o);
  EXPECT_EQ(Probe(server.port(), {.sni = "tls.test"}).peer_cn, "tls.test");
  EXPECT_EQ(Probe(server.port(), {.sni = "other.test"}).peer_cn, "other.test");
  EXPECT_FALSE(Probe(server.port(), {.sni = "refused.test"}).ok);
  EXPECT_FALSE(TlsContext::Create({}).has_value()) << "a selector is required";
}

TEST(TlsPureTest, ChooseAlpn) {
  // Builds the wire format of an ALPN list: each name is preceded by its length in one byte, so h2
  // becomes the byte 2 followed by the two letters. Names must therefore be at most 255 bytes
  // long.
  auto wire = [](std::initializer_list<std::string_view> names) {
    std::string w;
    for (auto n : names) {
      w += static_cast<char>(n.size());
      w += n;
    }
    return w;
  };
  EXPECT_EQ(ChooseAlpn(wire({"http/1.1", "h2"})), "h2");
  EXPECT_EQ(ChooseAlpn(wire({"http/1.1"})), "http/1.1");
  EXPECT_EQ(ChooseAlpn(wire({"h2", "acme-tls/1"})), "acme-tls/1");
  EXPECT_EQ(ChooseAlpn(wire({"h3"})), std::nullopt);
  // The length byte claims five bytes where two are left, so the list is malformed as a whole.
  EXPECT_EQ(ChooseAlpn(std::string("\x05h2", 3)), std::nullopt) << "length past the end";
  // The explicit size is needed because a zero byte would otherwise end the literal and pass an
  // empty list instead of one empty name.
  EXPECT_EQ(ChooseAlpn(std::string("\x00", 1)), std::nullopt) << "empty name";
}

TEST(TlsPureTest, AesFromIa32cap) {
  struct Case {
    std::string env;
    bool cpu, expected;
  };
  // Two bits matter here: 57 for AES-NI (0x200000000000000) and 33 for PCLMULQDQ (0x200000000).
  // Masking either one turns the answer to false, and a replacing value must have both, whatever
  // the processor reports. A value that is not a number leaves the processor's own result in
  // place.
  for (const Case& c : std::vector<Case>{
           {"", true, true},
           {"", false, false},
           {"~0x200000000000000", true, false},  // AES-NI masked off, as OpenSSL documents
           {"~0x200000000", true, false},        // PCLMULQDQ masked off
           {"~0x4000000", true, true},           // an unrelated bit
           {"~0x200000000000000:0", true, false},
           {"0x200000200000000", false, true},   // replaced: both bits set
           {"0x1", true, false},                 // replaced: neither
           {"junk", true, true},
       }) {
    EXPECT_EQ(AesFromIa32cap(c.env, c.cpu), c.expected) << c.env << " cpu=" << c.cpu;
  }
  EXPECT_THAT(Tls12CipherList(true), ::testing::StartsWith(kEcdsaAes256));
  EXPECT_THAT(Tls12CipherList(false), ::testing::StartsWith(kEcdsaChaCha));
}

}  // namespace
}  // namespace qm::http
