/*
 * Builds CSV text by appending to a string the caller owns, so that one buffer can take many
 * records. AppendCSVRecord sets the commas and passes each field to AppendCSVField, which copies
 * it unchanged unless NeedsQuotes says otherwise.
 */
#include "search/csv.h"

namespace qm::search {
namespace {

bool IsLeadingSpace(std::string_view f) {
  if (f.empty()) return false;
  unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  // U+0085 and U+00A0 (C2 85, C2 A0), U+1680, U+2000-U+200A, U+2028/9, U+202F, U+205F,
  // U+3000: the other white-space characters of Unicode.
  if (f.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(f[1]);
    return d == 0x85 || d == 0xA0;
  }
  if (f.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(f[1]), e = static_cast<unsigned char>(f[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return true;
    // UTF-8 continuation bytes start at 0x80, so the upper bound alone covers U+2000 (E2 80 80) to
    // U+200A (E2 80 8A).
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return true;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return true;
    if (c == 0xE3 && d == 0x80 && e == 0x80) return true;
  }
  return false;
}

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return IsLeadingSpace(f);
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    AppendCSVField(out, fields[i]);
  }
  // The line feed comes even without fields, so an empty record and a record of one empty field
  // give the same line.
  out.push_back('\n');
}

}  // namespace qm::search
