/*
 * Pulls the server name and the offered protocols out of a ClientHello that OpenSSL is still
 * processing. Each ClientHello function fetches a raw extension body as a view and hands it to the
 * matching parser, which eats it from the front with TakeLength and copies out what it keeps. An
 * extension that is not there becomes an empty view, which fails the first length read, so absent
 * and malformed input give the same empty result.
 */
#include "acme/tls_hello.h"

#include <openssl/tls1.h>

#include <cctype>

namespace qm::acme {
namespace {

// Reads a big-endian length of `n` bytes from the front of `s`; false when too short.
bool TakeLength(std::string_view& s, size_t n, size_t& out) {
  if (s.size() < n) return false;
  out = 0;
  // Bytes 0x01 0x02 give 1 << 8 | 2 = 258; the cast keeps bytes above 0x7f from being
  // sign-extended.
  for (size_t i = 0; i < n; ++i) out = out << 8 | static_cast<unsigned char>(s[i]);
  s.remove_prefix(n);
  return true;
}

std::string_view Extension(SSL* ssl, unsigned int type) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &len) != 1) return {};
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace

std::string ParseServerNameExtension(std::string_view body) {
  size_t list_len = 0;
  // For "example.com" the entry takes 1 + 2 + 11 = 14 bytes, so list_len must be 14 in a 16-byte
  // body.
  if (!TakeLength(body, 2, list_len) || list_len != body.size()) return {};
  while (!body.empty()) {
    size_t type = 0;
    size_t len = 0;
    if (!TakeLength(body, 1, type) || !TakeLength(body, 2, len) || len > body.size()) return {};
    std::string_view name = body.substr(0, len);
    body.remove_prefix(len);
    if (type == TLSEXT_NAMETYPE_host_name) {
      std::string out(name);
      for (char& c : out) {
        // A NUL or control byte would let one name pose as another in later comparisons.
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
          return {};
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return out;
    }
  }
  return {};
}

std::vector<std::string> ParseAlpnExtension(std::string_view body) {
  std::vector<std::string> out;
  size_t list_len = 0;
  if (!TakeLength(body, 2, list_len) || list_len != body.size()) return {};
  while (!body.empty()) {
    size_t len = 0;
    // One bad entry discards the names already collected.
    if (!TakeLength(body, 1, len) || len == 0 || len > body.size()) return {};
    out.emplace_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  return out;
}

std::string ClientHelloServerName(SSL* ssl) {
  return ParseServerNameExtension(Extension(ssl, TLSEXT_TYPE_server_name));
}

std::vector<std::string> ClientHelloAlpn(SSL* ssl) {
  return ParseAlpnExtension(Extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation));
}

}  // namespace qm::acme
