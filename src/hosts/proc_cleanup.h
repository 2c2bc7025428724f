#pragma once
// The scheduled removal of process rows whose host is gone.
#include "core/environment.h"

namespace qm::hosts {

// The job: RemoveOrphanProcs on the main database; logs how many rows went, or the error.
void removeOrphanProcsTask(const Environment& env);

}  // namespace qm::hosts
