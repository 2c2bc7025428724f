#pragma once
// Setting and checking the administrator's password on request paths. Wraps the password
// scheme (password.h) with a CredentialCache, so repeated requests with the same working
// credentials skip the Argon2 derivation, and a DerivationLimiter, so at most a few
// derivations (64 MiB each) run at once whatever the number of login attempts. The answers
// are those of SetPassword / VerifyPassword; only their cost changes.
//
// The application makes one Passwords at start and passes it by reference.
// Thread safety: every member may be called from any thread at the same time.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "auth/credential_cache.h"
#include "auth/derivation_limiter.h"
#include "auth/password.h"
#include "core/error.h"

namespace qm::auth {

// Derives the stored hash text of a password under a salt; HashPassword unless replaced.
using HashFunction =
    std::function<Result<std::string>(std::string_view password, std::string_view salt)>;

struct PasswordsOptions {
  CredentialCacheOptions cache;
  size_t max_concurrent_derivations = 2;
  // Verifications waiting for a derivation slot beyond which Check answers kBusy at once.
  size_t max_waiting_derivations = 32;
  HashFunction hash;  // empty means HashPassword; tests count or fake derivations with it
};

class Passwords {
 public:
  explicit Passwords(PasswordsOptions options = {});
  Passwords(const Passwords&) = delete;
  Passwords& operator=(const Passwords&) = delete;

  // As SetPassword: a new salt and the hash of `password`, waiting for a derivation slot.
  Result<StoredPassword> Set(std::string_view password);

  // As VerifyPassword for `credentials.password` against the stored salt and hash: true when
  // they match. An empty stored hash never verifies. A hit in the cache answers at once; a miss
  // waits for a derivation slot, derives, and remembers a success.
  bool Verify(const Credentials& credentials);

  enum class CheckResult { kMatch, kNoMatch, kBusy };
  // As Verify, but answers kBusy without deriving when max_waiting_derivations callers are
  // already waiting for a slot (the caller answers 503): request threads never pile up
  // behind a flood of login attempts.
  CheckResult Check(const Credentials& credentials);

  CredentialCache& cache() { return cache_; }
  DerivationLimiter& limiter() { return limiter_; }

 private:
  Result<std::string> Derive(std::string_view password, std::string_view salt);

  CredentialCache cache_;
  DerivationLimiter limiter_;
  size_t max_waiting_;
  HashFunction hash_;
};

}  // namespace qm::auth
