#pragma once
// Strict decimal integer parsing.
// Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::strutil {

// The text as a signed 64-bit decimal integer: an optional '+' or '-' followed by one or
// more ASCII digits and nothing else (no blanks, no underscores, no base prefix).
// Empty, malformed or out-of-range text gives nullopt.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace qm::strutil
