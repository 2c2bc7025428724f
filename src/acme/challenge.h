#pragma once
// The answers an ACME server checks when it validates an authorization:
//   http-01     (RFC 8555 section 8.3): GET http://<host>/.well-known/acme-challenge/<token>
//               on port 80 must return the key authorization;
//   tls-alpn-01 (RFC 8737): a TLS handshake on port 443 offering only the ALPN protocol
//               "acme-tls/1" must get a self-signed certificate for <host> that carries the
//               SHA-256 of the key authorization in the critical acmeIdentifier extension.
// Pure functions; thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "acme/certified_key.h"
#include "core/error.h"

namespace qm::acme {

enum class ChallengeType { kHttp01, kTlsAlpn01 };

// "http-01" / "tls-alpn-01"; and back (nullopt for other types such as "dns-01").
std::string_view ChallengeTypeName(ChallengeType type);
std::optional<ChallengeType> ParseChallengeType(std::string_view name);

inline constexpr std::string_view kHttpChallengePathPrefix = "/.well-known/acme-challenge/";
inline constexpr std::string_view kAcmeTlsAlpnProtocol = "acme-tls/1";
inline constexpr std::string_view kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// "<token>.<thumbprint>" (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, std::string_view account_thumbprint);

// The tls-alpn-01 certificate for `host`: a fresh P-256 key, self-signed, valid from a day
// before now for a week, subjectAltName dNSName `host`, and the critical extension
// 1.3.6.1.5.5.7.1.31 whose value is the DER OCTET STRING of SHA-256(key_authorization).
Result<std::shared_ptr<const CertifiedKey>> MakeTlsAlpnCertificate(
    std::string_view host, std::string_view key_authorization);

}  // namespace qm::acme
