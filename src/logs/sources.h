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

// Bounds of a token accepted when a source is created.
inline constexpr size_t kMinNewTokenLength = 16;
inline constexpr size_t kMaxNewTokenLength = 128;
// True when `token` may be given to a new source: 16 to 128 ASCII letters, digits, '-' and
// '_'. No name of the data directory's own files ("db.db", "sessions.db", "metrics") passes.
// Sources stored before this rule keep their tokens.
bool ValidNewToken(std::string_view token);

// True when `name` is one of the data directory's own entries, which no source removal may
// touch: the main database and its side files ("db.db*"), the session store and the metric
// stores.
bool ReservedDataName(std::string_view name);

}  // namespace qm::logs
