#pragma once
// JSON Web Signatures as ACME uses them (RFC 8555 section 6.2): flattened JSON
// serialization, ES256 over an ECDSA P-256 account key, and the key identified either by
// its JWK (account creation) or by the account URL ("kid", every later request).
// Pure functions; thread-safe as long as one key is not freed while in use.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::acme {

// The public JWK of a P-256 key: {"crv":"P-256","kty":"EC","x":...,"y":...} with 32-byte
// coordinates. Fails for any other kind of key.
Result<nlohmann::json> PublicJwk(EVP_PKEY* key);

// RFC 7638 thumbprint: base64url of the SHA-256 of the JWK's required members in
// lexicographic order without white space.
Result<std::string> JwkThumbprint(EVP_PKEY* key);

// How the protected header names the signing key.
struct JwsKeyRef {
  // The account URL; when empty the header carries "jwk" (the public key) instead.
  std::string kid;
};

// Signs `payload` for `url` with `nonce`. `payload` is the exact text to sign: a JSON
// document, or "" for POST-as-GET. Returns the request body
// {"protected":...,"payload":...,"signature":...}; the signature is the 64-byte R||S form
// JWS requires (not OpenSSL's DER).
Result<std::string> SignJws(EVP_PKEY* key, const JwsKeyRef& ref, std::string_view nonce,
                            std::string_view url, std::string_view payload);

// Converts an ECDSA signature between DER (OpenSSL) and fixed-width R||S (JWS, 32+32 bytes
// for P-256). Exposed for tests that check signatures independently.
Result<std::string> EcdsaDerToRaw(std::string_view der, size_t coordinate_size);
Result<std::string> EcdsaRawToDer(std::string_view raw);

}  // namespace qm::acme
