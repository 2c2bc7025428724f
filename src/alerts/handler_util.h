#pragma once
// Pieces the alert handlers share. Internal to the alerts module.
#include <cstdint>
#include <optional>
#include <string>

#include "http/server.h"

namespace qm::alerts {

// The :id path parameter as a positive number; nullopt when it is not one.
std::optional<uint64_t> PathID(const http::Request& req);

void Redirect(http::Response& res, const std::string& to);  // 302
void HxRedirect(http::Response& res, const std::string& to);  // 200 + HX-Redirect

}  // namespace qm::alerts
