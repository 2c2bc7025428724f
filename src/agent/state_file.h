#pragma once
// The agent's state file: the stable host id of this machine, created on the first start.
// Format: one line "host_id=<id>".
#include <string>

#include "core/error.h"

namespace qm::agent {

// The host id kept in `path`; when the file does not exist, a new random id (UUID v4) is
// written there first (directory created, file mode 0600, written to a temporary file and
// renamed, so a crash never leaves a half-written id). A file that exists but holds no id
// is an error rather than a reason to take a new identity.
Result<std::string> LoadOrCreateHostID(const std::string& path);

}  // namespace qm::agent
