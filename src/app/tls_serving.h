#pragma once
// The TLS serving routine: HTTPS (HTTP/2 and HTTP/1.1) on port 443 with a certificate the
// certificate manager obtains from an ACME certificate authority and renews, and port 80
// for ACME http-01 answers and redirects to HTTPS. Used once a host name is configured and
// the default port is in use (serving.h decides).
//
// Settings read from the environment, for tests and unusual set-ups (production leaves
// them unset):
//   QM_HTTPS_PORT       port of the HTTPS side (default 443)
//   QM_HTTP_PORT        port of the HTTP side (default 80); also the default listen address
//                       of the plain server (DefaultHttpAddress), so a test can run the
//                       whole switch from setup to TLS without the privileged ports
//   QM_ACME_CHALLENGES  challenge types the certificate manager may use, in the order tried:
//                       "http-01", "tls-alpn-01", or both separated by a comma
//                       (default "http-01,tls-alpn-01")
// and the certificate manager's own QM_ACME_DIRECTORY_URL, QM_ACME_CA_FILE and
// QM_ACME_STORAGE (acme/options.h).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/options.h"
#include "app/server_limits.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "http/server.h"
#include "web/context.h"
#include "web/pipeline.h"

namespace qm::app {

struct TlsServingConfig {
  std::string https_address = ":443";
  std::string http_address = ":80";
  std::vector<acme::ChallengeType> challenges{acme::ChallengeType::kHttp01,
                                              acme::ChallengeType::kTlsAlpn01};
};

// The settings above. Fails on an unknown challenge type or an empty list; a port is not
// checked here (a bad one fails when the side is opened, with the address in the error).
Result<TlsServingConfig> TlsServingConfigFromEnvironment(
    const acme::EnvLookup& env = acme::ProcessEnvironment);

// ":" + $QM_HTTP_PORT, else ":80": where the plain server listens when PORT is unset.
std::string DefaultHttpAddress(const acme::EnvLookup& env = acme::ProcessEnvironment);

// Server settings of the two sides: HTTPS with read header 10 s, no total body read limit
// (idle 5 min is the longest time without progress), write 2 min, the pipeline's body caps
// and its check before the body; the HTTP side with 5 s for each and a 64 KiB body cap.
// Both take the process's bounds from `limits`.
http::Options HttpsSideOptions(const web::Pipeline& pipeline, std::shared_ptr<http::TlsContext> tls,
                               const ServerLimits& limits = {});
http::Options HttpSideOptions(const ServerLimits& limits = {});

// Makes a new handler environment and web context (the application's MakeWebContext).
using WebContextFactory = std::function<std::unique_ptr<web::WebContext>()>;

// The TLS serving routine. Reads global.host and global.admin_email from `db`, logs
// "getting cert for host %q" and "admin email: %+v", then "Starting HTTP/S server"; builds a
// new route table over a new web context; opens both sides (the CA validates through them),
// obtains the certificate (from storage when one is there), starts its renewal and serves.
// Blocks while serving. When the certificate cannot be obtained, the error is logged and
// both sides keep serving: the renewal loop tries again with its back-off and a certificate
// it gets is used from the next handshake on. When a side cannot be opened or serving ends,
// the error is logged, both sides are closed and the routine returns; the process's
// background work goes on. Call it from one thread at a time.
void RunTLSServing(sql::Db& db, const WebContextFactory& new_context,
                   const ServerLimits& limits = {});

}  // namespace qm::app
