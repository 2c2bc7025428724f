/*
 * Answers password checks from the cache where it can and otherwise derives under a limiter
 * permit. Verify and Check follow the same path of empty-hash test, cache lookup, derivation,
 * comparison and remembering. They differ in the wait: Verify queues however long the line is,
 * while Check gives up with kBusy.
 */
#include "auth/passwords.h"

#include <utility>

#include "core/log.h"
#include "strutil/rand_str.h"

namespace qm::auth {

Passwords::Passwords(PasswordsOptions options)
    : cache_(std::move(options.cache)),
      limiter_(options.max_concurrent_derivations),
      max_waiting_(options.max_waiting_derivations),
      hash_(options.hash ? std::move(options.hash) : HashFunction(HashPassword)) {}

Result<std::string> Passwords::Derive(std::string_view password, std::string_view salt) {
  // Held until the function returns, so the slot covers the whole derivation.
  auto permit = limiter_.Acquire();
  return hash_(password, salt);
}

Result<StoredPassword> Passwords::Set(std::string_view password) {
  auto salt = strutil::TryRandStr(kSaltLength);
  if (!salt) return std::unexpected(salt.error());
  StoredPassword stored{.salt = std::move(*salt), .hash = {}};
  auto hash = Derive(password, stored.salt);
  if (!hash) return std::unexpected(hash.error());
  stored.hash = std::move(*hash);
  return stored;
}

bool Passwords::Verify(const Credentials& credentials) {
  if (credentials.hash.empty()) return false;
  if (cache_.Contains(credentials)) return true;
  auto hash = Derive(credentials.password, credentials.salt);
  if (!hash) {
    QM_LOG("password check failed: {}", hash.error().message);
    return false;
  }
  if (!ConstantTimeEquals(*hash, credentials.hash)) return false;
  // Reached only after a match, so a wrong password costs a derivation on each attempt.
  cache_.Remember(credentials);
  return true;
}

Passwords::CheckResult Passwords::Check(const Credentials& credentials) {
  if (credentials.hash.empty()) return CheckResult::kNoMatch;
  if (cache_.Contains(credentials)) return CheckResult::kMatch;
  auto permit = limiter_.TryAcquire(max_waiting_);
  if (!permit) return CheckResult::kBusy;
  auto hash = hash_(credentials.password, credentials.salt);
  // Frees the slot as soon as the derivation ends, so the next waiter need not wait for the
  // comparison and the cache.
  permit.reset();
  if (!hash) {
    QM_LOG("password check failed: {}", hash.error().message);
    return CheckResult::kNoMatch;
  }
  if (!ConstantTimeEquals(*hash, credentials.hash)) return CheckResult::kNoMatch;
  cache_.Remember(credentials);
  return CheckResult::kMatch;
}

}  // namespace qm::auth
