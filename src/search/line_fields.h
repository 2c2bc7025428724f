#pragma once
// What the search page reads out of one log line: its level and its fields.
//
// Level: a JSON object's "level", "severity" or "lvl" member (text), else a logfmt
// level=… pair, else a level word among the first five words of the line ("ERROR",
// "[warn]", "INFO:"), compared without case. Words map to five classes: error (error, err,
// fatal, crit, critical, alert, emerg, panic, severe), warn (warn, warning), info (info,
// notice, information), debug (debug, trace, verbose), and none.
//
// Fields: the members of a line that is a JSON object (nested objects as dotted paths,
// "http.status"; arrays and values as their JSON text, strings without quotes), or the
// key=value pairs of a logfmt line (values may be double-quoted). A line that is neither has
// no fields. JSON deeper than the decoders' bound is not read.
//
// The SQL functions line_level(msg) and line_field(msg, name) give the same answers inside
// statements (NULL where there is none), so a filter picked from the field panel matches
// exactly the lines the panel counted.
//
// Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace qm::search {

enum class LineLevel { kError, kWarn, kInfo, kDebug, kNone };
inline constexpr int kLineLevels = 5;

// "error", "warn", "info", "debug", "" for kNone.
std::string_view LevelName(LineLevel level);
LineLevel LevelOfWord(std::string_view word);
LineLevel LevelOf(std::string_view line);

using LineFields = std::vector<std::pair<std::string, std::string>>;
// The fields of a line in the order they appear (JSON: nested members depth first).
LineFields FieldsOf(std::string_view line, size_t max_fields = 200);
// One field's value, or nullopt.
std::optional<std::string> FieldOf(std::string_view line, std::string_view name);

// Registers line_level() and line_field() on a connection (deterministic, innocuous).
void RegisterLineFunctions(sqlite3* db);

}  // namespace qm::search
