#pragma once
// The agent's state file: the stable host id of this machine, created on the first start.
// Format: the line "host_id=<id>", then the log shipping positions (positions.h).
#include <string>

#include "core/error.h"

namespace qm::agent {

// The host id kept in `path`; when the file does not exist, a new random id (UUID v4) is
// written there first (directory created, file mode 0600, written to a temporary file and
// renamed, so a crash never leaves a half-written id). A file that exists but holds no id
// is an error rather than a reason to take a new identity.
Result<std::string> LoadOrCreateHostID(const std::string& path);

// Writes `content` to `path` through a temporary file that is synced and renamed (mode 0600,
// directory created).
Status WriteAtomically(const std::string& path, const std::string& content);

}  // namespace qm::agent
