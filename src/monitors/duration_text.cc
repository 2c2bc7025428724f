#include "monitors/duration_text.h"

#include <algorithm>

namespace qm::monitors {
namespace {

// Appends (reversed) the `prec` lowest decimal digits of v as a fraction without trailing
// zeros, with its point when any digit is printed; returns v without those digits.
uint64_t AppendFraction(std::string& reversed, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) reversed.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) reversed.push_back('.');
  return v;
}

void AppendInt(std::string& reversed, uint64_t v) {
  do {
    reversed.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationText(timeutil::Duration d) {
  // Built back to front, then reversed.
  std::string r;
  bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  if (u < static_cast<uint64_t>(timeutil::kSecond)) {
    r.push_back('s');
    int prec = 0;
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(timeutil::kMicrosecond)) {
      r.push_back('n');
    } else if (u < static_cast<uint64_t>(timeutil::kMillisecond)) {
      prec = 3;
      r += "\xB5\xC2";  // µ (U+00B5), reversed
    } else {
      prec = 6;
      r.push_back('m');
    }
    u = AppendFraction(r, u, prec);
    AppendInt(r, u);
  } else {
    r.push_back('s');
    u = AppendFraction(r, u, 9);
    AppendInt(r, u % 60);
    u /= 60;
    if (u > 0) {
      r.push_back('m');
      AppendInt(r, u % 60);
      u /= 60;
      if (u > 0) {
        r.push_back('h');
        AppendInt(r, u);
      }
    }
  }
  if (neg) r.push_back('-');
  std::reverse(r.begin(), r.end());
  return r;
}

}  // namespace qm::monitors
