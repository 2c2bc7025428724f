#pragma once
// UTF-8 decoding and encoding with the usual strict rules: overlong forms, surrogates
// (U+D800..U+DFFF) and values above U+10FFFF are invalid. An invalid or truncated
// sequence decodes as kRuneError with width 1, so a caller walking a text byte by byte
// always makes progress and sees each bad byte once.
// Pure functions; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace qm::strutil {

inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 0 only at the end of the text
};

// Decodes the code point starting at text[pos]. At or past the end: {kRuneError, 0}.
// A well-formed encoding of U+FFFD itself decodes as {kRuneError, 3}; only width 1
// signals a bad byte.
DecodedRune DecodeRune(std::string_view text, size_t pos);

// True when the whole text is well-formed UTF-8.
bool ValidUtf8(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// multi-byte sequence: a cut there never splits a character. Only continuation bytes
// (10xxxxxx) right at the cut are stepped back over, at most three.
size_t Utf8PrefixLength(std::string_view text, size_t max_bytes);

// Appends the UTF-8 encoding of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace qm::strutil
