#pragma once
#include "core/error.h"

namespace qm::app {

// The start-up routine: opens the stores, applies the schema, starts the background work
// and serves until SIGTERM. Returns with no error after an orderly shutdown, or the error
// of the start-up step that failed (some steps end the process themselves: see run.cc).
Status Run();

}  // namespace qm::app
