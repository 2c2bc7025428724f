#include "compressutil/white_space.h"

#include <cstddef>

namespace qm::compressutil {
namespace {

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

// Length of the multi-byte white-space character that starts at text[pos], or 0. Log lines are
// nearly always ASCII, so this only runs on bytes >= 0x80 and compares the few UTF-8 sequences
// of the Unicode White_Space set directly instead of decoding.
size_t WideSpaceAt(std::string_view text, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  size_t left = text.size() - pos;
  if (left >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;  // U+0085, U+00A0
  if (left < 3) return 0;
  if (p[0] == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (p[0] == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  if (p[0] != 0xE2) return 0;
  if (p[1] == 0x80) {
    unsigned char c = p[2];
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
  }
  return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
}

// Length of the multi-byte white-space character that ends just before text[end], or 0.
// Every white-space sequence begins with a lead byte and continues with continuation bytes, so
// matching the suffix gives the same answer as decoding the last character.
size_t WideSpaceBefore(std::string_view text, size_t end) {
  if (end >= 2 && WideSpaceAt(text.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && WideSpaceAt(text.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

}  // namespace

std::string_view TrimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto c = static_cast<unsigned char>(text[begin]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++begin;
    } else {
      size_t n = WideSpaceAt(text, begin);
      if (n == 0) break;
      begin += n;
    }
  }
  size_t end = text.size();
  while (end > begin) {
    auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
    } else {
      size_t n = WideSpaceBefore(text.substr(begin), end - begin);
      if (n == 0) break;
      end -= n;
    }
  }
  return text.substr(begin, end - begin);
}

bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

}  // namespace qm::compressutil
