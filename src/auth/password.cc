#include "auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "core/log.h"
#include "strutil/rand_str.h"

namespace qm::auth {

Result<std::string> HashPassword(std::string_view password, std::string_view salt) {
  std::array<unsigned char, kKeyBytes> key{};
  // argon2id_hash_raw uses the current Argon2 version (0x13) and no secret or associated data.
  const int rc =
      argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKiB, kArgon2Lanes, password.data(),
                        password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return Failf("argon2id: {}", argon2_error_message(rc));

  // EVP_EncodeBlock writes standard Base64 with padding, no line breaks, and a final NUL.
  std::array<unsigned char, kEncodedHashLength + 1> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), key.data(), static_cast<int>(key.size()));
  OPENSSL_cleanse(key.data(), key.size());
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

Result<StoredPassword> SetPassword(std::string_view password) {
  auto salt = strutil::TryRandStr(kSaltLength);
  if (!salt) return std::unexpected(salt.error());
  StoredPassword stored{.salt = std::move(*salt), .hash = {}};
  auto hash = HashPassword(password, stored.salt);
  if (!hash) return std::unexpected(hash.error());
  stored.hash = std::move(*hash);
  return stored;
}

bool VerifyPassword(const StoredPassword& stored, std::string_view password) {
  // Checked first so an account without a password costs no derivation.
  if (stored.hash.empty()) return false;
  auto hash = HashPassword(password, stored.salt);
  if (!hash) {
    QM_LOG("password check failed: {}", hash.error().message);
    return false;
  }
  return ConstantTimeEquals(*hash, stored.hash);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret (every stored hash has 44 characters); the content is.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::auth
