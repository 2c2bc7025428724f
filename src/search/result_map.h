#pragma once
// Query results as the search pages use them: column names, and per row the values as text
// (the row maps of the search results, CSV export, table dump and JSON row lists).
//
// Value texts: NULL → ""; integers in decimal; real numbers as the shortest text that reads
// back as the same double, with an exponent below 1e-4 and from 1e6 on ("1.5", "1e+06",
// "1e-05"); text and blobs their bytes.
//
// Pure; thread-safe.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "sqlsafe/read_only.h"

namespace qm::search {

using RowMap = std::map<std::string, std::string>;

struct ResultMap {
  std::vector<std::string> columns;             // in the statement's order; may repeat
  std::vector<std::vector<std::string>> rows;   // one text per column
  std::string error;                            // the text of a failed statement
  bool truncated = false;                       // the statement had more rows than these
  // Full-text results: the msg texts carry these markers around every matched term.
  std::string mark_open, mark_close;

  // Row i as a map from column name to text; when two columns share a name the later one's
  // value stands under it.
  RowMap RowMapAt(size_t i) const;
  // For each column, the index of the last column with the same name (whose value a row
  // map shows under that name).
  std::vector<size_t> EffectiveColumns() const;
};

std::string ValueText(const sql::Value& v);
std::string ValueText(sql::Value&& v);  // moves a text out
// The shortest round-trip text of a double, switching to an exponent as above.
std::string FloatText(double v);

// RowsToMap: every row of a read-only result converted to texts; values of date-time
// columns (date_time_text.h) in their RFC 3339 form.
ResultMap FromQueryResult(const sqlsafe::QueryResult& r);
// The same for one row, as rows are streamed: `date_time` tells per column whether its
// declared type is a date-time type (DateTimeColumns).
std::vector<std::string> RowTexts(const std::vector<sql::Value>& row,
                                  const std::vector<bool>& date_time);
std::vector<bool> DateTimeColumns(const std::vector<std::string>& decl_types, size_t columns);
// The same from rows of the core wrapper (all rows share the first row's columns).
ResultMap FromRows(std::vector<std::string> columns, const std::vector<sql::Row>& rows);

}  // namespace qm::search
