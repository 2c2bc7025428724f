#pragma once
// An in-process ACME certificate authority behind the HttpClient interface, strict where a
// real CA is strict (signatures, single-use nonces, jwk only on newAccount, kid matching the
// account, POST-as-GET), with knobs for the situations a client must survive: rejected
// nonces, slow validation and issuance, Retry-After, failing challenges, error documents.
// Challenge answers are checked by calling back into the client side (the probes), the
// way a real CA connects to the server.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acme/certified_key.h"
#include "acme/http_client.h"
#include "acme/test_pki_test.h"

namespace qm::acme::testing {

class FakeCa {
 public:
  static constexpr const char* kDirectoryUrl = "https://ca.test/dir";

  FakeCa();

  // An HttpClient that talks to this CA (many may exist; all share the CA's state).
  std::unique_ptr<HttpClient> Client();

  // --- knobs (set before use) ---
  bool publish_terms = true;
  bool directory_down = false;             // the directory answers 503
  int reject_next_nonces = 0;              // this many valid nonces get badNonce
  int authz_pending_polls = 0;             // GETs of a responded authz still "pending"
  int processing_polls = 0;                // GETs of a finalized order still "processing"
  std::optional<std::string> retry_after;  // Retry-After value on pending/processing
  std::set<std::string> offered_types{"http-01", "tls-alpn-01"};
  std::optional<std::string> new_order_problem;  // short ACME error type for newOrder
  std::chrono::hours cert_lifetime{90 * 24};
  std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
  // How validation reaches the "server": the port-80 answer and the acme-tls/1 certificate.
  std::function<std::optional<std::string>(const std::string& host, const std::string& path)>
      http_probe;
  // The certificate a TLS client offering only "acme-tls/1" with SNI `host` is served.
  std::function<X509Ptr(const std::string& host)> alpn_probe;

  // --- observations ---
  int orders() const;
  int bad_nonces_sent() const;
  int accounts_created() const;
  std::vector<std::string> account_contacts() const;  // of the last account touched
  // The CA that signs issued certificates (sent as the chain's second certificate).
  const TestCa& issuer() const { return issuer_; }

  HttpResponse Handle(const HttpRequest& request);

 private:
  struct Account {
    PkeyPtr key;
    std::vector<std::string> contact;
  };
  struct Authz {
    std::string host;
    std::string status = "pending";
    std::string token;
    int account = 0;
    bool responded = false;
    std::string responded_type;
    int polls_left = 0;
    std::optional<std::string> error_type;
    std::string error_detail;
  };
  struct OrderState {
    int account = 0;
    std::vector<std::string> hosts;
    std::vector<int> authzs;
    std::string status = "pending";
    int polls_left = 0;
    std::string cert_pem;
  };

  HttpResponse HandleLocked(const HttpRequest& request);
  HttpResponse Problem(int status, const std::string& type, const std::string& detail);
  HttpResponse Json(int status, const nlohmann::json& body);
  std::string NewNonce();
  nlohmann::json OrderJson(int id);
  nlohmann::json AuthzJson(int id);
  void Validate(Authz& a, const std::string& type);
  void AdvanceOrder(OrderState& o);
  std::string Issue(const std::string& csr_der, const std::vector<std::string>& hosts,
                    std::string* error);

  mutable std::mutex mu_;
  TestCa issuer_;
  int next_nonce_ = 1;
  std::set<std::string> nonces_;
  int bad_nonces_sent_ = 0;
  std::map<int, Account> accounts_;
  int last_account_ = 0;
  std::map<int, OrderState> orders_;
  std::map<int, Authz> authzs_;
  int next_id_ = 1;
};

}  // namespace qm::acme::testing
