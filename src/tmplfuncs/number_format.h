#pragma once
// Number and size formats shown on pages.
// Pure functions; thread-safe.
#include <cstdint>
#include <string>

namespace qm::tmplfuncs {

// Template function `Comma`: decimal digits with a comma between groups of three
// (1234567 → "1,234,567", -1234 → "-1,234"); the whole int64 range, INT64_MIN included.
std::string Comma(int64_t v);

// Template function `Bytes`: a size in decimal units.
// Below 10: the number and " B" ("7 B"). Otherwise the unit is the largest power of 1000
// not above the size (B, kB, MB, GB, TB, PB, EB) and the quotient is rounded to one
// decimal place (halves up). Below 10 that rounded value is printed with one decimal
// ("1.2 kB", "1.0 MB"); at 10 or more the quotient is printed as a whole number, rounded
// to nearest with halves up ("123 kB" for 123456, "10 kB" for 9999, "1000 kB" for 999999).
std::string Bytes(uint64_t size);

}  // namespace qm::tmplfuncs
