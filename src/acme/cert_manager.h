#pragma once
// The certificate manager: obtains certificates for the configured host names from an ACME
// certificate authority, keeps them in its own storage (storage.h, docs/acme.md), renews
// them in the background, and answers the CA's challenges for the TLS server.
//
// How the TLS server uses it:
//   CertManager certs(options);
//   // port 80: for GET /.well-known/acme-challenge/<token>
//   //   if (auto body = certs.HttpChallengeResponse(host_header, path)) answer 200 *body
//   // port 443: SSL_CTX_set_client_hello_cb(ctx, &CertManager::ClientHelloCallback, &certs);
//   //   and in the ALPN select callback, choose "acme-tls/1" when the client offers it
//   //   (then finish the handshake and close: no HTTP on such a connection).
//   // Open both listeners, then:
//   if (Status s = certs.Obtain(); !s) { log; stop }
//   certs.StartRenewal(stop_token);
//
// Challenge types are tried in Options::challenges order; both http-01 (port 80) and
// tls-alpn-01 (port 443) need the listeners above to be up while Obtain runs.
//
// Thread safety: every public method may be called from any thread. Handshakes and port-80
// requests (Current, SelectCertificate, HttpChallengeResponse, AlpnChallengeCert) never
// wait for an issuance in progress; Obtain and renewal passes are serialised.
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "acme/certified_key.h"
#include "acme/challenge_board.h"
#include "acme/options.h"
#include "acme/storage.h"
#include "core/error.h"

namespace qm::acme {

class CertManager {
 public:
  explicit CertManager(Options options);
  // Stops the renewal thread (an issuance in progress is abandoned at its next wait) and
  // joins it.
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // Blocking. For every host: use the certificate in memory or in storage when it is valid
  // now (one that is merely due for renewal is used and left to the renewal loop), else
  // order one. Fails on invalid options, unusable storage, or a host left without a
  // certificate (the text names the host and the CA's reason). May be called again.
  Status Obtain();

  // The port-80 handler's answer for an http-01 validation: the key authorization for
  // `path` ("/.well-known/acme-challenge/<token>") requested with Host `host` (a ":port"
  // suffix is ignored); nullopt when no such challenge is open.
  std::optional<std::string> HttpChallengeResponse(std::string_view host,
                                                   std::string_view path) const;

  // The tls-alpn-01 certificate for `host` while its validation is open, else null.
  std::shared_ptr<const CertifiedKey> AlpnChallengeCert(std::string_view host) const;

  // The current certificate for `host` (case-insensitive), null when there is none.
  std::shared_ptr<const CertifiedKey> Current(std::string_view host) const;

  // Client hello callback body: when the client offers ALPN "acme-tls/1" and a tls-alpn-01
  // challenge is open for its SNI name, puts the challenge certificate on the connection;
  // otherwise the current certificate for the SNI name (or, without SNI or for an unknown
  // name, the first configured host's). Returns SSL_CLIENT_HELLO_SUCCESS, or
  // SSL_CLIENT_HELLO_ERROR with *alert set when there is no certificate at all.
  int SelectCertificate(SSL* ssl, int* alert) const;
  // For SSL_CTX_set_client_hello_cb(ctx, &CertManager::ClientHelloCallback, manager).
  static int ClientHelloCallback(SSL* ssl, int* alert, void* manager);

  // Starts the background renewal thread (once): a pass (RenewDue) now, then whenever the
  // next certificate is due or a back-off ends, and at least daily. Stops when `stop` is
  // requested or the manager is destroyed.
  void StartRenewal(std::stop_token stop = {});

  // One renewal pass: renews every certificate that is due (or missing) and whose back-off
  // has ended. Returns the first failure. Used by the renewal thread; public for tests.
  Status RenewDue();
  // When the renewal thread will next look (at most kCheckInterval from now).
  TimePoint NextCheck() const;

  struct Stats {
    int orders_placed = 0;      // newOrder requests the CA accepted
    int issuance_attempts = 0;  // attempts to get a certificate for a host
    int issuance_failures = 0;
    int bad_nonce_retries = 0;
  };
  Stats stats() const;

 private:
  Status SetUpLocked();
  // One attempt for `host` with every allowed challenge type; installs, stores and resets
  // the back-off on success, records the failure and the next attempt time otherwise.
  Status IssueLocked(const std::string& host);
  Result<std::unique_ptr<HttpClient>> MakeHttpClient() const;
  Result<std::shared_ptr<const CertifiedKey>> LoadStoredLocked(const std::string& host);
  void Install(const std::string& host, std::shared_ptr<const CertifiedKey> cert);
  // Waits up to `d`; false when stopped.
  bool Wait(std::chrono::milliseconds d);
  void RenewalLoop();

  Options options_;
  ChallengeBoard board_;

  mutable std::mutex issue_mu_;  // guards everything below up to certs_mu_
  bool set_up_ = false;
  std::optional<Storage> storage_;
  PkeyPtr account_key_;
  std::map<std::string, RenewalRecord> renewal_;  // by host

  mutable std::shared_mutex certs_mu_;
  std::map<std::string, std::shared_ptr<const CertifiedKey>, std::less<>> current_;

  std::atomic<int> orders_placed_{0};
  std::atomic<int> attempts_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> bad_nonces_{0};

  std::stop_source stop_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::optional<std::stop_callback<std::function<void()>>> external_stop_;
  std::thread renewal_thread_;
};

}  // namespace qm::acme
