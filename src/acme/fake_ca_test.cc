/*
 * Answers ACME requests in memory: Handle takes the lock, and HandleLocked checks the signed
 * envelope and then picks a resource by URL path. Accounts, orders and authorizations live in maps
 * keyed by ids from one counter. Nothing runs in the background; state moves when the client sends
 * a request, so a GET of an authorization runs its validation and a GET of an order moves it on. A
 * client creates an account, opens an order, answers a challenge, polls the authorization,
 * finalizes and then fetches the certificate. The test at the end checks that bad requests are
 * refused.
 */
#include "acme/fake_ca_test.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "acme/base64url.h"
#include "acme/challenge.h"
#include "acme/jws.h"

namespace qm::acme::testing {
namespace {

constexpr std::string_view kBase = "https://ca.test";

// 24 bytes divide evenly into groups of three, so the text is 32 characters and needs no base64
// padding.
std::string RandomToken() {
  unsigned char b[24];
  RAND_bytes(b, sizeof b);
  return Base64UrlEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

// The public key a JWK describes (P-256 only, like the client).
PkeyPtr KeyFromJwk(const nlohmann::json& jwk) {
  if (!jwk.is_object() || jwk.value("kty", "") != "EC" || jwk.value("crv", "") != "P-256") {
    return nullptr;
  }
  Result<std::string> x = Base64UrlDecode(jwk.value("x", ""));
  Result<std::string> y = Base64UrlDecode(jwk.value("y", ""));
  // A P-256 coordinate is exactly 32 bytes. The point below is the uncompressed form, a 0x04 byte
  // followed by x and y, 65 bytes in all.
  if (!x || !y || x->size() != 32 || y->size() != 32) return nullptr;
  std::string point = "\x04" + *x + *y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // On failure the result is a null PkeyPtr, which the new-acct branch reports in the same way as
  // a bad signature.
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PkeyPtr(key);
}

// JWS carries an ES256 signature as r and s side by side, 32 bytes each, while OpenSSL verifies
// the DER form. The size check and the conversion therefore come before the digest is checked.
bool VerifyEs256(EVP_PKEY* key, const std::string& input, const std::string& raw_sig) {
  if (raw_sig.size() != 64) return false;
  Result<std::string> der = EcdsaRawToDer(raw_sig);
  if (!der) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The id after `prefix` in `path` ("/order/7" → 7), or 0.
int IdAfter(std::string_view path, std::string_view prefix) {
  // Parsing stops at the first character that is not a digit, so "/chall/12/http-01" with prefix
  // "/chall/" gives 12. Ids start at 1, which leaves 0 free to mean no match.
  if (!path.starts_with(prefix)) return 0;
  path.remove_prefix(prefix.size());
  int id = 0;
  for (char c : path) {
    if (c < '0' || c > '9') break;
    id = id * 10 + (c - '0');
  }
  return id;
}

// Checks a tls-alpn-01 answer in three steps: the certificate must cover the host, the extension
// must be present and critical, and its value must hold the SHA-256 of the key authorization.
bool AlpnCertificateIsRight(X509* cert, const std::string& host, const std::string& key_auth) {
  if (X509_check_host(cert, host.data(), host.size(), 0, nullptr) != 1) return false;
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  if (idx < 0) return false;
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  if (X509_EXTENSION_get_critical(ext) != 1) return false;
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  Sha256Digest d = Sha256(key_auth);
  // The extension value is itself a DER OCTET STRING: tag 0x04, length 0x20 (32), then the digest,
  // 34 bytes in total.
  std::string expected =
      std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(d.data()), d.size());
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data))) == expected;
}

// Holds a plain pointer, so the FakeCa must outlive each client it hands out.
class FakeCaClient : public HttpClient {
 public:
  explicit FakeCaClient(FakeCa* ca) : ca_(ca) {}
  Result<HttpResponse> Do(const HttpRequest& request) override { return ca_->Handle(request); }

 private:
  FakeCa* ca_;
};

}  // namespace

FakeCa::FakeCa() : issuer_(MakeTestCa("Fake ACME Issuer")) {}

std::unique_ptr<HttpClient> FakeCa::Client() { return std::make_unique<FakeCaClient>(this); }

int FakeCa::orders() const {
  std::lock_guard l(mu_);
  return static_cast<int>(orders_.size());
}
int FakeCa::bad_nonces_sent() const {
  std::lock_guard l(mu_);
  return bad_nonces_sent_;
}
int FakeCa::accounts_created() const {
  std::lock_guard l(mu_);
  return static_cast<int>(accounts_.size());
}
std::vector<std::string> FakeCa::account_contacts() const {
  std::lock_guard l(mu_);
  // Before any account exists last_account_ is 0, which is never a key, and the result is an empty
  // list.
  auto it = accounts_.find(last_account_);
  return it == accounts_.end() ? std::vector<std::string>() : it->second.contact;
}

// The counter keeps nonces distinct, and each one stays in nonces_ until a POST spends it. Like
// the other private helpers it takes no lock and relies on the caller holding mu_.
std::string FakeCa::NewNonce() {
  std::string n = "nonce-" + std::to_string(next_nonce_++) + "-" + RandomToken();
  nonces_.insert(n);
  return n;
}

HttpResponse FakeCa::Json(int status, const nlohmann::json& body) {
  HttpResponse r;
  r.status = status;
  // Each JSON answer, errors included, carries a fresh nonce, so a client can sign its next
  // request without asking /nonce first. Problem overwrites the first header by index, so
  // Content-Type must stay first.
  r.headers = {{"Content-Type", "application/json"}, {"Replay-Nonce", NewNonce()}};
  r.body = body.dump();
  return r;
}

HttpResponse FakeCa::Problem(int status, const std::string& type, const std::string& detail) {
  HttpResponse r = Json(
      status,
      {{"type", "urn:ietf:params:acme:error:" + type}, {"detail", detail}, {"status", status}});
  r.headers[0].second = "application/problem+json";
  return r;
}

HttpResponse FakeCa::Handle(const HttpRequest& request) {
  // mu_ is not recursive and stays held while the probes and clock run. Those callbacks must not
  // call Handle or the locking observers of the same FakeCa.
  std::lock_guard l(mu_);
  return HandleLocked(request);
}

// The challenges are not stored; they are derived from the authorization on each call. All of them
// share its token, and each URL combines the authorization id with the type, as in
// "/chall/12/http-01".
nlohmann::json FakeCa::AuthzJson(int id) {
  const Authz& a = authzs_[id];
  nlohmann::json challenges = nlohmann::json::array();
  for (const std::string& type : offered_types) {
    nlohmann::json c = {
        {"type", type},
        {"url", fmt::format("{}/chall/{}/{}", kBase, id, type)},
        {"token", a.token},
        {"status", a.status == "pending" ? (a.responded ? "processing" : "pending")
                                         : (type == a.responded_type ? a.status : "pending")}};
    if (a.error_type && type == a.responded_type) {
      c["error"] = {{"type", "urn:ietf:params:acme:error:" + *a.error_type},
                    {"detail", a.error_detail}};
    }
    challenges.push_back(c);
  }
  return {{"status", a.status},
          {"identifier", {{"type", "dns"}, {"value", a.host}}},
          {"challenges", challenges}};
}

nlohmann::json FakeCa::OrderJson(int id) {
  const OrderState& o = orders_[id];
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& h : o.hosts) ids.push_back({{"type", "dns"}, {"value", h}});
  nlohmann::json authzs = nlohmann::json::array();
  for (int a : o.authzs) authzs.push_back(fmt::format("{}/authz/{}", kBase, a));
  nlohmann::json j = {{"status", o.status},
                      {"identifiers", ids},
                      {"authorizations", authzs},
                      {"finalize", fmt::format("{}/finalize/{}", kBase, id)}};
  // The certificate URL appears only in a valid order, although the PEM is already stored while
  // the order is processing.
  if (o.status == "valid") j["certificate"] = fmt::format("{}/cert/{}", kBase, id);
  if (o.status == "invalid") {
    j["error"] = {{"type", "urn:ietf:params:acme:error:unauthorized"},
                  {"detail", "an authorization failed"}};
  }
  return j;
}

// Works out the expected key authorization, the token, a dot and the thumbprint of the account's
// key, and compares it with what the probe brings back. A probe that is not set counts as a failed
// answer. The outcome is final, since the authorization leaves "pending" here and is validated
// only in that state.
void FakeCa::Validate(Authz& a, const std::string& type) {
  Result<std::string> tp = JwkThumbprint(accounts_[a.account].key.get());
  std::string key_auth = a.token + "." + (tp ? *tp : "");
  bool ok = false;
  if (type == "http-01") {
    std::optional<std::string> got =
        http_probe ? http_probe(a.host, "/.well-known/acme-challenge/" + a.token) : std::nullopt;
    ok = got && *got == key_auth;
    if (!ok) {
      a.error_type = "unauthorized";
      a.error_detail = got ? "wrong key authorization" : "404 from the challenge URL";
    }
  } else {
    X509Ptr cert = alpn_probe ? alpn_probe(a.host) : nullptr;
    ok = cert && AlpnCertificateIsRight(cert.get(), a.host, key_auth);
    if (!ok) {
      a.error_type = "incorrectResponse";
      a.error_detail = "no matching acme-tls/1 certificate";
    }
  }
  a.status = ok ? "valid" : "invalid";
}

// Moves an order at most one step per call. One invalid authorization makes a pending order
// invalid even if others are still open, and it becomes ready when all are valid. With polls_left
// at 2, a processing order stays so for two calls and turns valid on the third. Other states do
// not change.
void FakeCa::AdvanceOrder(OrderState& o) {
  if (o.status == "pending") {
    bool all_valid = true;
    for (int id : o.authzs) {
      if (authzs_[id].status == "invalid") {
        o.status = "invalid";
        return;
      }
      all_valid = all_valid && authzs_[id].status == "valid";
    }
    if (all_valid) o.status = "ready";
  } else if (o.status == "processing") {
    if (o.polls_left > 0) {
      --o.polls_left;
    } else {
      o.status = "valid";
    }
  }
}

// Returns the leaf followed by the issuer certificate as PEM, or an empty string with the reason
// in *error.
std::string FakeCa::Issue(const std::string& csr_der, const std::vector<std::string>& hosts,
                          std::string* error) {
  // d2i_X509_REQ advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(csr_der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr_der.size()));
  if (req == nullptr) {
    *error = "CSR does not parse";
    return {};
  }
  // pub belongs to req, so req must stay alive until the leaf has been issued.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  std::set<std::string> names;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // A CSR without extensions gives a null stack, whose count is -1. The loop is then skipped,
  // names stays empty and the comparison with the order fails.
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(gens); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, j);
      if (gn->type == GEN_DNS) {
        names.insert(
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))));
      }
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  std::string out;
  // The signature shows that the requester holds the private key for pub. The names are compared
  // as sets, so order and repeats do not matter: a CSR for b, a fits an order for a, b, but one
  // extra or absent name is refused.
  if (X509_REQ_verify(req, pub) != 1) {
    *error = "CSR signature does not verify";
  } else if (names != std::set<std::string>(hosts.begin(), hosts.end())) {
    *error = "CSR names differ from the order";
  } else {
    TimePoint now = clock();
    X509Ptr leaf =
        IssueLeaf(issuer_, pub, hosts, {}, now - std::chrono::minutes(1), now + cert_lifetime);
    out = Pem(leaf.get()) + issuer_.cert_pem;
  }
  X509_REQ_free(req);
  return out;
}

// The directory and nonce resources need no signature and are served first. A request for anything
// else must pass the envelope checks, and the first check that fails decides the answer.
HttpResponse FakeCa::HandleLocked(const HttpRequest& request) {
  if (!request.url.starts_with(kBase)) return Problem(404, "malformed", "unknown host");
  std::string path = request.url.substr(kBase.size());

  if (path == "/dir") {
    if (request.method != "GET") return Problem(405, "malformed", "GET the directory");
    // The 503 has a plain body and no nonce, so a client meets an error that is not an ACME
    // problem document.
    if (directory_down) {
      HttpResponse r;
      r.status = 503;
      r.body = "maintenance";
      return r;
    }
    nlohmann::json dir = {{"newNonce", std::string(kBase) + "/nonce"},
                          {"newAccount", std::string(kBase) + "/new-acct"},
                          {"newOrder", std::string(kBase) + "/new-order"}};
    if (publish_terms) dir["meta"] = {{"termsOfService", "https://ca.test/terms"}};
    HttpResponse r;
    r.status = 200;
    r.body = dir.dump();
    return r;
  }
  if (path == "/nonce") {
    HttpResponse r;
    r.status = request.method == "HEAD" ? 200 : 204;
    r.headers = {{"Replay-Nonce", NewNonce()}, {"Cache-Control", "no-store"}};
    return r;
  }
  if (request.method != "POST") return Problem(405, "malformed", "POST only");

  // --- JWS checks, in the order a CA applies them ---
  bool jose = false;
  for (const auto& [k, v] : request.headers) {
    // Both comparisons are exact, so a lower-case header name or an added charset parameter also
    // leads to 415.
    if (k == "Content-Type" && v == "application/jose+json") jose = true;
  }
  if (!jose) return Problem(415, "malformed", "Content-Type must be application/jose+json");
  // With exceptions turned off, a body that is not JSON parses to a discarded value, fails
  // is_object() and gets a 400.
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("protected") || !body.contains("payload") ||
      !body.contains("signature")) {
    return Problem(400, "malformed", "not a flattened JWS");
  }
  std::string protected64 = body["protected"].get<std::string>();
  std::string payload64 = body["payload"].get<std::string>();
  Result<std::string> header_text = Base64UrlDecode(protected64);
  Result<std::string> payload_text = Base64UrlDecode(payload64);
  Result<std::string> sig = Base64UrlDecode(body["signature"].get<std::string>());
  if (!header_text || !payload_text || !sig) return Problem(400, "malformed", "bad base64url");
  nlohmann::json header = nlohmann::json::parse(*header_text, nullptr, false);
  if (!header.is_object() || header.value("alg", "") != "ES256") {
    return Problem(400, "badSignatureAlgorithm", "ES256 expected");
  }
  std::string nonce = header.value("nonce", "");
  // erase tests and spends the nonce in one step. It is gone even if a later check fails, so a
  // retry needs a new one, while requests refused above this line leave theirs unspent.
  if (nonces_.erase(nonce) == 0) {
    ++bad_nonces_sent_;
    return Problem(400, "badNonce", "unknown or reused nonce");
  }
  // Only nonces that were otherwise good reach this point, and they are already spent. With the
  // knob at 2, the next two such requests get badNonce and the third goes on.
  if (reject_next_nonces > 0) {
    --reject_next_nonces;
    ++bad_nonces_sent_;
    return Problem(400, "badNonce", "nonce rejected (test)");
  }
  // The url sits inside the signed header, which ties the signature to this one resource.
  if (header.value("url", "") != request.url) return Problem(401, "unauthorized", "url mismatch");
  bool has_jwk = header.contains("jwk");
  bool has_kid = header.contains("kid");
  // Equal flags mean that both or neither are present.
  if (has_jwk == has_kid) return Problem(400, "malformed", "exactly one of jwk and kid");
  // The signature covers the encoded text as it was sent, so the received strings are joined
  // rather than re-encoded JSON.
  std::string signing_input = protected64 + "." + payload64;
  // An empty payload becomes null and an unparsable one a discarded value; is_object() is false
  // for both.
  nlohmann::json payload = payload_text->empty()
                               ? nlohmann::json()
                               : nlohmann::json::parse(*payload_text, nullptr, false);

  if (path == "/new-acct") {
    if (!has_jwk) return Problem(400, "malformed", "newAccount needs jwk");
    PkeyPtr key = KeyFromJwk(header["jwk"]);
    // The request carries its own key, so this proves possession of that key, not membership of an
    // account.
    if (!key || !VerifyEs256(key.get(), signing_input, *sig)) {
      return Problem(400, "malformed", "JWS signature does not verify");
    }
    if (publish_terms && !(payload.is_object() && payload.value("termsOfServiceAgreed", false))) {
      return Problem(403, "malformed", "must agree to terms of service");
    }
    // A known key gets its existing account back with 200 instead of 201, and the contacts in the
    // payload are ignored.
    for (auto& [id, acct] : accounts_) {
      if (EVP_PKEY_eq(acct.key.get(), key.get()) == 1) {
        last_account_ = id;
        HttpResponse r = Json(200, {{"status", "valid"}, {"contact", acct.contact}});
        r.headers.emplace_back("Location", fmt::format("{}/acct/{}", kBase, id));
        return r;
      }
    }
    int id = next_id_++;
    Account& acct = accounts_[id];
    acct.key = std::move(key);
    if (payload.is_object() && payload.contains("contact")) {
      acct.contact = payload["contact"].get<std::vector<std::string>>();
    }
    last_account_ = id;
    HttpResponse r = Json(201, {{"status", "valid"}, {"contact", acct.contact}});
    r.headers.emplace_back("Location", fmt::format("{}/acct/{}", kBase, id));
    return r;
  }

  if (!has_kid) return Problem(400, "malformed", "kid expected");
  int account = IdAfter(header.value("kid", ""), std::string(kBase) + "/acct/");
  if (!accounts_.contains(account)) return Problem(400, "accountDoesNotExist", "no such account");
  if (!VerifyEs256(accounts_[account].key.get(), signing_input, *sig)) {
    return Problem(400, "malformed", "JWS signature does not verify");
  }
  auto post_as_get = [&] { return payload_text->empty(); };

  if (int id = IdAfter(path, "/acct/"); id != 0) {
    if (id != account) return Problem(403, "unauthorized", "not your account");
    if (payload.is_object() && payload.contains("contact")) {
      accounts_[id].contact = payload["contact"].get<std::vector<std::string>>();
    }
    last_account_ = id;
    return Json(200, {{"status", "valid"}, {"contact", accounts_[id].contact}});
  }
  if (path == "/new-order") {
    // Refused before an id is taken, so orders() does not count the attempt.
    if (new_order_problem) return Problem(429, *new_order_problem, "too many certificates");
    int id = next_id_++;
    OrderState& o = orders_[id];
    o.account = account;
    // Each identifier gets its own authorization and token. With a first account of 1, an order
    // for two hosts becomes 2 and its authorizations 3 and 4.
    for (const nlohmann::json& ident : payload["identifiers"]) {
      int aid = next_id_++;
      Authz& a = authzs_[aid];
      a.host = ident["value"].get<std::string>();
      a.token = RandomToken();
      a.account = account;
      o.hosts.push_back(a.host);
      o.authzs.push_back(aid);
    }
    HttpResponse r = Json(201, OrderJson(id));
    r.headers.emplace_back("Location", fmt::format("{}/order/{}", kBase, id));
    return r;
  }
  if (int id = IdAfter(path, "/order/"); id != 0 && orders_.contains(id)) {
    if (!post_as_get()) return Problem(400, "malformed", "POST-as-GET expected");
    OrderState& o = orders_[id];
    // The order advances before it is rendered, so the reply shows the new state. Only
    // authorization results are read here, so polling the order alone never triggers a validation.
    AdvanceOrder(o);
    HttpResponse r = Json(200, OrderJson(id));
    if (retry_after && (o.status == "pending" || o.status == "processing")) {
      r.headers.emplace_back("Retry-After", *retry_after);
    }
    return r;
  }
  if (int id = IdAfter(path, "/authz/"); id != 0 && authzs_.contains(id)) {
    if (!post_as_get()) return Problem(400, "malformed", "POST-as-GET expected");
    Authz& a = authzs_[id];
    // Validation happens on a GET after the challenge was answered. With authz_pending_polls at 2,
    // two GETs report "pending" and the third runs the probe and reports the result; with 0 the
    // first GET does.
    if (a.responded && a.status == "pending") {
      if (a.polls_left > 0) {
        --a.polls_left;
      } else {
        Validate(a, a.responded_type);
      }
    }
    HttpResponse r = Json(200, AuthzJson(id));
    if (retry_after && a.status == "pending") {
      r.headers.emplace_back("Retry-After", *retry_after);
    }
    return r;
  }
  if (int id = IdAfter(path, "/chall/"); id != 0 && authzs_.contains(id)) {
    std::string type = path.substr(path.rfind('/') + 1);
    // Answering a challenge takes an empty JSON object. An empty payload, which means POST-as-GET,
    // is refused here.
    if (!payload.is_object() || !payload.empty()) return Problem(400, "malformed", "{} expected");
    if (!offered_types.contains(type)) return Problem(400, "malformed", "no such challenge");
    Authz& a = authzs_[id];
    // The first answer fixes the type. Later posts, even for another type, change nothing and
    // neither restart the countdown nor repeat the validation.
    if (!a.responded) {
      a.responded = true;
      a.responded_type = type;
      a.polls_left = authz_pending_polls;
    }
    return Json(200, {{"type", type}, {"status", "processing"}, {"token", a.token}});
  }
  if (int id = IdAfter(path, "/finalize/"); id != 0 && orders_.contains(id)) {
    OrderState& o = orders_[id];
    // Advancing first lets a client finalize straight after its authorizations turn valid, without
    // polling the order in between.
    AdvanceOrder(o);
    if (o.status != "ready") return Problem(403, "orderNotReady", "order is " + o.status);
    Result<std::string> csr = Base64UrlDecode(payload.value("csr", ""));
    std::string error;
    // On failure the order stays "ready", so the client may finalize again with another CSR. Issue
    // gives a reason for each failure, so an empty error means the base64url did not decode.
    o.cert_pem = csr ? Issue(*csr, o.hosts, &error) : std::string();
    if (o.cert_pem.empty()) return Problem(400, "badCSR", error.empty() ? "bad base64" : error);
    o.status = "processing";
    o.polls_left = processing_polls;
    if (o.polls_left == 0) o.status = "valid";
    HttpResponse r = Json(200, OrderJson(id));
    if (retry_after && o.status == "processing") {
      r.headers.emplace_back("Retry-After", *retry_after);
    }
    return r;
  }
  if (int id = IdAfter(path, "/cert/"); id != 0 && orders_.contains(id)) {
    if (!post_as_get()) return Problem(400, "malformed", "POST-as-GET expected");
    HttpResponse r;
    r.status = 200;
    // The chain is sent as PEM rather than through Json, so the nonce header is added by hand.
    r.headers = {{"Content-Type", "application/pem-certificate-chain"},
                 {"Replay-Nonce", NewNonce()}};
    r.body = orders_[id].cert_pem;
    return r;
  }
  return Problem(404, "malformed", "no such resource");
}

// The fake must be as strict as a real CA, or the client tests prove little.
TEST(FakeCaTest, RejectsReplayedAndUnsignedRequests) {
  FakeCa ca;
  std::unique_ptr<HttpClient> http = ca.Client();
  PkeyPtr key = std::move(*GenerateP256Key());
  auto nonce = [&] {
    return http->Do({"HEAD", "https://ca.test/nonce", {}, {}})->Header("Replay-Nonce").value();
  };
  std::string url = "https://ca.test/new-acct";
  std::string body = *SignJws(key.get(), {}, nonce(), url, R"({"termsOfServiceAgreed":true})");
  HttpRequest req{"POST", url, {{"Content-Type", "application/jose+json"}}, body};
  // The second send repeats the same bytes. The signature is still good, and the spent nonce is
  // what gets it refused.
  EXPECT_EQ(http->Do(req)->status, 201);
  HttpResponse replay = *http->Do(req);
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("badNonce"), std::string::npos);

  // Signed by another key than the JWK names.
  PkeyPtr other = std::move(*GenerateP256Key());
  // Each request takes its own nonce, so the mixed one still carries an unspent nonce and reaches
  // the signature check. Its payload does not agree to the terms, which would give 403, so the 400
  // shows that the signature is checked first.
  nlohmann::json forged = nlohmann::json::parse(*SignJws(other.get(), {}, nonce(), url, "{}"));
  nlohmann::json genuine = nlohmann::json::parse(*SignJws(key.get(), {}, nonce(), url, "{}"));
  genuine["signature"] = forged["signature"];
  req.body = genuine.dump();
  EXPECT_EQ(http->Do(req)->status, 400);

  // kid of an account that does not exist.
  req.url = "https://ca.test/new-order";
  // The account lookup comes before signature verification and payload handling, so the empty
  // order body plays no part in the answer.
  req.body = *SignJws(key.get(), {"https://ca.test/acct/999"}, nonce(), req.url, "{}");
  HttpResponse unknown = *http->Do(req);
  EXPECT_NE(unknown.body.find("accountDoesNotExist"), std::string::npos);
}

}  // namespace qm::acme::testing
