#pragma once
// The ACME protocol (RFC 8555) over an HttpClient: directory, nonces, JWS-signed requests,
// account, orders, authorizations, challenges, finalization and certificate download.
// This layer speaks the protocol only; IssueCertificate (issuer.h) drives an order through
// it, and CertManager decides when.
//
// Every request is a signed POST (POST-as-GET for reads) with a fresh nonce. A
// "badNonce" error is retried with the nonce that came with it (RFC 8555 section 6.5),
// up to `max_bad_nonce_retries` times. Other error documents become errors whose text names
// the step and explains the problem (problem.h).
//
// Thread safety: none; one AcmeClient serves one issuance at a time.
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/http_client.h"
#include "acme/openssl_util.h"
#include "acme/problem.h"
#include "core/error.h"

namespace qm::acme {

// Waits for the given time; returns false when the wait was cut short because the caller
// is shutting down (the operation in progress is then abandoned).
using Sleeper = std::function<bool(std::chrono::milliseconds)>;
using Clock = std::function<TimePoint()>;

struct Directory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::string terms_of_service;  // meta.termsOfService; may be empty
  bool external_account_required = false;
};

struct Account {
  std::string url;  // the "kid" of later requests
  std::string status;
  std::vector<std::string> contact;
};

struct Challenge {
  std::string type;  // "http-01", "tls-alpn-01", "dns-01", ...
  std::string url;
  std::string token;
  std::string status;
  std::optional<Problem> error;
};

struct Authorization {
  std::string url;
  std::string status;      // pending, valid, invalid, deactivated, expired, revoked
  std::string identifier;  // the DNS name
  std::vector<Challenge> challenges;
  std::optional<std::chrono::seconds> retry_after;
};

struct Order {
  std::string url;
  std::string status;  // pending, ready, processing, valid, invalid
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
  std::optional<std::chrono::seconds> retry_after;
};

class AcmeClient {
 public:
  struct Config {
    std::string directory_url;
    int max_bad_nonce_retries = 5;
    // Polling: the server's Retry-After when given (capped at max_poll_interval), else
    // 1 s doubling every second poll up to 8 s; a poll loop gives up once its waits add up
    // to poll_budget (the last wait is shortened to end exactly there).
    std::chrono::seconds max_poll_interval{30};
    std::chrono::seconds poll_budget{300};
    Sleeper sleep;  // required
    Clock clock;    // for HTTP-date Retry-After; default system_clock::now
  };

  // `account_key` must outlive the client (the caller owns it).
  AcmeClient(HttpClient& http, EVP_PKEY* account_key, Config config);

  // GET the directory. Must succeed before any other call.
  Status FetchDirectory();
  const Directory& directory() const { return directory_; }

  // newAccount with the JWK: creates the account, or finds the existing one for this key
  // (200). Fails when the CA has terms and `agree_to_terms` is false, or when it requires
  // external account binding. Afterwards requests are signed with the account URL. An
  // existing account whose contact differs from `email` is updated.
  Result<Account> RegisterAccount(std::string_view email, bool agree_to_terms);
  const std::string& account_url() const { return kid_; }

  // The account key's RFC 7638 thumbprint (part of every key authorization).
  const std::string& thumbprint() const { return thumbprint_; }

  Result<Order> NewOrder(const std::vector<std::string>& dns_names);
  Result<Order> GetOrder(const std::string& url);
  Result<Authorization> GetAuthorization(const std::string& url);
  // Tells the server the challenge answer is in place (POST {}).
  Status RespondToChallenge(const std::string& url);
  // Polls while the authorization is "pending"; returns its final form.
  Result<Authorization> WaitAuthorization(const std::string& url);
  // Polls while the order's status is `while_status` ("pending" or "processing").
  Result<Order> WaitOrder(const std::string& url, std::string_view while_status);
  // POSTs the CSR (DER) to the order's finalize URL.
  Result<Order> Finalize(const Order& order, std::string_view csr_der);
  // The PEM chain at a certificate URL.
  Result<std::string> DownloadCertificate(const std::string& url);

  // Counters for logs and tests.
  int orders_placed() const { return orders_placed_; }
  int bad_nonce_retries() const { return bad_nonce_retries_; }

 private:
  struct Reply {
    int status = 0;
    std::string location;
    std::string body;
    nlohmann::json json;  // discarded when the body is not JSON
    std::optional<std::chrono::seconds> retry_after;
  };

  // A signed POST. `payload` nullopt means POST-as-GET (empty payload). `what` names the
  // step in error texts.
  Result<Reply> Post(std::string_view what, const std::string& url,
                     const std::optional<nlohmann::json>& payload, bool use_jwk = false,
                     std::string_view accept = {});
  Result<std::string> TakeNonce();
  void KeepNonce(const HttpResponse& response);
  std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& response) const;
  // Sleeps before poll number `attempt` (0-based); false when the budget is spent or the
  // sleeper was interrupted, with the reason in `why`.
  bool PollWait(int attempt, std::optional<std::chrono::seconds> retry_after,
                std::chrono::milliseconds& spent, std::string& why);

  HttpClient& http_;
  EVP_PKEY* key_;
  Config config_;
  Directory directory_;
  std::string kid_;
  std::string thumbprint_;
  std::string nonce_;
  int orders_placed_ = 0;
  int bad_nonce_retries_ = 0;
};

}  // namespace qm::acme
