#pragma once
// The fixed set of named settings: their definitions are built in, their values live in
// the settings table of the main database.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"

namespace qm::settings {

struct AvailableSetting {
  std::string FullName;  // "section.name"
  std::string FriendlyName;
  std::string DefaultValue;
  int64_t Type = 0;
  std::function<Status(std::string_view)> ValueValidationFn;  // may be empty
  std::string Description;
};

inline constexpr const char* kHost = "global.host";
inline constexpr const char* kAdminEmail = "global.admin_email";
// The address the server is reached at from outside ("https://logs.example.com"), used in
// links and examples on the pages; empty: the address the browser used.
inline constexpr const char* kPublicURL = "global.public_url";
// Seconds a statement typed by the administrator may run (search results, CSV export, table
// dump, saved queries); whole seconds from 1 to 3600, 30 by default.
inline constexpr const char* kStatementTimeout = "search.statement_timeout";
// The key host agents must send with their check-ins ("Authorization: Bearer <key>"); empty
// (the default) lets any agent check in. 16 to 128 characters of letters, digits and
// "-._~+/=".
inline constexpr const char* kAgentKey = "hosts.agent_key";

// The statement time limit in seconds: the setting's value, or 30 when it is unset or not
// a whole number from 1 to 3600.
int64_t StatementTimeoutSeconds(sql::Db& db);

// Checks a public address: empty, or http(s)://host[:port] without path, query or blanks.
Status ValidatePublicURL(std::string_view v);

// The built-in definitions, keyed by full name.
const std::vector<AvailableSetting>& AvailableSettings();
const AvailableSetting* FindAvailable(std::string_view full_name);

// Inserts a row for every definition that has none; existing rows are left untouched.
// A definition whose name is not "section.name" is logged and skipped.
Status InsertSettings(sql::Db& db, const std::vector<AvailableSetting>& defs = AvailableSettings());

// The value of a setting, or "" when the name has fewer than two dot-separated parts,
// no row exists or the read fails.
std::string SettingString(sql::Db& db, std::string_view full_name);

// Splits "a.b.c" into its dot-separated parts.
std::vector<std::string> SplitName(std::string_view full_name);

}  // namespace qm::settings
