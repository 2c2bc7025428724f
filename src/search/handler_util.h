#pragma once
// Pieces the search handlers share. Internal to the search module.
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"
#include "search/result_map.h"
#include "web/context.h"

namespace qm::search {

// The first value of `key` in the request's query, decoded ("" when absent).
std::string Param(const http::Request& req, std::string_view key);
// A path parameter ("" when absent).
std::string PathParam(const http::Request& req, const std::string& key);

// Runs one statement typed by the administrator on a read-only connection to the database
// file `path` (from the search service's pool). Errors: the service missing, the open, and
// every refusal or failure of sqlsafe::RunReadOnly.
Result<ResultMap> RunAdminSQL(const web::WebContext& ctx, const std::string& path,
                              std::string_view statement);
// The same on the log store of a source token (GetLogDB: an empty or unknown token fails
// without touching the disk).
Result<ResultMap> RunAdminSQLOnSource(const web::WebContext& ctx, const std::string& token,
                                      std::string_view statement);
// The same on the main database.
Result<ResultMap> RunAdminSQLOnMain(const web::WebContext& ctx, std::string_view statement);

// A text percent-encoded for one path segment ("a b/c" → "a%20b%2Fc").
std::string PathEscape(std::string_view s);

// The row maps of `r` as a JSON array of objects (keys in byte order).
std::string RowsJSON(const ResultMap& r, int indent);

}  // namespace qm::search
