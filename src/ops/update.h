#pragma once
// Self-update (`updateTheApp`, run by -update): downloads the newest published build,
// checks its Ed25519 signature against the key the build carries, and replaces the running
// executable with the archive's "quillmere" entry unless that entry has the executable's
// own CRC-32. The new executable takes effect at the next start.
#include <cstdio>
#include <string>

#include "core/error.h"
#include "ops/download.h"

namespace qm::ops {

struct UpdateConfig {
  std::string url;              // the archive; its signature is at url + ".sig"
  std::string public_key_pem;   // Ed25519 release key; empty: updating is refused
  DownloadLimits limits;        // for the archive (the signature is capped at 4 KiB)
  std::string executable_path;  // empty: the running executable
};

// The address https://<build host>/quillmere-linux-amd64.zip, or QM_UPDATE_URL when set (a
// mirror or a test server; the signature check is the same), and the build's key.
UpdateConfig UpdateConfigFromBuild();

// Steps, each failure returned with nothing replaced: download (bounded); log "downloaded
// quillmere for linux-amd64"; fingerprint the executable (log "hash: <crc>"); fetch and
// verify the signature of the whole archive; open the archive; for the entry named
// "quillmere": log its name and CRC, and when it equals the fingerprint print "already
// latest version" to `out` and stop; otherwise read it (CRC checked), write it to
// "<path>_" (mode 0755, fsync), rename it over the executable and sync the directory.
// An archive without that entry is a success that replaces nothing.
Status UpdateTheApp(const UpdateConfig& config, std::FILE* out = stdout);

}  // namespace qm::ops
