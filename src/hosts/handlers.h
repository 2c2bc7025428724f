#pragma once
// HTTP handlers of hosts and processes.
//
// Routes (the application's route table):
//   GET    /hosts               HostsListHandler    administrator
//   GET    /host/:id            HostsShowHandler    administrator
//   PUT    /host/:id            HostsUpdateHandler  administrator
//   DELETE /host/:id            HostsDeleteHandler  administrator
//   GET    /host/:id/procs      ProcsShowHandler    administrator
//   POST   /api/v1/host         HostAPIHandler      open, body cap kHostBodyLimit
//   POST   /api/v1/proc/:host   ProcAPIHandler      open, body cap kProcBodyLimit
#include "http/server.h"
#include "web/context.h"

namespace qm::hosts {

// 100 hosts a page by host name (query parameter page, 1-based).
void HostsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void HostsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Form field max_check_in, a duration ("1h30m"); a parse error goes to the page's #errors box.
void HostsUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Deletes the host row for good; its process rows stay until the job removeOrphanProcs.
void HostsDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Query parameter q: commands containing it (SQL LIKE, % and _ are wildcards); 200 a page,
// newest first (query parameter page).
void ProcsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// The host check-in: one JSON object. 401 without the agent key when one is set; 200 with an
// empty body when stored (or when the body is empty); 500 with the decoder's text for invalid
// JSON, "must send host_id" without one; 400 for a host_id over 4 KiB; for a new host, 429
// past kMaxNewHostsPerAddressHour from its address and 403 at kMaxHosts. Descriptive fields
// are cut to kMaxFieldBytes.
void HostAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// The process report of host :host: a JSON array. 401 without the agent key when one is set;
// 404 when no such host is stored; 200 with an empty body, also when the body does not decode
// or storing fails (logged); 400 for over 10,000 entries or a cmd or host id over 4 KiB
// (nothing stored).
void ProcAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::hosts
