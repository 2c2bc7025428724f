/*
 * Lifts the process's soft descriptor limit to its hard one and works out how many connections
 * each listener may hold within a given limit.
 */
#include "app/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

#include "core/log.h"

namespace qm::app {

size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      QM_LOG("WARN: could not raise the open-file limit from {}", before);
      return static_cast<size_t>(before);
    }
  }
  return static_cast<size_t>(limit.rlim_cur);
}

size_t ConnectionCapWithin(size_t configured, size_t descriptor_limit) {
  if (descriptor_limit == 0) return configured;
  constexpr size_t kListeners = 3;
  const size_t for_files = std::max<size_t>(256, descriptor_limit / 4);
  // For a limit of 300, files keep 256 and 44 remain; 44 / 3 gives 14, which the floor lifts to
  // 16.
  const size_t for_connections = descriptor_limit > for_files ? descriptor_limit - for_files : 0;
  return std::min(configured, std::max<size_t>(16, for_connections / kListeners));
}

}  // namespace qm::app
