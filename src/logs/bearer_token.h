#pragma once
// GetBearerToken: the token of an "Authorization: Bearer <token>" header.
#include <string>
#include <string_view>

namespace qm::logs {

// The header value split at single spaces must be exactly two parts, the first equal to
// "bearer" ignoring case; the second part is the token. Anything else gives "" (no token):
// two spaces after the word, a missing token, extra words. Pure; thread-safe.
std::string GetBearerToken(std::string_view authorization);

}  // namespace qm::logs
