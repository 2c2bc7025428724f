/*
 * Checks the JWS functions against a published key and by verifying their output with OpenSSL.
 * Rfc7517Key builds the fixed key for the exact JWK and thumbprint comparison; the signing and
 * padding tests generate fresh ones. Decode takes a request body apart and Verify checks its
 * signature, so the signing test does not compare against stored signatures, which would differ
 * from run to run.
 */
#include "acme/jws.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "acme/base64url.h"
#include "acme/openssl_util.h"

namespace qm::acme {
namespace {

// The P-256 example key of RFC 7517 appendix A.1/A.2.
PkeyPtr Rfc7517Key() {
  auto b64 = [](const char* s) { return *Base64UrlDecode(s); };
  // Uncompressed point format: the byte 0x04, then x and y at 32 bytes each, 65 bytes in total.
  std::string point = "\x04" + b64("MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4") +
                      b64("4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM");
  std::string d = b64("870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE");
  BIGNUM* priv = BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()),
                           static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to the pushed data until OSSL_PARAM_BLD_to_param, so `point` and
  // `priv` must live at least that long.
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Stays null if the import fails, which the calling test detects with ASSERT_NE.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return PkeyPtr(key);
}

// Goes back through EcdsaRawToDer because OpenSSL verifies DER signatures. A signature that cannot
// be converted counts as not verified.
bool Verify(EVP_PKEY* key, const std::string& input, const std::string& raw_sig) {
  Result<std::string> der = EcdsaRawToDer(raw_sig);
  if (!der) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The first three members are decoded; `signing_input` keeps the encoded text, since that is what
// was signed.
struct Decoded {
  nlohmann::json header;
  std::string payload;
  std::string signature;
  std::string signing_input;
};

Decoded Decode(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body);
  EXPECT_EQ(j.size(), 3u) << "only protected, payload and signature";
  Decoded d;
  d.header = nlohmann::json::parse(*Base64UrlDecode(j["protected"].get<std::string>()));
  d.payload = *Base64UrlDecode(j["payload"].get<std::string>());
  d.signature = *Base64UrlDecode(j["signature"].get<std::string>());
  // Joined from the strings as received. Encoding the parsed header again could give different
  // bytes and break verification.
  d.signing_input = j["protected"].get<std::string>() + "." + j["payload"].get<std::string>();
  return d;
}

TEST(JwsTest, JwkAndThumbprintOfTheRfcKey) {
  PkeyPtr key = Rfc7517Key();
  ASSERT_NE(key, nullptr);
  Result<nlohmann::json> jwk = PublicJwk(key.get());
  ASSERT_TRUE(jwk);
  // JSON objects compare by content, so the different member order in this literal does not
  // matter.
  EXPECT_EQ(*jwk, nlohmann::json::parse(R"({"kty":"EC","crv":"P-256",
      "x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
      "y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM"})"));
  // SHA-256 over {"crv":"P-256","kty":"EC","x":"MKBC…","y":"4Etl…"}, computed independently.
  EXPECT_EQ(*JwkThumbprint(key.get()), "cn-I_WNMClehiVp51i_0VpOENW1upEerA8sEam5hn-s");
}

// A run of 300 random keys misses short coordinates with probability (127/128)^300, about 0.1, so
// roughly nine runs in ten exercise the padding.
TEST(JwsTest, CoordinatesKeepLeadingZeros) {
  // About one key in 128 has a coordinate below 2^248; each must still be 32 bytes.
  for (int i = 0; i < 300; ++i) {
    PkeyPtr key = std::move(*GenerateP256Key());
    nlohmann::json jwk = *PublicJwk(key.get());
    ASSERT_EQ(Base64UrlDecode(jwk["x"].get<std::string>())->size(), 32u);
    ASSERT_EQ(Base64UrlDecode(jwk["y"].get<std::string>())->size(), 32u);
  }
}

TEST(JwsTest, SignsWithJwkOrKid) {
  PkeyPtr key = std::move(*GenerateP256Key());
  struct Case {
    std::string kid;
    std::string payload;
  };
  // The cases cover the embedded key, the account URL with a JSON payload, and the account URL
  // with an empty payload, as in POST-as-GET.
  for (const Case& c : std::vector<Case>{{"", R"({"termsOfServiceAgreed":true})"},
                                         {"https://ca.test/acct/1", "{}"},
                                         {"https://ca.test/acct/1", ""}}) {
    SCOPED_TRACE(c.kid + " " + c.payload);
    Result<std::string> body = SignJws(key.get(), {c.kid}, "n0nce", "https://ca.test/x", c.payload);
    ASSERT_TRUE(body) << body.error().message;
    Decoded d = Decode(*body);
    EXPECT_EQ(d.header["alg"], "ES256");
    EXPECT_EQ(d.header["nonce"], "n0nce");
    EXPECT_EQ(d.header["url"], "https://ca.test/x");
    if (c.kid.empty()) {
      EXPECT_EQ(d.header["jwk"], *PublicJwk(key.get()));
      // The header must name the key in one way, so the other member has to be absent.
      EXPECT_FALSE(d.header.contains("kid"));
    } else {
      EXPECT_EQ(d.header["kid"], c.kid);
      EXPECT_FALSE(d.header.contains("jwk"));
    }
    EXPECT_EQ(d.payload, c.payload);
    ASSERT_EQ(d.signature.size(), 64u) << "R||S, not DER";
    EXPECT_TRUE(Verify(key.get(), d.signing_input, d.signature));
    // One extra character must break the signature; this also shows that Verify does not accept
    // everything.
    EXPECT_FALSE(Verify(key.get(), d.signing_input + "x", d.signature));
  }
}

TEST(JwsTest, SignatureConversionPadsShortIntegers) {
  // r = 1, s = 2^255: r needs 31 leading zero bytes in the fixed-width form.
  std::string raw(64, '\0');
  // Index 31 is the lowest byte of r and index 32 the highest byte of s. In DER, r shrinks to 1
  // byte, while s grows to 33 because its set top bit needs a leading zero, so the round trip
  // tests both stripping and padding.
  raw[31] = 1;
  raw[32] = static_cast<char>(0x80);
  Result<std::string> der = EcdsaRawToDer(raw);
  ASSERT_TRUE(der);
  Result<std::string> back = EcdsaDerToRaw(*der, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
  // The first byte, "g" (0x67), is not the SEQUENCE tag 0x30 that a DER signature starts with.
  EXPECT_FALSE(EcdsaDerToRaw("garbage", 32));
}

TEST(JwsTest, RefusesOtherKeyTypes) {
  PkeyPtr p384(EVP_EC_gen("P-384"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  // P-384 fails on the curve name and RSA on the key type. Passing a kid to SignJws exercises the
  // branch that does not go through PublicJwk.
  for (EVP_PKEY* k : {p384.get(), rsa.get()}) {
    EXPECT_FALSE(PublicJwk(k));
    EXPECT_FALSE(SignJws(k, {"kid"}, "n", "u", ""));
  }
}

}  // namespace
}  // namespace qm::acme
