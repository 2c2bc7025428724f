/*
 * Converts SQL values to display text and gathers them into a ResultMap. Read-only results go
 * through DateTimeColumns once and then RowTexts per row, while FromRows converts each value with
 * ValueText alone. Both paths format real numbers through FloatText.
 */
#include "search/result_map.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "search/date_time_text.h"

namespace qm::search {

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // This view points into buf, which the fixed form below overwrites, so it must not be used after
  // that call. 1500000 has exponent 6 and returns here as "1.5e+06"; 123456 has exponent 5 and
  // goes on to the fixed form, whose length is bounded by the exponent check and fits the buffer.
  std::string_view s(buf, sci.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // Like the usual "%g" of shortest digits: the exponent form when the decimal exponent is
  // below -4 or at least 6.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string ValueText(const sql::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FloatText(*d);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "";
}

std::string ValueText(sql::Value&& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return ValueText(static_cast<const sql::Value&>(v));
}

RowMap ResultMap::RowMapAt(size_t i) const {
  RowMap m;
  const auto& row = rows.at(i);
  for (size_t c = 0; c < columns.size() && c < row.size(); ++c) m[columns[c]] = row[c];
  return m;
}

// For columns a, b, a the result is 2, 1, 2: both a columns point at the last one, matching the
// overwrite in RowMapAt.
std::vector<size_t> ResultMap::EffectiveColumns() const {
  std::vector<size_t> out(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    out[c] = c;
    for (size_t d = c + 1; d < columns.size(); ++d)
      if (columns[d] == columns[c]) out[c] = d;
  }
  return out;
}

std::vector<bool> DateTimeColumns(const std::vector<std::string>& decl_types, size_t columns) {
  std::vector<bool> date_time(columns, false);
  for (size_t c = 0; c < decl_types.size() && c < columns; ++c)
    date_time[c] = IsDateTimeDeclType(decl_types[c]);
  return date_time;
}

std::vector<std::string> RowTexts(const std::vector<sql::Value>& row,
                                  const std::vector<bool>& date_time) {
  std::vector<std::string> texts;
  texts.reserve(row.size());
  for (size_t c = 0; c < row.size(); ++c) {
    const sql::Value& v = row[c];
    // Integers are taken as Unix times. Text that does not parse as a date-time, and values of
    // other types, fall through to the plain conversion.
    if (c < date_time.size() && date_time[c]) {
      if (auto* i = std::get_if<int64_t>(&v)) {
        texts.push_back(UnixTimeRFC3339(*i));
        continue;
      }
      if (auto* s = std::get_if<std::string>(&v)) {
        if (auto t = DateTimeTextRFC3339(*s)) {
          texts.push_back(std::move(*t));
          continue;
        }
      }
    }
    texts.push_back(ValueText(v));
  }
  return texts;
}

ResultMap FromQueryResult(const sqlsafe::QueryResult& r) {
  ResultMap m;
  m.columns = r.columns;
  m.truncated = r.truncated;
  const std::vector<bool> date_time = DateTimeColumns(r.decl_types, r.columns.size());
  m.rows.reserve(r.rows.size());
  for (const auto& row : r.rows) m.rows.push_back(RowTexts(row, date_time));
  return m;
}

// No declared types arrive here, so a timestamp held as an integer stays in decimal, unlike in
// FromQueryResult.
ResultMap FromRows(std::vector<std::string> columns, const std::vector<sql::Row>& rows) {
  ResultMap m;
  m.columns = std::move(columns);
  m.rows.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    texts.reserve(row.values.size());
    for (const auto& v : row.values) texts.push_back(ValueText(v));
    m.rows.push_back(std::move(texts));
  }
  return m;
}

}  // namespace qm::search
