/*
 * Pulls a severity level and named fields out of raw log lines, for C++ callers and, through two
 * SQL functions, for SQLite statements. A line whose first non-blank character is an opening brace
 * is treated as JSON; other lines are read as key=value text, and for the level also by their
 * first words. The choice is final: a line that opens like an object but does not parse yields
 * nothing, with no second try as text. Nothing is kept between calls, so each call parses its line
 * anew.
 */
#include "search/line_fields.h"

#include <sqlite3.h>

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "jsonutil/nesting.h"

namespace qm::search {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool LooksLikeObject(std::string_view line) {
  size_t i = line.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && line[i] == '{';
}

std::optional<nlohmann::ordered_json> ParseObject(std::string_view line) {
  // The cheap checks come first; the nesting limit also bounds how deep Flatten can recurse. With
  // exceptions off, a syntax error shows up as a discarded value.
  if (!LooksLikeObject(line) || !jsonutil::JsonNestingWithin(line)) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string ValueText(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Strings come back bare, other values as compact JSON, such as 5 or [1,2]. The replace handler
  // keeps dump from throwing on invalid UTF-8.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Recurses with one shared out, so max_fields bounds the total. {"a":{"b":1},"c":{},"d":null}
// gives a.b as 1 and c as {}; the null is left out.
void Flatten(const nlohmann::ordered_json& obj, const std::string& prefix, LineFields& out,
             size_t max_fields) {
  for (auto it = obj.begin(); it != obj.end() && out.size() < max_fields; ++it) {
    std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    if (it->is_object() && !it->empty()) {
      Flatten(*it, name, out, max_fields);
    } else if (!it->is_null()) {
      out.emplace_back(std::move(name), ValueText(*it));
    }
  }
}

bool KeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
         c == '@' || c == '/';
}

// key=value pairs of a logfmt line; empty when the line has none.
LineFields Logfmt(std::string_view line, size_t max_fields) {
  LineFields out;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && out.size() < max_fields) {
    while (i < n && line[i] == ' ') ++i;
    size_t k = i;
    while (i < n && KeyChar(line[i])) ++i;
    // The skip also moves past a character that cannot start a key, so each round of the loop
    // makes progress.
    if (i == k || i >= n || line[i] != '=') {  // not a pair: skip the word
      while (i < n && line[i] != ' ') ++i;
      continue;
    }
    std::string key(line.substr(k, i - k));
    ++i;
    std::string value;
    if (i < n && line[i] == '"') {
      ++i;
      while (i < n && line[i] != '"') {
        // A backslash is dropped and the next character taken as it is, so \" gives a quote and \n
        // the letter n. An unclosed quote runs to the end of the line.
        if (line[i] == '\\' && i + 1 < n) ++i;
        value += line[i++];
      }
      if (i < n) ++i;
    } else {
      size_t v = i;
      while (i < n && line[i] != ' ') ++i;
      value = std::string(line.substr(v, i - v));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

constexpr std::array<std::string_view, 3> kLevelKeys = {"level", "severity", "lvl"};

void SqlLineLevel(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  std::string_view line(reinterpret_cast<const char*>(text),
                        static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  LineLevel level = LevelOf(line);
  if (level == LineLevel::kNone) return sqlite3_result_null(ctx);
  auto name = LevelName(level);
  sqlite3_result_text(ctx, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
}

void SqlLineField(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const unsigned char* name = sqlite3_value_text(argv[1]);
  if (!text || !name) return sqlite3_result_null(ctx);
  std::string_view line(reinterpret_cast<const char*>(text),
                        static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  std::string_view field(reinterpret_cast<const char*>(name),
                         static_cast<size_t>(sqlite3_value_bytes(argv[1])));
  auto value = FieldOf(line, field);
  if (!value) return sqlite3_result_null(ctx);
  // value dies with this call, so SQLite must copy it; the level names in SqlLineLevel are
  // literals and can be passed as static.
  sqlite3_result_text(ctx, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
}

}  // namespace

std::string_view LevelName(LineLevel level) {
  switch (level) {
    case LineLevel::kError: return "error";
    case LineLevel::kWarn: return "warn";
    case LineLevel::kInfo: return "info";
    case LineLevel::kDebug: return "debug";
    case LineLevel::kNone: break;
  }
  return "";
}

LineLevel LevelOfWord(std::string_view word) {
  // The longest word known below, information, has 11 letters, so longer ones need no lowercasing.
  if (word.empty() || word.size() > 11) return LineLevel::kNone;
  std::string w = Lower(word);
  for (std::string_view e : {"error", "err", "fatal", "crit", "critical", "alert", "emerg",
                             "emergency", "panic", "severe"}) {
    if (w == e) return LineLevel::kError;
  }
  if (w == "warn" || w == "warning") return LineLevel::kWarn;
  if (w == "info" || w == "notice" || w == "information") return LineLevel::kInfo;
  if (w == "debug" || w == "trace" || w == "verbose") return LineLevel::kDebug;
  return LineLevel::kNone;
}

LineLevel LevelOf(std::string_view line) {
  if (LooksLikeObject(line)) {
    auto j = ParseObject(line);
    if (!j) return LineLevel::kNone;
    for (auto key : kLevelKeys) {
      auto it = j->find(key);
      // The first key holding a string decides, even if its word is unknown:
      // {"level":30,"severity":"warn"} gives warn, but an unknown text in level hides severity.
      if (it != j->end() && it->is_string()) return LevelOfWord(it->get<std::string>());
    }
    return LineLevel::kNone;
  }
  // logfmt's level=…, or a level word early in the line.
  std::string_view head = line.substr(0, 512);
  for (auto key : kLevelKeys) {
    for (size_t at = head.find(key); at != std::string_view::npos; at = head.find(key, at + 1)) {
      // The key must start the line or follow a space, so loglevel= does not count. With
      // level="warn" v moves past the quote to 7 and e stops at 11.
      if ((at == 0 || head[at - 1] == ' ') && at + key.size() < head.size() &&
          head[at + key.size()] == '=') {
        size_t v = at + key.size() + 1, e = v;
        if (e < head.size() && head[e] == '"') ++v, ++e;
        while (e < head.size() && std::isalpha(static_cast<unsigned char>(head[e]))) ++e;
        return LevelOfWord(head.substr(v, e - v));
      }
    }
  }
  size_t i = 0;
  // Words are runs of letters, so digits and brackets are passed over: in 10:00:00 [ERROR] disk
  // full, ERROR is the first.
  for (int words = 0; words < 5 && i < head.size(); ++words) {
    while (i < head.size() && !std::isalpha(static_cast<unsigned char>(head[i]))) ++i;
    size_t s = i;
    while (i < head.size() && std::isalpha(static_cast<unsigned char>(head[i]))) ++i;
    if (auto l = LevelOfWord(head.substr(s, i - s)); l != LineLevel::kNone) return l;
  }
  return LineLevel::kNone;
}

LineFields FieldsOf(std::string_view line, size_t max_fields) {
  LineFields out;
  if (LooksLikeObject(line)) {
    if (auto j = ParseObject(line)) Flatten(*j, "", out, max_fields);
    return out;
  }
  return Logfmt(line, max_fields);
}

std::optional<std::string> FieldOf(std::string_view line, std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (LooksLikeObject(line)) {
    auto j = ParseObject(line);
    if (!j) return std::nullopt;
    // The member of that exact name, else the dotted path through nested objects.
    const nlohmann::ordered_json* at = &*j;
    // An exact name wins: with {"a.b":1,"a":{"b":2}}, a.b gives 1.
    if (auto it = j->find(std::string(name)); it != j->end()) {
      at = &*it;
    } else {
      size_t start = 0;
      while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string part(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!at->is_object()) return std::nullopt;
        auto it2 = at->find(part);
        if (it2 == at->end()) return std::nullopt;
        at = &*it2;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
      }
    }
    // Matches what Flatten lists: nulls and non-empty objects are no field values, while an empty
    // object or an array is.
    if (at->is_null() || (at->is_object() && !at->empty())) return std::nullopt;
    return ValueText(*at);
  }
  for (auto& [k, v] : Logfmt(line, 200)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

void RegisterLineFunctions(sqlite3* db) {
  // Deterministic lets SQLite reuse a result for equal arguments and index the expression;
  // innocuous permits use in views and triggers even when the schema is untrusted.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function(db, "line_level", 1, flags, nullptr, SqlLineLevel, nullptr, nullptr);
  sqlite3_create_function(db, "line_field", 2, flags, nullptr, SqlLineField, nullptr, nullptr);
}

}  // namespace qm::search
