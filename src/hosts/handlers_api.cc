// The two open check-in endpoints the host agent posts to.
#include <chrono>

#include "core/log.h"
#include "core/text.h"
#include "hosts/checkin.h"
#include "hosts/handlers.h"
#include "web/page.h"

namespace qm::hosts {
namespace {

// At most this much of a refused body goes into the process log.
constexpr size_t kLoggedBodyBytes = 1024;

std::string PathParam(const http::Request& req, const char* name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? "" : it->second;
}

}  // namespace

void HostAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  if (req.body.empty()) return;
  auto host = DecodeHost(req.body);
  if (!host) {
    // The body is cut and quoted so a client cannot flood or forge lines of the log.
    QM_LOG("invalid JSON, {}. Got: {}", host.error().message,
           text::Quote(std::string_view(req.body).substr(0, kLoggedBodyBytes)));
    web::ErrorText(res, host.error().message);
    return;
  }
  if (host->HostID.empty()) {
    web::ErrorText(res, "must send host_id");
    return;
  }
  if (host->HostID.size() > kMaxIdentifierBytes) {
    web::ErrorText(res, fmt::format("host_id is longer than {} bytes", kMaxIdentifierBytes), 400);
    return;
  }
  if (auto st = UpsertHost(*ctx.env.DB, *host, std::chrono::system_clock::now()); !st) {
    QM_LOG("ERROR storing host {}: {}", text::QuoteCut(host->HostID), st.error().message);
    web::ErrorText(res, st.error().message);
  }
}

void ProcAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string host_id = PathParam(req, "host");
  if (host_id.size() > kMaxIdentifierBytes) {
    web::ErrorText(res, fmt::format("host id is longer than {} bytes", kMaxIdentifierBytes), 400);
    return;
  }
  if (req.body.empty()) return;
  auto procs = DecodeProcs(req.body);
  if (procs.size() > kMaxProcsPerReport) {
    web::ErrorText(res, fmt::format("a process report holds at most {} entries", kMaxProcsPerReport),
                   400);
    return;
  }
  for (const auto& p : procs) {
    if (p.Cmd.size() > kMaxIdentifierBytes) {
      web::ErrorText(res, fmt::format("cmd is longer than {} bytes", kMaxIdentifierBytes), 400);
      return;
    }
  }
  if (auto st = StoreProcs(*ctx.env.DB, host_id, procs, std::chrono::system_clock::now()); !st) {
    QM_LOG("ERROR storing processes of host {}: {}", text::QuoteCut(host_id), st.error().message);
  }
}

}  // namespace qm::hosts
