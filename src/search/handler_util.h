#pragma once
// Pieces the search handlers share. Internal to the search module.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/server.h"
#include "search/result_map.h"
#include "search/search_service.h"
#include "sqlsafe/read_only.h"
#include "web/context.h"

namespace qm::search {

// The first value of `key` in the request's query, decoded ("" when absent).
std::string Param(const http::Request& req, std::string_view key);
// A path parameter ("" when absent).
std::string PathParam(const http::Request& req, const std::string& key);

// The most rows the search results page shows of a statement.
inline constexpr int64_t kMaxResultRows = 1000;
// A results page shows each value up to this many bytes (then "…cut"; the CSV export has it
// whole), and stops taking rows once their values pass kMaxResultBytes, so one statement
// cannot make a page of gigabytes.
inline constexpr size_t kMaxResultCellBytes = size_t{64} << 10;
inline constexpr size_t kMaxResultBytes = size_t{4} << 20;

// The limits of a statement typed by the administrator: the deadline of the
// search.statement_timeout setting (30 s unless set) from now, and at most `max_rows` rows
// (negative: no limit).
sqlsafe::Limits AdminLimits(const web::WebContext& ctx, int64_t max_rows = -1);

// Runs one statement typed by the administrator on a read-only connection to the database
// file `path` (from the search service's pool), within AdminLimits(ctx, kMaxResultRows): the
// result is marked truncated when there were more rows. Errors: the service missing, the
// open, and every refusal or failure of sqlsafe::RunReadOnly (the deadline included).
Result<ResultMap> RunAdminSQL(const web::WebContext& ctx, const std::string& path,
                              std::string_view statement);
// The same on the log store of a source token (GetLogDB: an empty or unknown token fails
// without touching the disk).
Result<ResultMap> RunAdminSQLOnSource(const web::WebContext& ctx, const std::string& token,
                                      std::string_view statement);
// The same on the main database.
Result<ResultMap> RunAdminSQLOnMain(const web::WebContext& ctx, std::string_view statement);

// The database file a statement runs on: the store of a source token, or the main database
// when the token is empty. Errors: those of GetLogDB (unknown token).
Result<std::string> StatementDbPath(const web::WebContext& ctx, const std::string& token);

// A statement checked and ready to stream: a leased read-only connection to `path`, on
// which the statement prepared without refusal or error (so that these are answered before
// any row is sent). Shared because the stream function that uses it must be copyable.
using StreamLease = std::shared_ptr<SearchService::Lease>;
Result<StreamLease> PrepareAdminStream(const web::WebContext& ctx, const std::string& path,
                                       std::string_view statement);

// Streams the rows of a statement as a JSON array of row objects (keys in byte order, values
// as text), written as it is read. A run that fails or is cut off after the answer began
// ends the array with {"error": "<why>"}.
void StreamRowsJSON(http::BodyWriter& out, sql::Db& ro_db, const std::string& statement,
                    sqlsafe::Limits limits);

// The row maps of `r` as a JSON array of objects (keys in byte order).
std::string RowsJSON(const ResultMap& r, int indent);

}  // namespace qm::search
