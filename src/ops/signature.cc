/*
 * Turns a published signature into raw bytes and checks it with OpenSSL. DecodeSignature judges
 * only the form, so its result proves nothing until VerifyEd25519 has accepted it for the message
 * and key.
 */
#include "ops/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/text.h"

namespace qm::ops {
namespace {
constexpr size_t kSignatureSize = 64;

// The result is a view into `s`, not a copy. For "  ab\r\n" the first kept index is 2 and the last
// 3, so the length is 2.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}
}  // namespace

Result<std::string> DecodeSignature(std::string_view published) {
  // Raw bytes are recognised before trimming, because a signature may itself begin or end with a
  // white-space byte. The Base64 text of 64 bytes has 88 characters, so length tells the forms
  // apart.
  if (published.size() == kSignatureSize) return std::string(published);
  auto decoded = text::Base64Decode(Trim(published));
  if (!decoded || decoded->size() != kSignatureSize) {
    return Failf("the signature is neither {} bytes nor their Base64 text", kSignatureSize);
  }
  return *decoded;
}

Status VerifyEd25519(std::string_view message, std::string_view signature,
                     std::string_view public_key_pem) {
  // OpenSSL queues its reasons per thread; leave nothing behind for later callers.
  struct ClearErrors {
    // Declared before the OpenSSL objects, so it runs after they are freed, on every return.
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  if (signature.size() != kSignatureSize) return Fail("the signature has the wrong length");
  // The BIO reads the caller's bytes in place, so they must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return Fail("cannot read the public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("the public key is not a PEM public key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail("the public key is not Ed25519");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named: Ed25519 does its own hashing and takes the whole message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("cannot set up the signature check");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and other failures may be negative, so only 1 counts as success.
  if (ok != 1) return Fail("the signature does not match the archive and this build's key");
  return Ok();
}

}  // namespace qm::ops
