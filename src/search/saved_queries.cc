/*
 * Reads and writes saved queries, keeping their text base64-encoded in the table, and lists log
 * sources as id and name. Lookups and writes return their errors; the full listing and the
 * decoding log them instead.
 */
#include "search/saved_queries.h"

#include <map>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"

namespace qm::search {

std::string DecodedQuery(const models::SavedQuery& q) {
  std::string partial;
  auto decoded = text::Base64Decode(q.Query, &partial);
  if (!decoded) {
    QM_LOG("ERROR decoding saved query {}: {}", text::QuoteCut(q.Name), decoded.error().message);
    return partial;
  }
  return std::move(*decoded);
}

Result<models::SavedQuery> LoadSavedQuery(sql::Db& db, const std::string& name) {
  auto row = record::First<models::SavedQuery>(db, "name = ?", {name});
  // Two levels of failure: the outer result is a read error, the inner value is empty when no row
  // has that name.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail(std::string(kRecordNotFound));
  return std::move(**row);
}

std::vector<models::SavedQuery> savedQueries(sql::Db& db) {
  auto rows = record::Find<models::SavedQuery>(db, "", {}, "name asc");
  if (!rows) {
    QM_LOG("ERROR reading saved queries: {}", rows.error().message);
    return {};
  }
  return std::move(*rows);
}

Status SaveStatement(sql::Db& db, const std::string& name, std::string_view statement) {
  auto r = db.Run(
      "insert into saved_queries (name,query) values ($1, $2)\n"
      "\t\t\tON CONFLICT(name) DO UPDATE SET query=$2",
      {name, text::Base64Encode(statement)});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<std::map<std::string, std::string>> LogSourceMap(sql::Db& db) {
  auto rows = record::Find<models::LogSource>(db);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  // Keys are text, so the map iterates with "10" before "2".
  for (const auto& s : *rows) out[std::to_string(s.Model.ID)] = s.Name;
  return out;
}

}  // namespace qm::search
