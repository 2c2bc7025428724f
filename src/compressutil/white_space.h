#pragma once
// White space as log lines are trimmed on ingest: the ASCII blanks (space, tab, LF, VT, FF, CR)
// and the Unicode White_Space characters encoded in UTF-8 (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never white space.
// Pure functions; the results view the input.
#include <string_view>

namespace qm::compressutil {

// The text without its leading and trailing white space.
std::string_view TrimWhiteSpace(std::string_view text);

// True when the text is empty or holds only white space.
bool IsBlank(std::string_view text);

}  // namespace qm::compressutil
