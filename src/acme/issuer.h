#pragma once
// Drives one ACME order from start to certificate:
//   newOrder → for each pending authorization: put the answer for `type` on the board, tell
//   the CA, poll until valid/invalid, take the answer down → poll the order while "pending"
//   → "ready": new P-256 key + CSR, finalize → poll while "processing" → "valid": download
//   the chain, check it belongs to the new key.
// Authorizations the CA already holds as valid (reuse) are skipped.
// Thread safety: uses `client` exclusively for the duration; `board` is thread-safe.
#include <memory>
#include <string>
#include <vector>

#include "acme/acme_client.h"
#include "acme/certified_key.h"
#include "acme/challenge.h"
#include "acme/challenge_board.h"
#include "core/error.h"

namespace qm::acme {

struct IssuedCertificate {
  std::string chain_pem;  // leaf first, as served by the CA
  std::string key_pem;    // PKCS#8 private key of the leaf
  std::shared_ptr<const CertifiedKey> certified;
};

// `client` must have fetched the directory and registered the account. Errors name the
// step and, for a failed validation, the host, the challenge type and the CA's explanation.
Result<IssuedCertificate> IssueCertificate(AcmeClient& client, ChallengeBoard& board,
                                           const std::vector<std::string>& hosts,
                                           ChallengeType type);

}  // namespace qm::acme
