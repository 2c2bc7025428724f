/*
 * Builds the signed JSON bodies of ACME requests and converts ECDSA signatures between OpenSSL's
 * DER and the fixed-width form of JWS. SignJws assembles the protected header, signs the encoded
 * header and payload joined by a dot, and passes the result through EcdsaDerToRaw. PublicJwk
 * supplies the key both for that header and for JwkThumbprint. CheckP256 guards the signing and
 * key-export paths, because the "ES256" label and the coordinate width hold for P-256 alone.
 */
#include "acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <memory>

#include "acme/base64url.h"
#include "acme/openssl_util.h"

namespace qm::acme {
namespace {

// Together with the deleters below, this lets the early error returns free their OpenSSL objects.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// 256 bits / 8 = 32 bytes; a raw signature holds two such integers, 64 bytes in all.
constexpr size_t kP256CoordinateSize = 32;

// Returns the named coordinate as big-endian bytes, left-padded to the full width: the value 1
// becomes 31 zero bytes and then 0x01. Dropping the zeros would change the JWK and its thumbprint.
Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // With `raw` null, OpenSSL allocates the number and the caller must free it, which `bn` takes
  // over.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return OpenSslFail("reading an EC public key");
  BnPtr bn(raw);
  std::string out(kP256CoordinateSize, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(out.size())) < 0) {
    return OpenSslFail("encoding an EC coordinate");
  }
  return out;
}

// A null key is refused here too, before OpenSSL sees it. "prime256v1" is OpenSSL's name for
// P-256, so a P-384 key passes the first test and fails the second.
Status CheckP256(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return Fail("JWS: the key is not an EC key");
  }
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
          1 ||
      std::string_view(group, len) != "prime256v1") {
    return Fail("JWS: the key is not on curve P-256");
  }
  return Ok();
}

}  // namespace

Result<nlohmann::json> PublicJwk(EVP_PKEY* key) {
  if (Status s = CheckP256(key); !s) return std::unexpected(s.error());
  Result<std::string> x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::unexpected(x.error());
  Result<std::string> y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::unexpected(y.error());
  return nlohmann::json{
      {"crv", "P-256"}, {"kty", "EC"}, {"x", Base64UrlEncode(*x)}, {"y", Base64UrlEncode(*y)}};
}

Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  Result<nlohmann::json> jwk = PublicJwk(key);
  if (!jwk) return std::unexpected(jwk.error());
  // RFC 7638 fixes the member order (lexicographic) and forbids white space; the members
  // are written out by hand so the text does not depend on a JSON library's ordering.
  std::string canonical = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" +
                          (*jwk)["x"].get<std::string>() + "\",\"y\":\"" +
                          (*jwk)["y"].get<std::string>() + "\"}";
  // The digest's 32 bytes encode to 43 unpadded characters.
  Sha256Digest d = Sha256(canonical);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> EcdsaDerToRaw(std::string_view der, size_t coordinate_size) {
  // d2i_ECDSA_SIG advances the pointer it is given, hence the separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return OpenSslFail("decoding an ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // `r` and `s` stay owned by `sig` and must not be freed or used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * coordinate_size, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int n = static_cast<int>(coordinate_size);
  // DER integers vary in length, so both are padded: for P-256, r fills bytes 0 to 31 and s bytes
  // 32 to 63. An integer too large for its field makes the call fail instead of being cut.
  if (BN_bn2binpad(r, buf, n) < 0 || BN_bn2binpad(s, buf + coordinate_size, n) < 0) {
    return OpenSslFail("encoding an ECDSA signature");
  }
  return out;
}

Result<std::string> EcdsaRawToDer(std::string_view raw) {
  if (raw.empty() || raw.size() % 2 != 0) return Fail("ECDSA signature: odd length");
  size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  BnPtr r(BN_bin2bn(p, static_cast<int>(half), nullptr));
  BnPtr s(BN_bin2bn(p + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // ECDSA_SIG_set0 takes ownership only on success. Until then the smart pointers keep r and s, so
  // a failure here frees them once.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return OpenSslFail("building an ECDSA signature");
  }
  r.release();  // now owned by sig
  s.release();
  // A null `der` asks OpenSSL to allocate the output, which must be copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return OpenSslFail("encoding an ECDSA signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<std::string> SignJws(EVP_PKEY* key, const JwsKeyRef& ref, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (ref.kid.empty()) {
    Result<nlohmann::json> jwk = PublicJwk(key);
    if (!jwk) return std::unexpected(jwk.error());
    header["jwk"] = std::move(*jwk);
  } else {
    // The other branch gets this check from PublicJwk; here it has to be explicit, or a different
    // key type would sign under "ES256".
    if (Status s = CheckP256(key); !s) return std::unexpected(s.error());
    header["kid"] = ref.kid;
  }
  // Invalid UTF-8 in the header is replaced instead of raising an exception. The signature covers
  // this exact encoded text, so the header must not be serialized again afterwards.
  std::string protected64 =
      Base64UrlEncode(header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string payload64 = Base64UrlEncode(payload);
  std::string signing_input = protected64 + "." + payload64;

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  // The first EVP_DigestSign call has no output buffer and reports the maximum size, 72 bytes for
  // P-256.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return OpenSslFail("JWS signing");
  }
  std::string der(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return OpenSslFail("JWS signing");
  }
  // DER signatures are often shorter than the maximum, 70 or 71 bytes for example; unused bytes at
  // the end must go before decoding.
  der.resize(sig_len);
  Result<std::string> raw = EcdsaDerToRaw(der, kP256CoordinateSize);
  if (!raw) return std::unexpected(raw.error());

  nlohmann::json body = {{"protected", std::move(protected64)},
                         {"payload", std::move(payload64)},
                         {"signature", Base64UrlEncode(*raw)}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::acme
