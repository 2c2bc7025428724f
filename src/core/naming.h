#pragma once
// Table and column names derived from record and field names.
#include <string>
#include <string_view>

namespace qm::naming {

// "QMAgentVersion" → "qm_agent_version", "APIKey" → "api_key", "PID" → "pid".
std::string SnakeCase(std::string_view name);
// "SavedQuery" → "saved_queries", "APIKey" → "api_keys", "Proc" → "procs".
std::string TableName(std::string_view record_name);

}  // namespace qm::naming
