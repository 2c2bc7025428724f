/*
 * Opens the file read-only for each call, runs one query and closes over any failure by marking
 * the test as failed and returning an empty result.
 */
#include "support/sqlite_peek.h"

#include <gtest/gtest.h>

namespace qm::testing {

std::vector<sql::Row> Peek(const std::string& path, const std::string& query,
                           const std::vector<sql::Value>& args) {
  auto db = sql::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!db) {
    ADD_FAILURE() << db.error().message;
    return {};
  }
  (void)(*db)->Exec("PRAGMA busy_timeout=5000");
  auto rows = (*db)->Query(query, args);
  if (!rows) {
    ADD_FAILURE() << query << ": " << rows.error().message;
    return {};
  }
  return *rows;
}

std::string PeekText(const std::string& path, const std::string& query,
                     const std::vector<sql::Value>& args) {
  auto rows = Peek(path, query, args);
  // No row and a failed query both give an empty string, but only the failure marks the test.
  if (rows.empty() || rows[0].values.empty()) return "";
  return sql::ValueToText(rows[0].values[0]);
}

}  // namespace qm::testing
