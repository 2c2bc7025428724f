// The two open check-in endpoints the host agent posts to.
#include <chrono>

#include "core/log.h"
#include "core/text.h"
#include "hosts/checkin.h"
#include "hosts/checkin_guard.h"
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

// 401 unless the request carries the agent key (when one is set).
bool RefuseWithoutKey(const web::WebContext& ctx, const http::Request& req, http::Response& res) {
  if (AgentKeyAccepted(*ctx.env.DB, req)) return false;
  res.SetHeader("WWW-Authenticate", "Bearer");
  web::ErrorText(res, "this server needs the host agent key", 401);
  return true;
}

}  // namespace

void HostAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  if (RefuseWithoutKey(ctx, req, res)) return;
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
  CutFields(*host);
  auto known = HostExists(*ctx.env.DB, host->HostID);
  if (!known) {
    QM_LOG("ERROR looking up host {}: {}", text::QuoteCut(host->HostID), known.error().message);
    web::ErrorText(res, known.error().message);
    return;
  }
  // Not a rate: the host cannot be added until the administrator removes one.
  auto refuse_at_cap = [&res] {
    web::ErrorText(res,
                   fmt::format("this server keeps at most {} hosts; remove one to add another",
                               kMaxHosts),
                   403);
  };
  if (!*known) {
    // At the cap, refused before the per-address budget is touched: otherwise every new
    // address (an IPv6 attacker has plenty) would leave a budget entry in memory for an hour.
    auto count = ctx.env.DB->QueryRow("SELECT count(*) AS n FROM hosts");
    if (count && *count && (*count)->Int("n") >= kMaxHosts) return refuse_at_cap();
  }
  if (!*known && ctx.env.cache != nullptr &&
      !TakeNewHostBudget(*ctx.env.cache, req.remote_ip, kMaxNewHostsPerAddressHour)) {
    res.SetHeader("Retry-After", "3600");
    web::ErrorText(res,
                   fmt::format("at most {} new hosts an hour from one address",
                               kMaxNewHostsPerAddressHour),
                   429);
    return;
  }
  auto stored = UpsertHost(*ctx.env.DB, *host, std::chrono::system_clock::now());
  if (!stored) {
    QM_LOG("ERROR storing host {}: {}", text::QuoteCut(host->HostID), stored.error().message);
    web::ErrorText(res, stored.error().message);
    return;
  }
  if (!*stored) refuse_at_cap();
}

void ProcAPIHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  if (RefuseWithoutKey(ctx, req, res)) return;
  std::string host_id = PathParam(req, "host");
  if (host_id.size() > kMaxIdentifierBytes) {
    web::ErrorText(res, fmt::format("host id is longer than {} bytes", kMaxIdentifierBytes), 400);
    return;
  }
  if (req.body.empty()) return;
  // Only a host that checked in may report processes: nothing else would ever show or
  // remove them.
  auto known = HostExists(*ctx.env.DB, host_id);
  if (!known) {
    QM_LOG("ERROR looking up host {}: {}", text::Quote(host_id), known.error().message);
    web::ErrorText(res, known.error().message);
    return;
  }
  if (!*known) {
    web::ErrorText(res, "unknown host: check in at /api/v1/host first", 404);
    return;
  }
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
  for (auto& p : procs) CutFields(p);
  if (auto st = StoreProcs(*ctx.env.DB, host_id, procs, std::chrono::system_clock::now()); !st) {
    QM_LOG("ERROR storing processes of host {}: {}", text::QuoteCut(host_id), st.error().message);
  }
}

}  // namespace qm::hosts
