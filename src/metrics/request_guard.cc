#include "metrics/request_guard.h"

namespace qm::metrics {

bool RefuseCrossSite(const http::Request& req, http::Response& res) {
  bool refused = false;
  if (std::string site = req.Header("Sec-Fetch-Site"); !site.empty()) {
    refused = site != "same-origin" && site != "none";
  } else if (std::string origin = req.Header("Origin"); !origin.empty()) {
    auto scheme_end = origin.find("://");
    std::string origin_host =
        scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
    refused = origin_host != req.Header("Host");
  }
  if (refused) http::PlainError(res, 403, "cross-site request refused");
  return refused;
}

}  // namespace qm::metrics
