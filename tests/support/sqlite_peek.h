#pragma once
// Read-only looks into a SQLite file that a server under test wrote.
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace qm::testing {

// Rows of a query on the file opened read-only; fails the calling test on error.
std::vector<sql::Row> Peek(const std::string& path, const std::string& query,
                           const std::vector<sql::Value>& args = {});
std::string PeekText(const std::string& path, const std::string& query,
                     const std::vector<sql::Value>& args = {});

}  // namespace qm::testing
