#include "acme/renewal.h"

#include <algorithm>

namespace qm::acme {

TimePoint RenewalTime(const CertifiedKey& cert) {
  auto lifetime = cert.not_after - cert.not_before;
  auto margin = std::min<std::chrono::system_clock::duration>(kRenewBefore, lifetime / 3);
  return cert.not_after - margin;
}

std::chrono::seconds BackoffDelay(int failures) {
  if (failures < 1) return std::chrono::seconds(0);
  // 10 min · 2^8 already exceeds a day; stop doubling there so the shift cannot overflow.
  int doublings = std::min(failures - 1, 8);
  std::chrono::seconds d = kFirstBackoff * (1 << doublings);
  return std::min<std::chrono::seconds>(d, kMaxBackoff);
}

}  // namespace qm::acme
