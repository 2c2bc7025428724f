#include "auth/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/log.h"

namespace qm::auth {
namespace {

constexpr size_t kHmacKeyBytes = 32;

// Appends the field's length before its bytes so that no two different tuples of fields
// produce the same message ("ab"+"c" vs "a"+"bc").
void AppendField(std::string& message, std::string_view field) {
  uint64_t n = field.size();
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  message.append(field);
}

}  // namespace

CredentialCache::CredentialCache(CredentialCacheOptions options) : options_(std::move(options)) {
  hmac_key_.resize(kHmacKeyBytes);
  if (RAND_bytes(hmac_key_.data(), static_cast<int>(hmac_key_.size())) != 1) {
    // Without a secret key the digests could be guessed offline; work without the cache,
    // which only costs time.
    QM_LOG("credential cache disabled: no random key available");
    hmac_key_.clear();
  }
}

CredentialCache::~CredentialCache() {
  if (!hmac_key_.empty()) OPENSSL_cleanse(hmac_key_.data(), hmac_key_.size());
}

std::string CredentialCache::Digest(const Credentials& credentials) const {
  if (hmac_key_.empty()) return {};
  std::string message;
  message.reserve(32 + credentials.user.size() + credentials.password.size() +
                  credentials.salt.size() + credentials.hash.size());
  AppendField(message, credentials.user);
  AppendField(message, credentials.password);
  AppendField(message, credentials.salt);
  AppendField(message, credentials.hash);

  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  const unsigned char* ok = HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), mac.data(), &mac_size);
  // The message holds the password in clear.
  OPENSSL_cleanse(message.data(), message.size());
  if (ok == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_size);
}

CredentialCache::TimePoint CredentialCache::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool CredentialCache::Contains(const Credentials& credentials) {
  const std::string digest = Digest(credentials);
  if (digest.empty()) return false;
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  auto it = expiry_.find(digest);
  if (it == expiry_.end()) return false;
  if (it->second <= now) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

void CredentialCache::Remember(const Credentials& credentials) {
  if (options_.max_entries == 0) return;
  std::string digest = Digest(credentials);
  if (digest.empty()) return;
  const TimePoint now = Now();
  std::lock_guard lock(mu_);
  if (!expiry_.contains(digest) && expiry_.size() >= options_.max_entries) {
    DropExpiredLocked(now);
    if (expiry_.size() >= options_.max_entries) {
      // Every entry has the same lifetime, so the earliest expiry is the oldest entry. A scan
      // is fine: the cache only fills with distinct successful logins, which are few.
      auto oldest = std::ranges::min_element(
          expiry_, [](const auto& a, const auto& b) { return a.second < b.second; });
      expiry_.erase(oldest);
    }
  }
  expiry_.insert_or_assign(std::move(digest), now + options_.ttl);
}

void CredentialCache::Clear() {
  std::lock_guard lock(mu_);
  expiry_.clear();
}

size_t CredentialCache::size() const {
  std::lock_guard lock(mu_);
  return expiry_.size();
}

void CredentialCache::DropExpiredLocked(TimePoint now) {
  std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace qm::auth
