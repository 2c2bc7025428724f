#pragma once
// Values of date-time columns in the RFC 3339 form the result pages and exports show.
//
// A column counts as a date-time column when its declared type is date, datetime or
// timestamp (any letter case). Its text values are read in the forms SQLite databases
// commonly hold — "2006-01-02 15:04:05.999999999-07:00" (also with "T", "Z", without the
// offset, the seconds or the time) — and written as "2006-01-02T15:04:05.999-07:00": the
// fraction without trailing zeros and only when not zero, "Z" for a zero or missing offset.
// Integer values are Unix seconds (milliseconds beyond ±1e12), shown in UTC.
//
// Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::search {

bool IsDateTimeDeclType(std::string_view decl_type);

// nullopt when `text` is in none of the forms above (the caller keeps it as it is).
std::optional<std::string> DateTimeTextRFC3339(std::string_view text);
std::string UnixTimeRFC3339(int64_t value);

}  // namespace qm::search
