#pragma once
// Date template functions. Layouts are example layouts (see time_layout.h: kRFC3339,
// kLongDateTime). The zone defaults to the process's local time zone; tests and callers
// that need a fixed rendering pass a Zone.
// Pure functions apart from reading the local zone; thread-safe.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tmplfuncs/time_layout.h"

namespace qm::tmplfuncs {

// Template function `timeFormat`: the date-time formatted by the layout.
std::string timeFormat(std::chrono::system_clock::time_point t, std::string_view layout,
                       const Zone& zone = Zone::Local());

// Template function `TSToDate`: the text parsed as decimal Unix seconds (optional sign,
// digits only, int64 range) and formatted by the layout; any other text is returned
// unchanged.
std::string TSToDate(std::string_view text, std::string_view layout,
                     const Zone& zone = Zone::Local());

// Template function `TimeToDate`: a text is treated as by TSToDate; an integer is taken
// as Unix seconds and formatted the same way.
std::string TimeToDate(std::string_view text, std::string_view layout,
                       const Zone& zone = Zone::Local());
std::string TimeToDate(const std::string& text, std::string_view layout,
                       const Zone& zone = Zone::Local());
std::string TimeToDate(const char* text, std::string_view layout, const Zone& zone = Zone::Local());
std::string TimeToDate(int64_t unix_seconds, std::string_view layout,
                       const Zone& zone = Zone::Local());
// For a value of any kind: a string as TSToDate, an integer (signed, or unsigned within
// the int64 range) as Unix seconds, anything else in its default text form (DefaultText
// in json_text.h: 1.5 → "1.5", true → "true", null → "<nil>").
std::string TimeToDate(const nlohmann::json& value, std::string_view layout,
                       const Zone& zone = Zone::Local());

}  // namespace qm::tmplfuncs
