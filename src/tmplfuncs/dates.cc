/*
 * Formats times for templates, whatever type the value arrives in. The text overloads end in
 * TSToDate, which parses Unix seconds, while integers go straight to FormatUnix. Input that is not
 * a whole number of seconds in the int64 range comes back as text instead of raising an error.
 */
#include "tmplfuncs/dates.h"

#include <limits>
#include <optional>

#include "strutil/parse_int.h"
#include "tmplfuncs/json_text.h"

namespace qm::tmplfuncs {

std::string timeFormat(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& zone) {
  return FormatTime(t, layout, zone);
}

std::string TSToDate(std::string_view text, std::string_view layout, const Zone& zone) {
  std::optional<int64_t> secs = strutil::ParseInt64(text);
  if (!secs) return std::string(text);
  return FormatUnix(*secs, layout, zone);
}

std::string TimeToDate(std::string_view text, std::string_view layout, const Zone& zone) {
  return TSToDate(text, layout, zone);
}

// A std::string converts equally well to string_view and to json, so without this exact match the
// call would be ambiguous. The const char* overload is there for the same reason.
std::string TimeToDate(const std::string& text, std::string_view layout, const Zone& zone) {
  return TSToDate(text, layout, zone);
}

std::string TimeToDate(const char* text, std::string_view layout, const Zone& zone) {
  // Building a string_view from a null pointer is undefined, so null is treated as empty text.
  return TSToDate(text == nullptr ? std::string_view() : std::string_view(text), layout, zone);
}

std::string TimeToDate(int64_t unix_seconds, std::string_view layout, const Zone& zone) {
  return FormatUnix(unix_seconds, layout, zone);
}

std::string TimeToDate(const nlohmann::json& value, std::string_view layout, const Zone& zone) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return TSToDate(value.get_ref<const std::string&>(), layout, zone);
    case nlohmann::json::value_t::number_integer:
      return FormatUnix(value.get<int64_t>(), layout, zone);
    case nlohmann::json::value_t::number_unsigned: {
      // Parsed JSON stores non-negative integers as unsigned; those are seconds too.
      uint64_t u = value.get<uint64_t>();
      // Checked before the cast, as a larger value has no int64 equivalent.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return FormatUnix(static_cast<int64_t>(u), layout, zone);
      }
      return DefaultText(value);
    }
    default:
      return DefaultText(value);
  }
}

}  // namespace qm::tmplfuncs
