/*
 * Decodes, validates, encodes and shortens UTF-8 held as raw bytes. DecodeRune holds the validity
 * rules, and ValidUtf8 applies them by stepping through a text by the returned widths. AppendRune
 * goes the other way, from code point to bytes, while Utf8PrefixLength looks only at continuation
 * bits and decodes nothing.
 */
#include "strutil/utf8.h"

namespace qm::strutil {

DecodedRune DecodeRune(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kRuneError, 1};
  size_t need;
  char32_t r;
  // The allowed range of the second byte is narrower for some lead bytes: that is what
  // excludes overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte leads begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // need counts the bytes after the lead, so pos + need is the last index read.
  if (pos + need >= text.size()) return bad;  // truncated sequence
  unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return bad;
  // Each continuation byte adds six bits: for E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool ValidUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    // pos is inside the text here, so the width is at least 1 and the loop advances.
    if (d.width == 1 && d.rune == kRuneError) return false;
    pos += d.width;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t Utf8PrefixLength(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // text[cut] is the first byte left out, and it exists because the text is longer than max_bytes.
  // For "ab" plus E2 82 AC with a limit of 4, cut steps from 4 to 2, where the lead byte E2 stops
  // it.
  size_t cut = max_bytes;
  for (int back = 0; back < 3 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  // Still inside a run of continuation bytes: not UTF-8 there, so the byte limit itself.
  if (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) return max_bytes;
  return cut;
}

}  // namespace qm::strutil
