#pragma once
// Character classes and simple case mappings of single Unicode code points.
// Letters and case mappings follow the C.UTF-8 locale's tables (full Unicode in glibc);
// a code point that is both upper and lower case there (the title-case digraphs such as
// U+01C5) counts as neither. Digits are the decimal digits of every script (category Nd),
// white space is the Unicode White_Space set.
// Pure functions; thread-safe (the locale handle is created once and never changed).
namespace qm::strutil {

bool IsUpper(char32_t r);
bool IsLower(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsSpace(char32_t r);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);

}  // namespace qm::strutil
