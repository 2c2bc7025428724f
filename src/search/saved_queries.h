#pragma once
// Saved queries (table saved_queries of the main database): lookup by name, the decoded
// text, and the writes the search results request and the saved-query pages make. The text
// is always stored base64-encoded (standard alphabet, padded) and shown decoded.
//
// All functions run on the given Db and are as thread-safe as it is.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/misc.h"
#include "models/source.h"

namespace qm::search {

// The statement the search page starts with.
inline constexpr std::string_view kDefaultStatement =
    "select timestamp, * from logs order by timestamp desc limit 50;";

// The error text of a lookup that found no row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// The base64 decoding of Query. Invalid base64 is logged and the bytes decoded before the
// fault are returned (possibly none).
std::string DecodedQuery(const models::SavedQuery& q);

// The saved query named exactly `name`; fails with kRecordNotFound when there is none.
Result<models::SavedQuery> LoadSavedQuery(sql::Db& db, const std::string& name);

// Every saved query ordered by name (byte order). A failed read is logged with "ERROR" and
// gives the rows read so far (none).
std::vector<models::SavedQuery> savedQueries(sql::Db& db);

// Saves `statement` under `name`: a new row gets no query type and no log source; an
// existing row keeps them and only its text changes.
Status SaveStatement(sql::Db& db, const std::string& name, std::string_view statement);

// Every log source as option value (its ID in decimal) → option text (its name).
Result<std::map<std::string, std::string>> LogSourceMap(sql::Db& db);

}  // namespace qm::search
