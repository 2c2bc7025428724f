/*
 * Keeps ACME challenge answers in two maps, with one mutex guarding both, so an issuing thread can
 * add and remove them while server threads look them up. Host names pass through NormalizeHost
 * both when stored and when looked up, so the two sides compare in one form. Lookups return a copy
 * or shared ownership, so a result outlives the removal of its entry.
 */
#include "acme/challenge_board.h"

#include <cctype>

#include "acme/challenge.h"

namespace qm::acme {

std::string NormalizeHost(std::string_view host) {
  if (!host.starts_with('[')) {  // "[::1]:80" is an address, never one of our names
    // The port goes before the dot, because the dot is last only once the port is gone:
    // "Example.COM.:80" becomes "Example.COM.", then "Example.COM", then "example.com".
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ChallengeBoard::PutHttp(std::string_view host, std::string token,
                             std::string key_authorization) {
  std::lock_guard lock(mu_);
  http_.insert_or_assign(std::move(token),
                         HttpEntry{NormalizeHost(host), std::move(key_authorization)});
}

void ChallengeBoard::RemoveHttp(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = http_.find(token); it != http_.end()) http_.erase(it);
}

std::optional<std::string> ChallengeBoard::HttpResponse(std::string_view host,
                                                        std::string_view path) const {
  if (!path.starts_with(kHttpChallengePathPrefix)) return std::nullopt;
  std::string_view token = path.substr(kHttpChallengePathPrefix.size());
  // With no '?', find gives npos and substr keeps the whole token.
  token = token.substr(0, token.find('?'));
  if (token.empty()) return std::nullopt;
  std::string h = NormalizeHost(host);
  std::lock_guard lock(mu_);
  auto it = http_.find(token);
  if (it == http_.end()) return std::nullopt;
  if (!h.empty() && h != it->second.host) return std::nullopt;
  return it->second.key_authorization;
}

void ChallengeBoard::PutAlpn(std::string_view host, std::shared_ptr<const CertifiedKey> cert) {
  std::lock_guard lock(mu_);
  // A host has one slot, so a second certificate replaces the first.
  alpn_.insert_or_assign(NormalizeHost(host), std::move(cert));
}

void ChallengeBoard::RemoveAlpn(std::string_view host) {
  std::string h = NormalizeHost(host);
  std::lock_guard lock(mu_);
  if (auto it = alpn_.find(h); it != alpn_.end()) alpn_.erase(it);
}

std::shared_ptr<const CertifiedKey> ChallengeBoard::AlpnCertificate(std::string_view host) const {
  std::string h = NormalizeHost(host);
  std::lock_guard lock(mu_);
  auto it = alpn_.find(h);
  return it == alpn_.end() ? nullptr : it->second;
}

}  // namespace qm::acme
