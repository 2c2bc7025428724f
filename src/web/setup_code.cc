/*
 * Makes a random code, shows it in dashed groups and compares typed text with it until End()
 * clears it. An empty code_ means ended: Text() then returns "" and Matches() refuses everything.
 * The mutex guards code_ throughout.
 */
#include "web/setup_code.h"

#include <cctype>

#include "auth/password.h"
#include "strutil/rand_str.h"

namespace qm::web {
namespace {

// No 0/O, 1/I/L, 2/Z, 5/S, 8/B: what is read off a terminal is typed without doubt.
constexpr std::string_view kAlphabet = "34679ACDEFGHJKMNPQRTUVWXY";
constexpr size_t kLength = 12;

std::string Normalize(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Input this long can no longer match, so the rest is not copied.
    if (out.size() > 64) break;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SetupCode>> SetupCode::Make() {
  std::string code;
  while (code.size() < kLength) {
    unsigned char bytes[32];
    if (auto st = strutil::RandomBytes(bytes); !st) return std::unexpected(st.error());
    for (unsigned char b : bytes) {
      // Rejection sampling keeps every character equally likely.
      if (b >= 250 || code.size() == kLength) continue;
      // The alphabet has 25 characters and 250 is 10 × 25, so each remainder comes from exactly
      // ten byte values.
      code += kAlphabet[b % kAlphabet.size()];
    }
  }
  return std::make_unique<SetupCode>(std::move(code));
}

std::string SetupCode::Text() const {
  std::lock_guard lock(mu_);
  if (code_.empty()) return "";
  std::string out;
  for (size_t i = 0; i < code_.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += code_[i];
  }
  return out;
}

bool SetupCode::Matches(std::string_view typed) const {
  std::string want;
  {
    std::lock_guard lock(mu_);
    want = code_;
  }
  // Without this, empty input would equal an ended code.
  if (want.empty()) return false;
  std::string got = Normalize(typed);
  return got.size() == want.size() && auth::ConstantTimeEquals(got, want);
}

void SetupCode::End() {
  std::lock_guard lock(mu_);
  code_.clear();
}

}  // namespace qm::web
