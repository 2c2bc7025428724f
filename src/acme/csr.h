#pragma once
// Certificate signing requests for the finalize step of an ACME order.
// Pure function; thread-safe.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace qm::acme {

// A DER-encoded PKCS#10 request signed with `key` (SHA-256) that names every host as a
// dNSName subjectAltName, and the first host (when it fits the 64-character limit) as the
// subject common name. Fails when `hosts` is empty or OpenSSL fails.
Result<std::string> MakeCsr(EVP_PKEY* key, const std::vector<std::string>& hosts);

}  // namespace qm::acme
