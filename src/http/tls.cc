/*
 * Builds an OpenSSL server context and settles its cipher order and application protocol.
 * TlsContext::Create turns the settings into an SSL_CTX, putting AES-GCM or ChaCha20 suites first
 * according to the settings, the CPU and the OPENSSL_ia32cap variable. During a handshake OpenSSL
 * calls first into OnClientHello, which hands over to the caller's certificate selector, and later
 * into SelectAlpn, which answers through ChooseAlpn. Setup errors come back as a failed Result,
 * while a failing callback refuses the handshake.
 */
#include "http/tls.h"

#include <openssl/err.h>

#include <boost/asio/ssl/context.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace qm::http {

namespace {

constexpr std::string_view kAesGcmSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
constexpr std::string_view kChaChaSuites =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kTls13Aes = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr std::string_view kTls13ChaCha = "TLS_CHACHA20_POLY1305_SHA256";

// OpenSSL's capability vector: the low word is cpuid(1).EDX, the high word cpuid(1).ECX.
constexpr uint64_t kIa32capAes = uint64_t{1} << (32 + 25);
// AES-GCM needs both bits: AES rounds for the cipher and carry-less multiplication for the GHASH
// tag. One without the other counts as no hardware support.
constexpr uint64_t kIa32capPclmul = uint64_t{1} << (32 + 1);

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ':';
  out += b;
  return out;
}

std::string OpenSslError(std::string_view what) {
  // Takes the oldest error in this thread's queue and drops the others, so a later failure isn't
  // reported with a stale cause. Zero means the queue was empty.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + (e != 0 ? buf : "unknown error");
}

// Parses a number the way OpenSSL reads OPENSSL_ia32cap (0x hex, leading-0 octal, decimal;
// trailing text ignored).
std::optional<uint64_t> ParseCapability(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  // Stops at the first character that isn't a digit, so 0x12zz gives 0x12. No digits at all, or a
  // value too big for 64 bits, is an error.
  auto result = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (result.ec != std::errc()) return std::nullopt;
  return v;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  std::optional<std::string_view> choice =
      ChooseAlpn(std::string_view(reinterpret_cast<const char*>(in), inlen));
  // RFC 7301: a server that supports none of the offered protocols answers
  // no_application_protocol.
  if (!choice) return SSL_TLSEXT_ERR_ALERT_FATAL;
  // The chosen name is one of our constants: static storage, valid for the handshake.
  *out = reinterpret_cast<const unsigned char*>(choice->data());
  *outlen = static_cast<unsigned char>(choice->size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Both families are offered either way and only the order changes, so a client that knows just one
// of them can still connect.
std::string Tls12CipherList(bool aes_hardware) {
  return aes_hardware ? Join(kAesGcmSuites, kChaChaSuites) : Join(kChaChaSuites, kAesGcmSuites);
}

std::string Tls13CipherSuites(bool aes_hardware) {
  return aes_hardware ? Join(kTls13Aes, kTls13ChaCha) : Join(kTls13ChaCha, kTls13Aes);
}

// A plain value replaces the CPU's bits, while a leading ~ clears the listed ones. Bits 57 and 33
// together are 0x200000200000000: written plainly this gives true even if cpu_has_aes is false,
// and with ~ in front it gives false on any CPU.
bool AesFromIa32cap(std::string_view ia32cap, bool cpu_has_aes) {
  if (ia32cap.empty()) return cpu_has_aes;
  ia32cap = ia32cap.substr(0, ia32cap.find(':'));  // the part after ':' is extended features
  bool mask = !ia32cap.empty() && ia32cap.front() == '~';
  if (mask) ia32cap.remove_prefix(1);
  std::optional<uint64_t> bits = ParseCapability(ia32cap);
  if (!bits) return cpu_has_aes;  // OpenSSL ignores a value it cannot read
  constexpr uint64_t kBoth = kIa32capAes | kIa32capPclmul;
  // Clearing either bit is enough to rule out hardware AES-GCM.
  if (mask) return cpu_has_aes && (*bits & kBoth) == 0;
  return (*bits & kBoth) == kBoth;
}

bool CpuHasAesInstructions() {
  bool cpu = false;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    cpu = (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
  }
#elif defined(__aarch64__)
  unsigned long caps = getauxval(AT_HWCAP);
  cpu = (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#endif
  const char* env = std::getenv("OPENSSL_ia32cap");
  return AesFromIa32cap(env != nullptr ? env : "", cpu);
}

// Walks the length-prefixed names to the end before choosing, so our order decides and not the
// client's. A bad entry rejects the whole list even after a match: with 5 as the length and one
// byte left, 5 + 1 > 2 ends the scan.
std::optional<std::string_view> ChooseAlpn(std::string_view client_protocols) {
  bool acme = false, h2 = false, http11 = false;
  std::string_view rest = client_protocols;
  while (!rest.empty()) {
    size_t len = static_cast<unsigned char>(rest.front());
    if (len == 0 || len + 1 > rest.size()) return std::nullopt;  // malformed
    std::string_view name = rest.substr(1, len);
    acme = acme || name == kAlpnAcmeTls;
    h2 = h2 || name == kAlpnHttp2;
    http11 = http11 || name == kAlpnHttp11;
    rest.remove_prefix(len + 1);
  }
  if (acme) return kAlpnAcmeTls;
  if (h2) return kAlpnHttp2;
  if (http11) return kAlpnHttp11;
  return std::nullopt;
}

TlsContext::~TlsContext() = default;

SSL_CTX* TlsContext::native() const { return ctx_->native_handle(); }

// The selector's return value goes to OpenSSL unchanged, so it must be one of the SSL_CLIENT_HELLO
// codes.
int TlsContext::OnClientHello(SSL* ssl, int* alert, void* self) {
  auto* ctx = static_cast<TlsContext*>(self);
  try {
    return ctx->select_(ssl, alert);
  } catch (const std::exception&) {
    // Thrown through OpenSSL's C frames it would end the process; refuse the handshake.
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
}

Result<std::shared_ptr<TlsContext>> TlsContext::Create(TlsSettings settings) {
  // No certificate is loaded into the context below, so the selector is required.
  if (!settings.select_certificate) return Fail("tls: no certificate selector");
  std::shared_ptr<TlsContext> out(new TlsContext());
  out->select_ = std::move(settings.select_certificate);
  out->aes_first_ = settings.aes_hardware.value_or(CpuHasAesInstructions());
  try {
    out->ctx_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Failf("tls: {}", e.what());
  }
  SSL_CTX* ctx = out->ctx_->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return Fail(OpenSslError("tls: minimum version"));
  }
  // Without server preference the client's order would win and the AES or ChaCha20 ordering would
  // have no effect.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) {
    return Fail(OpenSslError("tls: curves"));
  }
  // This call covers TLS 1.2 only; the TLS 1.3 suites have their own list and setter, so both are
  // needed.
  if (SSL_CTX_set_cipher_list(ctx, Tls12CipherList(out->aes_first_).c_str()) != 1) {
    return Fail(OpenSslError("tls: cipher suites"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, Tls13CipherSuites(out->aes_first_).c_str()) != 1) {
    return Fail(OpenSslError("tls: TLS 1.3 cipher suites"));
  }
  // OpenSSL keeps this raw pointer and takes no share in ownership, so the TlsContext must outlive
  // every handshake that uses its SSL_CTX.
  SSL_CTX_set_client_hello_cb(ctx, &TlsContext::OnClientHello, out.get());
  SSL_CTX_set_alpn_select_cb(ctx, &SelectAlpn, nullptr);
  return out;
}

}  // namespace qm::http
