#pragma once
// Base64url without padding (RFC 4648 section 5), the encoding ACME uses for every binary
// value in its JSON: JWS parts, JWK coordinates, CSRs, thumbprints.
// Pure functions; thread-safe.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::acme {

// Encodes bytes with the URL-safe alphabet ("-" and "_") and no "=" padding.
std::string Base64UrlEncode(std::string_view bytes);

// Decodes unpadded base64url. Fails on characters outside the alphabet, on padding, on a
// length that no encoding produces (4n+1) and on non-zero bits left over in the last
// character (so every byte string has exactly one accepted text).
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace qm::acme
