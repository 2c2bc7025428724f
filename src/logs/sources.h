#pragma once
// Log source helpers: the decoded transform script, token lists, the name lookup used by the
// alert-rule and saved-query pages, and the check that a token can name a directory.
// Pure functions or single statements on the given database; thread-safe as the Db is.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "models/source.h"

namespace qm::logs {

// Length of a generated source token (letters from strutil::RandStr).
inline constexpr size_t kSourceTokenLength = 24;

// The standard-base64 decoding of TransformScript; the stored text itself when that is not
// valid base64.
std::string Script(const models::LogSource& source);

// The tokens of `sources`, in list order.
std::vector<std::string> Tokens(const std::vector<models::LogSource>& sources);

// Map from the decimal ID of every live source to its Name. On a query error the map is
// empty and the error is returned beside it.
struct LogSourceMapResult {
  std::map<std::string, std::string> names;
  Status status;
};
LogSourceMapResult LogSourceMap(sql::Db& main_db);

// True when `token` can serve as one directory name under the data directory: not empty,
// not "." or "..", and without '/', '\\' or NUL.
bool UsableToken(std::string_view token);

}  // namespace qm::logs
