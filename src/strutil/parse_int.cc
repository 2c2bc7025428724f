#include "strutil/parse_int.h"

#include <charconv>

namespace qm::strutil {

std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a leading '-' but not '+'; both signs are accepted here, and only
  // digits may follow the sign.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  if (text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qm::strutil
