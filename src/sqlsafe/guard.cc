#include "sqlsafe/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qm::sqlsafe {
namespace {

// PRAGMAs that only report when given no value; their "name = value" forms set state and
// are refused. (journal_mode is left out: even its query form may change the journal, and
// SQLite does not call it read-only.)
constexpr std::array<std::string_view, 17> kQueryPragmas = {
    "application_id", "auto_vacuum", "collation_list", "compile_options", "data_version",
    "database_list",  "encoding",    "foreign_keys",   "freelist_count",  "function_list",
    "module_list",    "page_count",  "page_size",      "pragma_list",     "schema_version",
    "user_version",   "cache_size",
};

// PRAGMAs whose argument names an object or bounds the output; none of them writes.
constexpr std::array<std::string_view, 10> kArgumentPragmas = {
    "table_info",       "table_xinfo",       "index_info", "index_xinfo",     "index_list",
    "foreign_key_list", "foreign_key_check", "table_list", "integrity_check", "quick_check",
};

// Functions that reach outside SQL: loading code, or (fts3_tokenizer, compiled into
// Debian's library) reading and setting raw pointers.
constexpr std::array<std::string_view, 2> kRefusedFunctions = {"load_extension", "fts3_tokenizer"};

std::string Lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

int Refuse(void* ctx, std::string reason) {
  auto* c = static_cast<GuardContext*>(ctx);
  if (c && c->refusal.empty()) c->refusal = std::move(reason);
  return SQLITE_DENY;
}

int Authorize(void* ctx, int action, const char* arg1, const char* arg2, const char* /*db*/,
              const char* /*trigger_or_view*/) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION: {
      std::string name = Lower(arg2);
      if (Contains(kRefusedFunctions, name)) {
        return Refuse(ctx, fmt::format("the function {}() is not allowed", name));
      }
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      std::string name = Lower(arg1);
      if (Contains(kArgumentPragmas, name)) return SQLITE_OK;
      if (Contains(kQueryPragmas, name)) {
        if (arg2 == nullptr) return SQLITE_OK;
        return Refuse(ctx, fmt::format("setting PRAGMA {} is not allowed", name));
      }
      return Refuse(ctx, fmt::format("PRAGMA {} is not allowed", name));
    }
    case SQLITE_UPDATE: {
      // Connecting a virtual table (FTS5, the pragma_* and json_each tables) declares its
      // schema through a nested parse that asks for UPDATE of sqlite_master's columns
      // without writing anything. A statement that really updates the catalogue is
      // refused by SQLite itself ("may not be modified"), by the read-only connection and
      // by sqlite3_stmt_readonly().
      std::string table = Lower(arg1);
      if (table == "sqlite_master" || table == "sqlite_temp_master") return SQLITE_OK;
      return Refuse(ctx, "the statement would change the database");
    }
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return Refuse(ctx, "ATTACH and DETACH are not allowed");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return Refuse(ctx, "transactions and savepoints are not allowed");
    default:
      // INSERT, UPDATE, DELETE, CREATE_*, DROP_*, ALTER_TABLE, REINDEX, ANALYZE, virtual
      // table changes and any action code added by a later SQLite.
      return Refuse(ctx, "the statement would change the database");
  }
}

}  // namespace

void InstallGuard(sqlite3* db, GuardContext* ctx) { sqlite3_set_authorizer(db, Authorize, ctx); }

}  // namespace qm::sqlsafe
