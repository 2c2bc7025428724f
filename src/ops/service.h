#pragma once
// Installation as a systemd service (-install). The unit directory is
// /etc/systemd/system, or QM_SYSTEMD_DIR when set (tests, staged installs); `systemctl` is
// looked up on PATH.
#include <string>

#include "core/error.h"

namespace qm::ops {

inline constexpr const char* kServiceName = "quillmere";

// The directory unit files are written to.
std::string SystemdDir();

// True unless looking up <dir>/<name>.service fails because it does not exist; any other
// failure (no permission, say) counts as existing.
bool ServiceExists(const std::string& name);

// The unit text for `name` running `executable_path` from that file's directory, with no
// line break at the end.
std::string UnitText(const std::string& name, const std::string& executable_path);

// Lower-cases `name`, writes its unit file (mode 0755), then runs `systemctl enable <name>`
// (no shell, output discarded) and returns its failure. When enabling fails the unit file
// just written is removed again, so that a later -install tries afresh.
Status CreateService(const std::string& name, const std::string& executable_path);

// `createService`: does nothing when the unit exists; otherwise creates it for the running
// executable, ending the process with a fatal log line on failure.
void InstallAsService();

}  // namespace qm::ops
