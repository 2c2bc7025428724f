/*
 * Obtains a certificate and its private key for a list of hosts by taking an AcmeClient through
 * one order, stopping at the first error. IssueCertificate passes the authorizations one by one to
 * Authorize, which publishes an answer on the shared ChallengeBoard and waits for the verdict,
 * while a BoardEntry guarantees its removal. The local `order` is replaced by newer answers from
 * the client, and its status decides which step comes next.
 */
#include "acme/issuer.h"

#include "acme/csr.h"
#include "acme/openssl_util.h"

namespace qm::acme {
namespace {

// Takes an answer off the board when the authorization step ends, however it ends.
class BoardEntry {
 public:
  // Only remembers what to remove; the caller must already have put the answer on the board.
  BoardEntry(ChallengeBoard& board, ChallengeType type, std::string host, std::string token)
      : board_(board), type_(type), host_(std::move(host)), token_(std::move(token)) {}
  // HTTP answers are keyed by token and ALPN certificates by host, so the removal has to match the
  // Put call used.
  ~BoardEntry() {
    if (type_ == ChallengeType::kHttp01) {
      board_.RemoveHttp(token_);
    } else {
      board_.RemoveAlpn(host_);
    }
  }
  // A copy would take the answer down when the first of the two objects died, possibly while
  // validation is still running.
  BoardEntry(const BoardEntry&) = delete;
  BoardEntry& operator=(const BoardEntry&) = delete;

 private:
  ChallengeBoard& board_;
  ChallengeType type_;
  std::string host_;
  std::string token_;
};

// Prefers the problem reported on the challenge type that was tried. Without one, it falls back to
// the authorization status, as in "http-01 validation of a.test: authorization is invalid".
std::string ChallengeFailure(const Authorization& a, std::string_view type_name) {
  std::string what = fmt::format("{} validation of {}", type_name, a.identifier);
  for (const Challenge& c : a.challenges) {
    if (c.type == type_name && c.error) return DescribeProblem(what, *c.error);
  }
  return fmt::format("{}: authorization is {}", what, a.status);
}

Status Authorize(AcmeClient& client, ChallengeBoard& board, const std::string& url,
                 ChallengeType type) {
  Result<Authorization> a = client.GetAuthorization(url);
  if (!a) return std::unexpected(a.error());
  if (a->status == "valid") return Ok();  // the CA reused an earlier validation
  if (a->status != "pending") {
    return Failf("the ACME authorization for {} is {}", a->identifier, a->status);
  }
  std::string_view type_name = ChallengeTypeName(type);
  const Challenge* chosen = nullptr;
  // `chosen` points into a->challenges, so `a` must not be reassigned below; the later poll result
  // goes into `done` instead. If a type is listed twice, the last one wins.
  for (const Challenge& c : a->challenges) {
    if (c.type == type_name) chosen = &c;
  }
  if (chosen == nullptr) {
    return Failf("the certificate authority offers no {} challenge for {}", type_name,
                 a->identifier);
  }
  // Accepts the base64url alphabet alone, before the token reaches the board. A token such as
  // "../x" is refused at its first dot, and a padded one at "=".
  if (chosen->token.empty() ||
      chosen->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_") != std::string::npos) {
    return Failf("the {} challenge for {} has an invalid token", type_name, a->identifier);
  }
  std::string key_auth = KeyAuthorization(chosen->token, client.thumbprint());
  if (type == ChallengeType::kHttp01) {
    board.PutHttp(a->identifier, chosen->token, key_auth);
  } else {
    Result<std::shared_ptr<const CertifiedKey>> cert =
        MakeTlsAlpnCertificate(a->identifier, key_auth);
    if (!cert) return std::unexpected(cert.error());
    board.PutAlpn(a->identifier, std::move(*cert));
  }
  // Created after the Put and before the CA is told, so the answer is in place when validation
  // starts and stays there until the wait below returns. A failed certificate above returns before
  // anything was published.
  BoardEntry entry(board, type, a->identifier, chosen->token);

  // A challenge already past "pending" is not answered again; its outcome is simply awaited.
  if (chosen->status == "pending") {
    if (Status s = client.RespondToChallenge(chosen->url); !s) return s;
  }
  Result<Authorization> done = client.WaitAuthorization(url);
  if (!done) return std::unexpected(done.error());
  if (done->status != "valid") return std::unexpected(Error(ChallengeFailure(*done, type_name)));
  return Ok();
}

// Uses the CA's own problem report when the order has one, otherwise text like: ACME order
// finalization: status is "invalid".
std::string OrderFailure(const Order& o, std::string_view step) {
  if (o.error) return DescribeProblem(fmt::format("ACME order {}", step), *o.error);
  return fmt::format("ACME order {}: status is \"{}\"", step, o.status);
}

}  // namespace

Result<IssuedCertificate> IssueCertificate(AcmeClient& client, ChallengeBoard& board,
                                           const std::vector<std::string>& hosts,
                                           ChallengeType type) {
  Result<Order> order = client.NewOrder(hosts);
  if (!order) return std::unexpected(order.error());
  // Copied because `order` is overwritten below, while the polling calls still need the URL.
  const std::string order_url = order->url;

  // An order that starts out "ready" goes straight to finalization.
  if (order->status == "pending") {
    // The loop refers to strings inside `order`, so `order` may be reassigned only after it ends.
    for (const std::string& authz : order->authorizations) {
      if (Status s = Authorize(client, board, authz, type); !s) return std::unexpected(s.error());
    }
    order = client.WaitOrder(order_url, "pending");
    if (!order) return std::unexpected(order.error());
  }
  if (order->status != "ready") {
    return std::unexpected(Error(OrderFailure(*order, "after validation")));
  }

  Result<PkeyPtr> key = GenerateP256Key();
  if (!key) return std::unexpected(key.error());
  Result<std::string> csr = MakeCsr(key->get(), hosts);
  if (!csr) return std::unexpected(csr.error());
  order = client.Finalize(*order, *csr);
  if (!order) return std::unexpected(order.error());
  if (order->status == "processing") {
    order = client.WaitOrder(order_url, "processing");
    if (!order) return std::unexpected(order.error());
  }
  // Covers both a Finalize that answered "valid" at once and one that needed polling.
  if (order->status != "valid" || order->certificate.empty()) {
    return std::unexpected(Error(OrderFailure(*order, "finalization")));
  }

  Result<std::string> chain = client.DownloadCertificate(order->certificate);
  if (!chain) return std::unexpected(chain.error());
  Result<std::string> key_pem = PrivateKeyToPem(key->get());
  if (!key_pem) return std::unexpected(key_pem.error());
  Result<std::shared_ptr<const CertifiedKey>> certified = ParseCertifiedKey(*chain, *key_pem);
  if (!certified) return Failf("the downloaded certificate: {}", certified.error().message);
  // Checks that no requested host is missing; additional names in the certificate are accepted.
  for (const std::string& host : hosts) {
    if (!(*certified)->Covers(host))
      return Failf("the downloaded certificate does not name {}", host);
  }
  return IssuedCertificate{std::move(*chain), std::move(*key_pem), std::move(*certified)};
}

}  // namespace qm::acme
