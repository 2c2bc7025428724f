/*
 * Covers both ends of a TLS test. On the server side, a generated certificate is captured by the
 * selection callback of a TlsContext, which then goes into the options of a TestServer. On the
 * client side, Probe makes one handshake and copies out what was negotiated, while CurlPerform
 * sends a whole request and collects the reply. Passing the certificate's PEM text to the curl
 * request makes the client trust exactly that server. Failures in server setup throw; connection,
 * handshake and transfer failures come back as text in the result's error field.
 */
#pragma once
// Test helpers for the TLS server: throw-away self-signed certificates made with OpenSSL, a
// TLS test server, a raw OpenSSL client that reports what the handshake negotiated, and a
// libcurl request helper (HTTP/1.1 or HTTP/2). Header-only, used by the *_test.cc files here.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "http/tls.h"

namespace qm::http::test {

// One deleter with an overload per OpenSSL type, so it fits both the shared_ptr resets in
// MakeTestCert and the unique_ptrs in Probe.
struct OpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};

// A self-signed certificate naming `host` (and IP 127.0.0.1), with its key.
struct TestCert {
  // Shared ownership lets a TestCert be copied, for instance into a callback, while all copies use
  // the same certificate and key.
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;  // the certificate, to trust it in a client
};

enum class KeyType { kEcdsa, kRsa };

// Subject and issuer are the same name and the certificate is signed with its own key, so it
// serves as its own trust anchor. Throws when key generation or signing fails.
inline TestCert MakeTestCert(const std::string& host, KeyType type = KeyType::kEcdsa) {
  TestCert out;
  EVP_PKEY* key = type == KeyType::kEcdsa ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  out.key.reset(key, OpenSslFree());
  X509* x = X509_new();
  out.cert.reset(x, OpenSslFree());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions such
  // as the alternative names below.
  X509_set_version(x, 2);
  // Dropping one bit of the 32-bit random number keeps the serial at or below 2^31 - 1, so it
  // stays non-negative even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device()() >> 1));
  // Valid from an hour ago, so a clock slightly behind still accepts it, until one day (86400
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san = "DNS:" + host + ",IP:127.0.0.1";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
  // The certificate stores its own copy of the extension, so ours is freed right after; -1 appends
  // it at the end.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing has to come last, since the signature covers all the fields set above.
  if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Puts `c` on the connection, as the certificate manager does.
inline int UseCert(SSL* ssl, const TestCert& c) {
  // The final 1 lets this pair replace one already set on the connection; the null argument means
  // there is no chain to send.
  return SSL_use_cert_and_key(ssl, c.cert.get(), c.key.get(), nullptr, 1) == 1
             ? SSL_CLIENT_HELLO_SUCCESS
             : SSL_CLIENT_HELLO_ERROR;
}

// The callback holds its own copy of `cert`, so the context may outlive the caller's. It ignores
// the requested server name: every client gets this certificate. Throws if the context cannot be
// created.
inline std::shared_ptr<TlsContext> MakeTlsContext(const TestCert& cert,
                                                  std::optional<bool> aes = std::nullopt) {
  TlsSettings s;
  s.select_certificate = [cert](SSL* ssl, int*) { return UseCert(ssl, cert); };
  s.aes_hardware = aes;
  auto ctx = TlsContext::Create(std::move(s));
  if (!ctx) throw std::runtime_error(ctx.error().what());
  return *ctx;
}

// A TLS server on 127.0.0.1:<ephemeral> with `cert`.
inline std::unique_ptr<TestServer> StartTlsServer(Handler handler, const TestCert& cert,
                                                  Options options = {},
                                                  std::optional<bool> aes = std::nullopt) {
  // Replaces any TLS context the caller had put in `options`.
  options.tls = MakeTlsContext(cert, aes);
  return std::make_unique<TestServer>(std::move(handler), std::move(options));
}

// Returns a connected blocking socket that the caller must close, or -1 when the connection is
// refused. The 10-second send and receive timeouts make a silent server fail the test instead of
// hanging it.
inline int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a client asks for in a handshake; empty strings leave OpenSSL's defaults.
struct ClientHello {
  std::string tls12_ciphers{};     // SSL_CTX_set_cipher_list
  std::string tls13_suites{};      // SSL_CTX_set_ciphersuites
  std::string groups{};          // SSL_CTX_set1_groups_list
  // Protocol version constants of OpenSSL such as TLS1_2_VERSION; 0 leaves the limit unset.
  int min_version = 0;
  int max_version = 0;
  // Plain protocol names in order of preference, e.g. "h2"; Probe adds the length prefixes.
  std::vector<std::string> alpn{};
  // Server name to send; when empty, the extension is left out.
  std::string sni = "tls.test";
};

// What the handshake gave; ok false with the reason when it failed.
struct Handshake {
  bool ok = false;
  std::string error;
  std::string version;  // "TLSv1.2"
  std::string cipher;   // OpenSSL name, "ECDHE-ECDSA-AES256-GCM-SHA384"
  std::string group;    // "X25519"
  // Empty when the server selected no protocol.
  std::string alpn;
  std::string peer_cn;
  // Whether the server closed the connection after the handshake (checked when asked).
  bool closed_after = false;
};

// Opens a new connection with a new context per call, so no session is resumed. An OpenSSL client
// context does not verify the peer by default, which is why the self-signed certificate does not
// end the handshake.
inline Handshake Probe(uint16_t port, const ClientHello& hello, bool check_closed = false) {
  Handshake h;
  std::unique_ptr<SSL_CTX, OpenSslFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_security_level(ctx.get(), 0);  // lets the client even offer TLS 1.0/1.1
  if (!hello.tls12_ciphers.empty()) SSL_CTX_set_cipher_list(ctx.get(), hello.tls12_ciphers.c_str());
  if (!hello.tls13_suites.empty()) SSL_CTX_set_ciphersuites(ctx.get(), hello.tls13_suites.c_str());
  if (!hello.groups.empty()) SSL_CTX_set1_groups_list(ctx.get(), hello.groups.c_str());
  if (hello.min_version != 0) SSL_CTX_set_min_proto_version(ctx.get(), hello.min_version);
  if (hello.max_version != 0) SSL_CTX_set_max_proto_version(ctx.get(), hello.max_version);
  if (!hello.alpn.empty()) {
    std::string wire;
    for (const auto& p : hello.alpn) {
      // ALPN wire format puts one length byte before each name: {"h2", "http/1.1"} becomes 2,
      // "h2", 8, "http/1.1". A name must therefore have 1 to 255 bytes.
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  int fd = Connect(port);
  if (fd < 0) {
    h.error = "connect failed";
    return h;
  }
  std::unique_ptr<SSL, OpenSslFree> ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves it open, so each
  // path from here on closes it itself.
  SSL_set_fd(ssl.get(), fd);
  if (!hello.sni.empty()) SSL_set_tlsext_host_name(ssl.get(), hello.sni.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    h.error = buf;
    // The error queue belongs to the thread, so leftovers would show up in the next OpenSSL call
    // made on it.
    ERR_clear_error();
    close(fd);
    return h;
  }
  h.ok = true;
  h.version = SSL_get_version(ssl.get());
  h.cipher = SSL_get_cipher_name(ssl.get());
  if (const char* g = SSL_group_to_name(ssl.get(), SSL_get_negotiated_group(ssl.get()))) h.group = g;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl.get(), &proto, &len);
  // The protocol name is not null-terminated and belongs to the SSL object, hence the copy by
  // length.
  if (proto != nullptr) h.alpn.assign(reinterpret_cast<const char*>(proto), len);
  // The "get1" call returns a reference of our own, which X509_free gives back.
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    h.peer_cn = cn;
    X509_free(peer);
  }
  if (check_closed) {
    char c;
    int n = SSL_read(ssl.get(), &c, 1);  // 0 or an error once the server has closed
    h.closed_after = n <= 0;
    ERR_clear_error();
  }
  close(fd);
  return h;
}

// One request through libcurl.
struct CurlRequest {
  std::string url;
  std::string method = "GET";
  // Unset sends no body; an empty string sends a body of length 0.
  std::optional<std::string> body{};
  std::vector<std::string> headers{};
  bool http2 = false;
  std::string ca_pem{};              // trusted certificate; empty: no verification
  std::vector<std::string> resolve{}; // "host:port:127.0.0.1"
};

struct CurlResult {
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 / CURL_HTTP_VERSION_2_0
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  // Empty when the transfer completed, even if the status is 404 or 500.
  std::string error;
  // The first match wins; a missing header and an empty one both give "". Repeated headers have to
  // be read from `headers`.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualsIgnoreCase(k, name)) return v;
    }
    return "";
  }
};

// libcurl may deliver the body in several pieces. Returning a number other than the bytes offered
// would abort the transfer.
inline size_t CurlAppend(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// Receives one header line per call, line ending included: "X-A: 1\r\n" is stored as ("x-a", "1").
// The blank line that ends the block has no colon and is skipped.
inline size_t CurlHeader(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<CurlResult*>(ud);
  std::string line(p, size * n);
  // A status line starts a new response, for example after an interim 1xx, so only the final
  // response's headers remain.
  if (line.starts_with("HTTP/")) r->headers.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    r->headers.emplace_back(name, value);
  }
  return size * n;
}

// Sets `req` up on `c` (an easy handle that may be reused, keeping its connection).
inline CurlResult CurlPerform(CURL* c, const CurlRequest& req) {
  CurlResult r;
  // Clears the previous request's options, including pointers to its freed lists and its result,
  // but keeps open connections for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY, curl would wait for the body that
  // a HEAD response announces but never sends.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.body) {
    // libcurl keeps this pointer without copying, so `req` must live until the transfer ends. The
    // explicit size allows NUL bytes in the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_slist* hs = nullptr;
  for (const auto& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  // An empty "Expect:" removes the header curl may add to larger uploads, so the body goes out
  // without waiting for a 100 response.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_slist* resolve = nullptr;
  for (const auto& r2 : req.resolve) resolve = curl_slist_append(resolve, r2.c_str());
  if (resolve != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  // HTTP/2 is only offered through ALPN, and the server may still pick 1.1; `http_version` in the
  // result tells which was used.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (req.ca_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // The PEM text is copied by curl, so `blob` may go out of scope. Host checking stays on, so
    // the URL's host must be one the certificate names.
    curl_blob blob{const_cast<char*>(req.ca_pem.data()), req.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlAppend);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
  // The lists are used during the transfer, not copied, so they are freed only now. A null
  // `resolve` is fine here.
  curl_slist_free_all(hs);
  curl_slist_free_all(resolve);
  return r;
}

// Uses a fresh handle, hence a new connection, for each call; use CurlPerform with one handle to
// test reuse.
inline CurlResult Curl(const CurlRequest& req) {
  CURL* c = curl_easy_init();
  CurlResult r = CurlPerform(c, req);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace qm::http::test
