/*
 * Parses a route's positive id and writes redirects, either as a 302 or as a 200 that htmx acts
 * on.
 */
#include "alerts/handler_util.h"

#include "strutil/parse_int.h"

namespace qm::alerts {

std::optional<uint64_t> PathID(const http::Request& req) {
  auto it = req.params.find("id");
  if (it == req.params.end()) return std::nullopt;
  auto id = strutil::ParseInt64(it->second);
  if (!id || *id <= 0) return std::nullopt;
  // Zero and negatives are already refused, so the cast cannot wrap.
  return static_cast<uint64_t>(*id);
}

void Redirect(http::Response& res, const std::string& to) {
  res.status = 302;
  res.SetHeader("Location", to);
}

void HxRedirect(http::Response& res, const std::string& to) {
  res.status = 200;
  res.body.clear();
  res.SetHeader("HX-Redirect", to);
}

}  // namespace qm::alerts
