#pragma once
// TLS for the HTTP server: the server context with this system's settings, handed to
// Server::Listen through Options::tls.
//
// Settings of every TLS listener:
// - TLS 1.2 and 1.3 (nothing older); key exchange groups X25519, then P-256.
// - TLS 1.2 cipher suites, in the server's order of preference (the server's order wins):
//   with AES instructions: ECDHE-ECDSA-AES256-GCM, ECDHE-RSA-AES256-GCM, ECDHE-ECDSA-AES128-GCM,
//   ECDHE-RSA-AES128-GCM, ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-CHACHA20-POLY1305;
//   without them the two ChaCha20-Poly1305 suites come first. TLS 1.3 suites follow the same
//   rule (AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305, or ChaCha20-Poly1305 first).
// - Application protocols (ALPN): "h2", then "http/1.1"; "acme-tls/1" is chosen whenever the
//   client offers it (an ACME TLS-ALPN-01 validation: the connection is closed after the
//   handshake). A client offering ALPN without any of these is refused; one without ALPN
//   gets HTTP/1.1.
// - The certificate is chosen per connection by a CertificateSelector (the certificate
//   manager in production, a fixed test certificate in tests).
// - No renegotiation; buffers are released on idle connections.
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace boost::asio::ssl {
class context;
}

namespace qm::http {

inline constexpr std::string_view kAlpnHttp2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";
inline constexpr std::string_view kAlpnAcmeTls = "acme-tls/1";

// Chooses the certificate of one connection. Runs inside OpenSSL's client hello callback
// (SSL_CTX_set_client_hello_cb) on an I/O thread, so it must be quick and thread-safe. It
// puts a certificate and key on `ssl` (SSL_use_cert_and_key) and returns
// SSL_CLIENT_HELLO_SUCCESS, or returns SSL_CLIENT_HELLO_ERROR with *alert set (the
// handshake then fails).
using CertificateSelector = std::function<int(SSL* ssl, int* alert)>;

struct TlsSettings {
  CertificateSelector select_certificate;  // required
  // Whether the cipher order assumes AES instructions; nullopt: CpuHasAesInstructions().
  std::optional<bool> aes_hardware;
};

// An immutable server TLS context. Thread-safe; shared by every connection of a server
// (keep it alive as long as the server: Options holds a shared_ptr).
class TlsContext {
 public:
  // Fails when OpenSSL refuses a setting or no selector is given.
  static Result<std::shared_ptr<TlsContext>> Create(TlsSettings settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const;
  // True when AES-GCM suites come first.
  bool aes_first() const { return aes_first_; }
  // For the server's connections.
  boost::asio::ssl::context& asio_context() const { return *ctx_; }

 private:
  TlsContext() = default;
  static int OnClientHello(SSL* ssl, int* alert, void* self);

  std::unique_ptr<boost::asio::ssl::context> ctx_;
  CertificateSelector select_;
  bool aes_first_ = true;
};

// The OpenSSL cipher list (TLS 1.2) and ciphersuites string (TLS 1.3) in the order above.
std::string Tls12CipherList(bool aes_hardware);
std::string Tls13CipherSuites(bool aes_hardware);

// Whether this processor has AES and carry-less multiply instructions (what fast AES-GCM
// needs), as OpenSSL sees it: the cpuid bits, masked or replaced by the OPENSSL_ia32cap
// environment variable when it is set (OpenSSL's own switch to turn AES-NI off).
bool CpuHasAesInstructions();
// The same decision from an OPENSSL_ia32cap value ("" when unset; "~0x200000000000000"
// masks AES-NI off; a value without "~" replaces the capability bits) and the cpuid result.
bool AesFromIa32cap(std::string_view ia32cap, bool cpu_has_aes);

// The protocol to select for a client's ALPN list (RFC 7301 wire format): "acme-tls/1" when
// offered, else "h2", else "http/1.1"; nullopt when none of them is offered or the list is
// malformed.
std::optional<std::string_view> ChooseAlpn(std::string_view client_protocols);

}  // namespace qm::http
