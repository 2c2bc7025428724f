#pragma once
// When to renew and how long to wait after a failure.
//  - A certificate is due for renewal once less than min(30 days, a third of its lifetime)
//    is left (so short-lived certificates are renewed in time too).
//  - After the n-th consecutive failure the next attempt waits 10 min · 2^(n-1), capped at
//    one day: 10 min, 20 min, 40 min, … 24 h. A certificate authority that keeps failing
//    sees at most one attempt a day per host, never a storm.
//  - With nothing due, the renewal loop looks again after at most a day.
// Pure functions; thread-safe.
#include <chrono>

#include "acme/certified_key.h"
#include "acme/openssl_util.h"

namespace qm::acme {

inline constexpr std::chrono::hours kRenewBefore{30 * 24};
inline constexpr std::chrono::hours kCheckInterval{24};
inline constexpr std::chrono::minutes kFirstBackoff{10};
inline constexpr std::chrono::hours kMaxBackoff{24};

// The moment from which `cert` is due for renewal.
TimePoint RenewalTime(const CertifiedKey& cert);

// The wait after `failures` consecutive failures (failures >= 1).
std::chrono::seconds BackoffDelay(int failures);

}  // namespace qm::acme
