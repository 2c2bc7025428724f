/*
 * Escapes a text in one pass, copying unreserved bytes and expanding the others to three
 * characters.
 */
#include "strutil/path_escape.h"

#include <cctype>

namespace qm::strutil {

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char keeps bytes above 0x7F non-negative, as std::isalnum and the kHex index require.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qm::strutil
