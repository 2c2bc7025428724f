#include "strutil/rand_str.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/log.h"

namespace qm::strutil {

namespace {

Status GeneratorFailed() {
  unsigned long code = ERR_get_error();
  char msg[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, msg, sizeof msg);
  return Failf("random generator failed: {}", msg);
}

}  // namespace

Status RandomBytes(std::span<unsigned char> out) {
  if (out.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("random generator failed: request too large");
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    std::fill(out.begin(), out.end(), 0);
    return GeneratorFailed();
  }
  return Ok();
}

Result<std::string> TryRandStr(size_t n) {
  // Rejection sampling: a byte below 208 (= 4 * 52) maps onto the alphabet by its
  // remainder with every letter equally likely; bytes 208..255 would favour the first
  // 48 letters, so they are thrown away (about 19% of draws).
  constexpr unsigned kAlphabetSize = kRandStrAlphabet.size();
  constexpr unsigned kLimit = 256 / kAlphabetSize * kAlphabetSize;
  static_assert(kAlphabetSize == 52 && kLimit == 208);

  std::string out;
  out.reserve(n);
  std::array<unsigned char, 64> buf;
  while (out.size() < n) {
    // Ask for a little more than the letters still missing, to cover rejections.
    size_t want = std::min(buf.size(), (n - out.size()) * 5 / 4 + 4);
    if (RAND_bytes(buf.data(), static_cast<int>(want)) != 1) {
      return std::unexpected(GeneratorFailed().error());
    }
    for (size_t i = 0; i < want && out.size() < n; ++i) {
      if (buf[i] < kLimit) out += kRandStrAlphabet[buf[i] % kAlphabetSize];
    }
  }
  return out;
}

std::string RandStr(size_t n) {
  Result<std::string> s = TryRandStr(n);
  if (!s) QM_FATAL("ERROR: {}", s.error().message);
  return std::move(*s);
}

}  // namespace qm::strutil
