#include "app/crash.h"

#include "core/log.h"

namespace qm::app {

void NotifyOnCrash(const std::string& what) { QM_LOG("panic: {}", what); }

}  // namespace qm::app
