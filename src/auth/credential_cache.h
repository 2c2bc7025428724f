#pragma once
// A short-lived memory of credentials that verified successfully, so that a page whose parts
// arrive as many requests does not pay one Argon2 derivation per request.
//
// An entry is keyed by HMAC-SHA256, under a key drawn at random when the cache is made, of the
// user name, the password, the stored salt and the stored hash. Only successes are remembered.
// Because the stored salt and hash are part of the key, a changed password (new salt and hash)
// never matches an old entry, and a wrong password never matches a right one, so a lookup hit
// answers exactly what a derivation would have. Neither passwords nor their hashes are kept:
// only the 32-byte keyed digests and their expiry times.
//
// Entries expire `ttl` after they were remembered (not refreshed by hits). At most
// `max_entries` are kept; when full, expired entries go first, then the oldest.
//
// Thread safety: every member may be called from any thread at the same time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::auth {

// One login attempt: who, what they typed, and what the account stores.
struct Credentials {
  std::string_view user;
  std::string_view password;
  std::string_view salt;
  std::string_view hash;
};

struct CredentialCacheOptions {
  std::chrono::steady_clock::duration ttl = std::chrono::minutes(5);
  size_t max_entries = 256;
  // The clock; empty means std::chrono::steady_clock::now. Tests pass a fake one.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class CredentialCache {
 public:
  explicit CredentialCache(CredentialCacheOptions options = {});
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // True when exactly these credentials were remembered less than `ttl` ago.
  bool Contains(const Credentials& credentials);

  // Remembers credentials that have just verified. Call only after a successful check.
  void Remember(const Credentials& credentials);

  // Forgets everything (for instance after the password was changed).
  void Clear();

  // The number of entries held, expired ones not yet dropped included.
  size_t size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The keyed digest of the credentials; empty when no digest could be made (never matches).
  std::string Digest(const Credentials& credentials) const;
  TimePoint Now() const;
  void DropExpiredLocked(TimePoint now);

  const CredentialCacheOptions options_;
  std::vector<unsigned char> hmac_key_;  // empty when no random key could be drawn: cache off
  mutable std::mutex mu_;
  std::unordered_map<std::string, TimePoint> expiry_;  // digest → expiry time
};

}  // namespace qm::auth
