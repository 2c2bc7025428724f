#include "search/handler_util.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "logs/log_service.h"
#include "search/search_service.h"
#include "sqlsafe/read_only.h"

namespace qm::search {

std::string Param(const http::Request& req, std::string_view key) {
  return text::QueryValue(req.query, key);
}

std::string PathParam(const http::Request& req, const std::string& key) {
  auto it = req.params.find(key);
  return it == req.params.end() ? "" : it->second;
}

Result<ResultMap> RunAdminSQL(const web::WebContext& ctx, const std::string& path,
                              std::string_view statement) {
  if (!ctx.Search) return Fail("search is not available");
  auto lease = ctx.Search->ReadOnly(path);
  if (!lease) return std::unexpected(lease.error());
  auto r = sqlsafe::RunReadOnly(lease->db(), statement);
  if (!r) return std::unexpected(r.error());
  return FromQueryResult(*r);
}

Result<ResultMap> RunAdminSQLOnSource(const web::WebContext& ctx, const std::string& token,
                                      std::string_view statement) {
  if (!ctx.env.Logs) return Fail("log stores are not available");
  auto store = ctx.env.Logs->GetLogDB(token);
  if (!store) return std::unexpected(store.error());
  return RunAdminSQL(ctx, (*store)->path(), statement);
}

Result<ResultMap> RunAdminSQLOnMain(const web::WebContext& ctx, std::string_view statement) {
  return RunAdminSQL(ctx, ctx.env.DB->path(), statement);
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RowsJSON(const ResultMap& r, int indent) {
  nlohmann::json arr = nlohmann::json::array();
  for (size_t i = 0; i < r.rows.size(); ++i) {
    nlohmann::json obj = nlohmann::json::object();
    for (auto& [k, v] : r.RowMapAt(i)) obj[k] = v;
    arr.push_back(std::move(obj));
  }
  // Replacement of invalid UTF-8: a stored blob must not make the whole answer fail.
  return arr.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::search
