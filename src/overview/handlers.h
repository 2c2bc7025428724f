#pragma once
// The home page and its overview fragment.
//   GET /            HomeHandler      admin  (no source yet: the getting-started text)
//   GET /_overview   OverviewHandler  admin  (the page reloads it every 30 s)
#include "http/server.h"
#include "web/context.h"

namespace qm::overview {

void HomeHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void OverviewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::overview
