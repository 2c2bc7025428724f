/*
 * Makes fresh keys with OpenSSL, signs a small message and checks which combinations are accepted;
 * then feeds the decoder both published forms and several malformed ones. No key or signature is
 * stored in the source.
 */
#include "ops/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/text.h"

namespace qm::ops {
namespace {

// Owns the private key through a unique_ptr, so a pair can be moved but not copied.
struct KeyPair {
  std::string public_pem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};

  // `type` also allows X25519, which yields a well-formed public PEM but cannot sign.
  static KeyPair Make(const char* type = "ED25519") {
    KeyPair k;
    k.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k.key.get());
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    k.public_pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return k;
  }

  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    // On entry `len` is the room available, on return the number of bytes written.
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return sig;
  }
};

TEST(Signature, VerifiesOnlyTheSignedMessageUnderTheSigningKey) {
  auto release = KeyPair::Make(), other = KeyPair::Make();
  const std::string archive = "PK\x03\x04 release archive bytes";
  const std::string sig = release.Sign(archive);
  EXPECT_TRUE(VerifyEd25519(archive, sig, release.public_pem));
  // From here each check spoils one input: the message, the signing key, the signature's length,
  // then the PEM text.
  EXPECT_FALSE(VerifyEd25519(archive + "x", sig, release.public_pem));
  EXPECT_FALSE(VerifyEd25519(archive, other.Sign(archive), release.public_pem));
  EXPECT_FALSE(VerifyEd25519(archive, sig.substr(0, 63), release.public_pem));
  EXPECT_FALSE(VerifyEd25519(archive, sig, "not a key"));
  // This PEM parses, so the refusal has to come from the key type check, as the message confirms.
  auto x25519 = VerifyEd25519(archive, sig, KeyPair::Make("X25519").public_pem);
  ASSERT_FALSE(x25519);
  EXPECT_NE(x25519.error().message.find("not Ed25519"), std::string::npos);
}

TEST(Signature, PublishedFormIsRawBytesOrBase64) {
  std::string raw(64, '\0');
  // Starts with a zero byte and wraps past 255 (37 * 7 = 259 becomes 3), so zero and high bytes
  // must survive decoding.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
  EXPECT_EQ(DecodeSignature(raw).value(), raw);
  EXPECT_EQ(DecodeSignature(text::Base64Encode(raw)).value(), raw);
  EXPECT_EQ(DecodeSignature("  " + text::Base64Encode(raw) + "\r\n").value(), raw);
  EXPECT_FALSE(DecodeSignature(""));
  EXPECT_FALSE(DecodeSignature(raw.substr(1)));
  // Valid Base64, but of 63 bytes: only the size check after decoding can refuse it.
  EXPECT_FALSE(DecodeSignature(text::Base64Encode(raw.substr(1))));
  // The right length for 64 encoded bytes, but '*' is not in the Base64 alphabet.
  EXPECT_FALSE(DecodeSignature(std::string(88, '*')));
}

}  // namespace
}  // namespace qm::ops
