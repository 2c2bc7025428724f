#pragma once
// Ed25519 detached signatures over release archives (how a release is signed:
// docs/releases.md).
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::ops {

// The published signature file as the 64 signature bytes: the file is either those 64 raw
// bytes or their standard Base64 text (surrounding white space ignored).
Result<std::string> DecodeSignature(std::string_view published);

// Succeeds only when `signature` (64 bytes) is a valid Ed25519 signature of `message` under
// `public_key_pem` (a PEM "PUBLIC KEY" holding an Ed25519 key). Thread-safe.
Status VerifyEd25519(std::string_view message, std::string_view signature,
                     std::string_view public_key_pem);

}  // namespace qm::ops
