#pragma once
// Random letters for salts and tokens.
// Thread-safe: OpenSSL's generator is safe to call from any thread.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::strutil {

// The 52 letters a random text is drawn from.
inline constexpr std::string_view kRandStrAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills `out` from the operating system's cryptographically secure generator (through
// OpenSSL). Errors: "random generator failed: <OpenSSL's reason>"; `out` is then zeroed
// so that no caller can use it by mistake.
Status RandomBytes(std::span<unsigned char> out);

// `n` letters, each drawn uniformly and independently from kRandStrAlphabet using the
// operating system's cryptographically secure generator (through OpenSSL). Fails only
// when that generator fails.
Result<std::string> TryRandStr(size_t n);

// Like TryRandStr, for callers that cannot go on without randomness (salts, tokens):
// a failing generator is logged and ends the process, rather than yielding a weak or
// predictable text.
std::string RandStr(size_t n);

}  // namespace qm::strutil
