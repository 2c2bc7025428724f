#pragma once
// The challenge answers currently on offer: http-01 key authorizations by token and
// tls-alpn-01 certificates by host. The issuer puts an answer up before it tells the CA to
// validate and takes it down afterwards; the port-80 handler and the TLS handshake read it.
// Thread-safe: all methods may be called concurrently.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acme/certified_key.h"

namespace qm::acme {

// Lower case, without a trailing dot and without a ":port" suffix (as found in a Host
// header), so names compare as the DNS compares them.
std::string NormalizeHost(std::string_view host);

class ChallengeBoard {
 public:
  void PutHttp(std::string_view host, std::string token, std::string key_authorization);
  void RemoveHttp(std::string_view token);
  // The key authorization for a GET of `path` ("/.well-known/acme-challenge/<token>", a
  // query string ignored) with Host `host`; nullopt when no such challenge is open or it
  // belongs to another host. An empty `host` (HTTP/1.0) matches any host.
  std::optional<std::string> HttpResponse(std::string_view host, std::string_view path) const;

  void PutAlpn(std::string_view host, std::shared_ptr<const CertifiedKey> cert);
  void RemoveAlpn(std::string_view host);
  // The tls-alpn-01 certificate for `host` (the SNI name), or null.
  std::shared_ptr<const CertifiedKey> AlpnCertificate(std::string_view host) const;

 private:
  struct HttpEntry {
    std::string host;
    std::string key_authorization;
  };
  mutable std::mutex mu_;
  std::map<std::string, HttpEntry, std::less<>> http_;                            // by token
  std::map<std::string, std::shared_ptr<const CertifiedKey>, std::less<>> alpn_;  // by host
};

}  // namespace qm::acme
