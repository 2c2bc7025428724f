/*
 * Keeps a served certificate for each configured host and replaces it before it runs out. Obtain
 * and the renewal pass both take issue_mu_, set up storage and the account key on first use, and
 * go through IssueLocked, which either installs and stores a new certificate or records a
 * back-off. Handshakes do not take issue_mu_: they read the challenge board and the map under
 * certs_mu_, so a slow order does not hold them up. The renewal thread and the ACME client both
 * sleep in Wait, so one stop request ends either kind of waiting.
 */
#include "acme/cert_manager.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "acme/acme_client.h"
#include "acme/http_client.h"
#include "acme/issuer.h"
#include "acme/renewal.h"
#include "acme/tls_hello.h"
#include "core/log.h"

namespace qm::acme {
namespace {

// gmtime_r fills a local tm, so threads that log at the same time share no static buffer.
std::string FormatTime(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", tm);
}

// Works on the single connection, not on its SSL_CTX, so other handshakes keep their own choice.
// Without the override flag OpenSSL refuses when a certificate is already set on the connection.
bool Use(SSL* ssl, const CertifiedKey& ck) {
  return SSL_use_cert_and_key(ssl, ck.leaf.get(), ck.key.get(), ck.intermediates.get(),
                              /*override=*/1) == 1;
}

}  // namespace

CertManager::CertManager(Options options) : options_(std::move(options)) {
  // The rest of the class calls options_.clock without checking it, so it has to be set here.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  // Lower case only: anything else unusual (a port, a trailing dot) is for SetUpLocked to
  // reject rather than to repair silently.
  for (std::string& host : options_.hosts) {
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
}

CertManager::~CertManager() {
  // The stop has to come before the join, since the renewal loop leaves only on a stop request.
  // Resetting the callback unregisters it, and waits if it is just running on another thread, so
  // it cannot touch stop_ once the members are destroyed.
  stop_.request_stop();
  if (renewal_thread_.joinable()) renewal_thread_.join();
  external_stop_.reset();
}

bool CertManager::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(wait_mu_);
  std::stop_token token = stop_.get_token();
  // The predicate is constantly false, so a spurious wake-up goes back to waiting. Only the
  // timeout or a stop request ends the wait, and nobody has to notify wait_cv_.
  wait_cv_.wait_for(lock, token, d, [] { return false; });
  return !token.stop_requested();
}

// The caller holds issue_mu_. The work is done once; after a failure set_up_ stays false, and the
// next Obtain or RenewDue tries again from the start.
Status CertManager::SetUpLocked() {
  if (set_up_) return Ok();
  if (options_.hosts.empty()) return Fail("ACME: no host names configured");
  for (const std::string& host : options_.hosts) {
    if (Status s = ValidateHost(host); !s) return Failf("ACME: {}", s.error().message);
  }
  if (options_.challenges.empty()) return Fail("ACME: no challenge type allowed");
  if (!options_.directory_url.starts_with("https://")) {
    return Failf("ACME: the directory URL must be https: {}", options_.directory_url);
  }
  Result<Storage> storage = Storage::Open(options_.storage_dir, options_.directory_url);
  if (!storage) return std::unexpected(storage.error());
  Result<PkeyPtr> key = storage->LoadOrCreateAccountKey();
  if (!key) return std::unexpected(key.error());
  // Members are filled only from here on, after the steps that return an error, so a failed set-up
  // leaves none of them half done. The loaded records carry a back-off over a restart.
  for (const std::string& host : options_.hosts) renewal_[host] = storage->LoadRenewal(host);
  storage_.emplace(std::move(*storage));
  account_key_ = std::move(*key);
  set_up_ = true;
  return Ok();
}

// Only the pointer is swapped under the exclusive lock. A handshake that has already fetched the
// old certificate keeps it alive through its own shared_ptr.
void CertManager::Install(const std::string& host, std::shared_ptr<const CertifiedKey> cert) {
  std::unique_lock lock(certs_mu_);
  current_[host] = std::move(cert);
}

// Needs issue_mu_ and a finished set-up. Having nothing stored is a success that holds null, which
// lets Obtain tell it from an unreadable, unparsable or wrongly named certificate.
Result<std::shared_ptr<const CertifiedKey>> CertManager::LoadStoredLocked(const std::string& host) {
  Result<std::optional<StoredCertificate>> stored = storage_->LoadCertificate(host);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::shared_ptr<const CertifiedKey>();
  Result<std::shared_ptr<const CertifiedKey>> ck =
      ParseCertifiedKey((*stored)->chain_pem, (*stored)->key_pem);
  if (!ck) return std::unexpected(ck.error());
  if (!(*ck)->Covers(host)) return Failf("the stored certificate does not name {}", host);
  return ck;
}

// Goes through the hosts in order and returns at the first one that cannot get a certificate.
// Hosts before it stay installed; hosts after it are not looked at in this call.
Status CertManager::Obtain() {
  std::lock_guard lock(issue_mu_);
  if (Status s = SetUpLocked(); !s) return s;
  TimePoint now = options_.clock();
  for (const std::string& host : options_.hosts) {
    if (std::shared_ptr<const CertifiedKey> cur = Current(host); cur && cur->ValidAt(now)) continue;
    Result<std::shared_ptr<const CertifiedKey>> stored = LoadStoredLocked(host);
    // A storage error is not final: control falls through to IssueLocked, just as it does for a
    // certificate outside its validity period.
    if (!stored) {
      QM_LOG("acme: ignoring the stored certificate for {}: {}", host, stored.error().message);
    } else if (*stored && (*stored)->ValidAt(now)) {
      QM_LOG("acme: using the stored certificate for {}, valid until {}", host,
             FormatTime((*stored)->not_after));
      if (now >= RenewalTime(**stored)) {
        QM_LOG("acme: the certificate for {} is due for renewal; renewing in the background", host);
      }
      Install(host, std::move(*stored));
      continue;
    }
    // Nothing usable: the server cannot serve this host without a certificate, so this
    // attempt ignores the back-off (it is still recorded for the renewal loop).
    if (Status s = IssueLocked(host); !s) {
      return Failf("obtaining a certificate for {}: {}", host, s.error().message);
    }
  }
  return Ok();
}

// A factory in the options takes precedence, and ca_file then plays no part here.
Result<std::unique_ptr<HttpClient>> CertManager::MakeHttpClient() const {
  if (options_.http_client) return options_.http_client();
  CurlHttpClient::Config config;
  config.extra_ca_file = options_.ca_file;
  Result<std::unique_ptr<CurlHttpClient>> curl = CurlHttpClient::Create(std::move(config));
  if (!curl) return std::unexpected(curl.error());
  return std::unique_ptr<HttpClient>(std::move(*curl));
}

// The caller holds issue_mu_ through the whole order, network traffic and waits included, so two
// orders never run side by side in one manager.
Status CertManager::IssueLocked(const std::string& host) {
  attempts_.fetch_add(1);
  QM_LOG("acme: ordering a certificate for {} from {}", host, options_.directory_url);
  // The lambda turns every early return into one result, so that each failure, from creating the
  // HTTP client to the last challenge, reaches the back-off bookkeeping below.
  Status result = [&]() -> Status {
    Result<std::unique_ptr<HttpClient>> http = MakeHttpClient();
    if (!http) return std::unexpected(http.error());

    AcmeClient::Config config;
    config.directory_url = options_.directory_url;
    config.poll_budget = options_.poll_budget;
    config.clock = options_.clock;
    // Using Wait as the client's sleep lets a stop request cut its pauses short instead of running
    // out the polling budget.
    config.sleep = [this](std::chrono::milliseconds d) { return Wait(d); };
    AcmeClient client(**http, account_key_.get(), config);
    // The counters are read back however the attempt ends.
    struct Count {
      CertManager* m;
      AcmeClient* c;
      // count is declared after client and so destroyed before it, which keeps c valid here on
      // every return path.
      ~Count() {
        m->orders_placed_.fetch_add(c->orders_placed());
        m->bad_nonces_.fetch_add(c->bad_nonce_retries());
      }
    } count{this, &client};

    if (Status s = client.FetchDirectory(); !s) return s;
    Result<Account> account = client.RegisterAccount(options_.email, options_.agree_to_terms);
    if (!account) return std::unexpected(account.error());
    Result<std::optional<AccountRecord>> saved = storage_->LoadAccount();
    // The record is written only when it is missing, unreadable or different, so an ordinary
    // renewal leaves it alone.
    if (!saved || !*saved || (*saved)->url != account->url || (*saved)->email != options_.email) {
      if (Status s = storage_->SaveAccount(AccountRecord{account->url, options_.email}); !s) {
        QM_LOG("acme: {}", s.error().message);  // the account can be found again by its key
      }
    }

    std::string errors;
    // The first type that succeeds ends the attempt. Reasons of failed types are joined with "; "
    // and reported only if no type succeeds, so a fallback that works does not count as a failure.
    for (ChallengeType type : options_.challenges) {
      Result<IssuedCertificate> issued = IssueCertificate(client, board_, {host}, type);
      if (issued) {
        QM_LOG("acme: obtained a certificate for {} ({}), valid until {}", host,
               ChallengeTypeName(type), FormatTime(issued->certified->not_after));
        if (Status s = storage_->SaveCertificate(host, {issued->chain_pem, issued->key_pem}); !s) {
          // Serve it anyway; the next start will order again.
          QM_LOG("acme: storing the certificate for {}: {}", host, s.error().message);
        }
        Install(host, std::move(issued->certified));
        return Ok();
      }
      QM_LOG("acme: {} for {} failed: {}", ChallengeTypeName(type), host, issued.error().message);
      if (!errors.empty()) errors += "; ";
      errors += issued.error().message;
      if (stop_.stop_requested()) break;
    }
    return std::unexpected(Error(errors));
  }();

  RenewalRecord& rec = renewal_[host];
  if (result) {
    // A default TimePoint means that no back-off is pending. A record that is already clean is not
    // written again.
    if (rec.failures != 0 || rec.next_attempt != TimePoint{}) {
      rec = RenewalRecord{};
      if (Status s = storage_->SaveRenewal(host, rec); !s) QM_LOG("acme: {}", s.error().message);
    }
    return result;
  }
  failures_.fetch_add(1);
  rec.failures++;
  // The count is raised first, so the first failure waits BackoffDelay(1). The clock is read again
  // because the attempt itself may have taken a while.
  rec.next_attempt = options_.clock() + BackoffDelay(rec.failures);
  rec.last_error = result.error().message;
  QM_LOG("acme: no certificate for {} ({} failure(s) in a row); next attempt after {}", host,
         rec.failures, FormatTime(rec.next_attempt));
  // If saving fails, the back-off still holds in memory for this process.
  if (Status s = storage_->SaveRenewal(host, rec); !s) QM_LOG("acme: {}", s.error().message);
  return result;
}

Status CertManager::RenewDue() {
  std::lock_guard lock(issue_mu_);
  if (Status s = SetUpLocked(); !s) return s;
  Status first = Ok();
  for (const std::string& host : options_.hosts) {
    if (stop_.stop_requested()) break;
    TimePoint now = options_.clock();
    std::shared_ptr<const CertifiedKey> cur = Current(host);
    // Without a certificate there is no renewal time to wait for, so the host counts as due and
    // only a back-off can hold it back.
    if (cur && now < RenewalTime(*cur)) continue;
    if (now < renewal_[host].next_attempt) continue;  // backing off after a failure
    if (cur) {
      QM_LOG("acme: renewing the certificate for {} (valid until {})", host,
             FormatTime(cur->not_after));
    }
    // A failure does not end the pass: the other hosts still get their turn, and only the first
    // error is kept for the caller.
    if (Status s = IssueLocked(host); !s && first) {
      first = Failf("renewing the certificate for {}: {}", host, s.error().message);
    }
  }
  return first;
}

// Takes the earliest due time over all hosts, between now and now + kCheckInterval. A host that
// was due three hours ago and backs off for 20 more minutes gives now + 20 minutes. The call takes
// issue_mu_, so it waits for an order in progress.
TimePoint CertManager::NextCheck() const {
  TimePoint now = options_.clock();
  TimePoint next = now + kCheckInterval;
  std::lock_guard lock(issue_mu_);
  for (const std::string& host : options_.hosts) {
    std::shared_ptr<const CertifiedKey> cur = Current(host);
    TimePoint due = cur ? RenewalTime(*cur) : now;
    if (auto it = renewal_.find(host); it != renewal_.end()) {
      due = std::max(due, it->second.next_attempt);
    }
    next = std::min(next, std::max(due, now));
  }
  return next;
}

void CertManager::RenewalLoop() {
  while (!stop_.stop_requested()) {
    // A failed pass is only logged; the back-off it recorded sets the time of the next try.
    if (Status s = RenewDue(); !s) QM_LOG("acme: {}", s.error().message);
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(NextCheck() - options_.clock());
    // At least a minute between passes, whatever the clock says, so a certificate that is
    // due at once again (or a clock jump) cannot make the loop spin.
    wait = std::max<std::chrono::milliseconds>(wait, std::chrono::minutes(1));
    if (!Wait(wait)) break;
  }
}

void CertManager::StartRenewal(std::stop_token stop) {
  // The lock keeps two simultaneous calls from both finding no thread and starting one each.
  std::lock_guard lock(wait_mu_);
  if (renewal_thread_.joinable()) return;
  // The outside token is forwarded into stop_, so the loop and its waits watch a single source. If
  // it has already been triggered, the callback runs during emplace and the new thread leaves
  // without a pass.
  if (stop.stop_possible()) {
    external_stop_.emplace(stop, std::function<void()>([this] { stop_.request_stop(); }));
  }
  renewal_thread_ = std::thread([this] { RenewalLoop(); });
}

std::optional<std::string> CertManager::HttpChallengeResponse(std::string_view host,
                                                              std::string_view path) const {
  return board_.HttpResponse(host, path);
}

std::shared_ptr<const CertifiedKey> CertManager::AlpnChallengeCert(std::string_view host) const {
  return board_.AlpnCertificate(host);
}

std::shared_ptr<const CertifiedKey> CertManager::Current(std::string_view host) const {
  std::string h = NormalizeHost(host);
  // The shared lock lets handshakes look up certificates side by side; the returned copy stays
  // valid after a later Install.
  std::shared_lock lock(certs_mu_);
  auto it = current_.find(h);
  return it == current_.end() ? nullptr : it->second;
}

int CertManager::SelectCertificate(SSL* ssl, int* alert) const {
  std::string sni = ClientHelloServerName(ssl);
  std::vector<std::string> alpn = ClientHelloAlpn(ssl);
  // The challenge comes first because the CA's validation must see the challenge certificate even
  // when the host already has a normal one. Without an open challenge the offer is ignored and the
  // normal choice follows.
  if (std::find(alpn.begin(), alpn.end(), kAcmeTlsAlpnProtocol) != alpn.end()) {
    if (std::shared_ptr<const CertifiedKey> c = board_.AlpnCertificate(sni)) {
      if (Use(ssl, *c)) return SSL_CLIENT_HELLO_SUCCESS;
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  std::shared_ptr<const CertifiedKey> cert = sni.empty() ? nullptr : Current(sni);
  // Tries the hosts in configured order until one has a certificate, so a first host that is still
  // without one does not block the rest.
  for (size_t i = 0; !cert && i < options_.hosts.size(); ++i) cert = Current(options_.hosts[i]);
  if (!cert) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!Use(ssl, *cert)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int CertManager::ClientHelloCallback(SSL* ssl, int* alert, void* manager) {
  // The pointer registered with the callback must be a CertManager that lives as long as
  // handshakes can arrive.
  return static_cast<const CertManager*>(manager)->SelectCertificate(ssl, alert);
}

CertManager::Stats CertManager::stats() const {
  // The counters are loaded one by one, so during an issuance they may come from slightly
  // different moments.
  return Stats{orders_placed_.load(), attempts_.load(), failures_.load(), bad_nonces_.load()};
}

}  // namespace qm::acme
