#pragma once
// The administrator's password scheme. Stored hashes depend on it, so it never changes:
//  - salt: 12 letters from a-z and A-Z (strutil::TryRandStr), used as its bytes;
//  - key: Argon2id (version 0x13) over the password's bytes and the salt's bytes, 1 pass,
//    65536 KiB of memory, 4 lanes, 32-byte output, no secret, no associated data;
//  - stored hash: the key in standard Base64 with padding, 44 characters ending in "=".
//
// One derivation costs 64 MiB and a fraction of a CPU-second. These functions derive every
// time they are called; request paths should go through auth::Passwords (passwords.h), which
// caches successes and bounds concurrent derivations.
//
// Thread safety: all functions may be called from any thread at the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::auth {

inline constexpr uint32_t kArgon2Passes = 1;
inline constexpr uint32_t kArgon2MemoryKiB = 65536;
inline constexpr uint32_t kArgon2Lanes = 4;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kSaltLength = 12;
inline constexpr size_t kEncodedHashLength = 44;

// The two stored fields of an account's password (`PasswordSalt`, `PasswordHash`).
struct StoredPassword {
  std::string salt;
  std::string hash;
};

// The Base64 text of the Argon2id key of `password` under `salt`, as stored in `PasswordHash`.
// Fails when libargon2 refuses the input or cannot allocate its memory; salts shorter than
// 8 bytes are refused by libargon2 (those made by SetPassword have 12).
Result<std::string> HashPassword(std::string_view password, std::string_view salt);

// A new salt and the hash of `password` under it. Nothing is stored; the caller copies both
// fields into the account record. Fails when no random salt can be drawn or the derivation fails.
Result<StoredPassword> SetPassword(std::string_view password);

// True when `password` hashed under `stored.salt` equals `stored.hash`. An empty stored hash
// never verifies (whatever the password, the empty one included), and neither does a record
// whose derivation fails (logged). The comparison takes the same time wherever they differ.
bool VerifyPassword(const StoredPassword& stored, std::string_view password);

// Equality of two texts in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qm::auth
