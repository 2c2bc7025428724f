/*
 * Derives snake_case names from letter case, and plural table names from the last letters of the
 * result.
 */
#include "core/naming.h"

#include <cctype>

namespace qm::naming {
namespace {
bool Upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool Lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool Vowel(char c) { return std::string_view("aeiou").find(c) != std::string_view::npos; }
}  // namespace

std::string SnakeCase(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (Upper(c) && i > 0) {
      char prev = name[i - 1];
      bool next_lower = i + 1 < name.size() && Lower(name[i + 1]);
      if (Lower(prev) || Digit(prev) || (Upper(prev) && next_lower)) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string TableName(std::string_view record_name) {
  std::string s = SnakeCase(record_name);
  // The letter before the y decides: "query" becomes "queries", but "key" becomes "keys".
  if (s.size() >= 2 && s.back() == 'y' && !Vowel(s[s.size() - 2])) {
    s.pop_back();
    return s + "ies";
  }
  if (s.ends_with("s") || s.ends_with("x") || s.ends_with("ch") || s.ends_with("sh")) {
    return s + "es";
  }
  return s + "s";
}

}  // namespace qm::naming
