/*
 * Classifies and case-maps single code points in two tiers: ASCII is decided by plain comparisons,
 * while letters and case beyond it go to the wide-character functions of one shared locale handle.
 * Digits and white space need no locale, as they come from a sorted table and a fixed list.
 * Without the locale, non-ASCII code points are neither letters nor upper or lower case, and the
 * case mappings return them unchanged.
 */
#include "strutil/runes.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

namespace qm::strutil {
namespace {

// The C.UTF-8 locale, opened on first use. A null handle (locale missing) leaves only
// the ASCII rules below in force.
locale_t Utf8Locale() {
  // A static local is initialized once even when first calls race. The handle is never freed, so
  // it stays valid for later callers.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool Ascii(char32_t r) { return r < 0x80; }

// First code point (the zero) of every run of ten decimal digits, Unicode 15.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,
    0xc66,   0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,
    0x1810,  0x1946,  0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,
    0xa8d0,  0xa900,  0xa9d0,  0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066,
    0x110f0, 0x11136, 0x111d0, 0x112f0, 0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0,
    0x11950, 0x11c50, 0x11d50, 0x11da0, 0x11f50, 0x16a60, 0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8,
    0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e4f0, 0x1e950, 0x1fbf0,
};

bool LocaleUpper(char32_t r) {
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswupper_l(static_cast<wint_t>(r), loc) != 0;
}
bool LocaleLower(char32_t r) {
  locale_t loc = Utf8Locale();
  return loc != static_cast<locale_t>(0) && iswlower_l(static_cast<wint_t>(r), loc) != 0;
}

}  // namespace

bool IsUpper(char32_t r) {
  if (Ascii(r)) return r >= 'A' && r <= 'Z';
  return LocaleUpper(r) && !LocaleLower(r);
}

bool IsLower(char32_t r) {
  if (Ascii(r)) return r >= 'a' && r <= 'z';
  return LocaleLower(r) && !LocaleUpper(r);
}

bool IsLetter(char32_t r) {
  if (Ascii(r)) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  locale_t loc = Utf8Locale();
  // glibc's alphabetic class takes in non-ASCII decimal digits such as U+0663, so without the
  // IsDigit test they would count as letters too.
  return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(r), loc) != 0 &&
         !IsDigit(r);
}

bool IsDigit(char32_t r) {
  if (Ascii(r)) return r >= '0' && r <= '9';
  // upper_bound finds the first zero above r, so only the run of the entry before it can hold r.
  // For U+0663 that entry is 0x660, and 0x663 - 0x660 = 3 is below 10. The table must stay in
  // ascending order for this.
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), r);
  if (it == kDigitZeros.begin()) return false;
  return r - *(it - 1) < 10;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t ToLowerRune(char32_t r) {
  if (Ascii(r)) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t ToUpperRune(char32_t r) {
  if (Ascii(r)) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

}  // namespace qm::strutil
