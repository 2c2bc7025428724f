#pragma once
// Serving the embedded static directory under /static/*filepath.
#include <string_view>

#include "http/server.h"

namespace qm::web {

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view ContentTypeFor(std::string_view path);

// Answers the file, a listing for a directory, or 404.
void ServeStatic(const http::Request& req, http::Response& res);

}  // namespace qm::web
