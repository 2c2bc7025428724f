// Placeholder until website checks are built.
#include "monitors/jobs.h"

namespace qm::monitors {
bool websiteMonitors(const Environment&) { return true; }
}  // namespace qm::monitors
