#pragma once
// What the certificate manager is told: which CA, where its files live, which names and
// which challenge types. The ACME settings come from the environment:
//   QM_ACME_DIRECTORY_URL  ACME directory (default: Let's Encrypt production)
//   QM_ACME_CA_FILE        PEM file of extra roots trusted for the ACME API only
//   QM_ACME_STORAGE        storage directory (default: see DefaultStorageDir)
// Pure functions; thread-safe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_client.h"
#include "acme/challenge.h"
#include "acme/http_client.h"
#include "core/error.h"

namespace qm::acme {

inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct Options {
  std::string directory_url{kLetsEncryptDirectory};
  std::string ca_file;                // extra roots for the ACME API; empty: none
  std::filesystem::path storage_dir;  // required
  std::string email;                  // account contact; may be empty
  bool agree_to_terms = false;        // must be true for a CA that publishes terms
  std::vector<std::string> hosts;     // DNS names, one certificate each
  // Tried in this order; the next type is used when validation with one fails.
  std::vector<ChallengeType> challenges{ChallengeType::kHttp01, ChallengeType::kTlsAlpn01};
  Clock clock;                            // default: system_clock::now (tests use a fake)
  std::chrono::seconds poll_budget{300};  // per poll loop of one order
  // Makes the HTTP transport for one issuance. Default (empty): libcurl trusting the system
  // roots plus ca_file. Tests put an in-process certificate authority here.
  std::function<Result<std::unique_ptr<HttpClient>>()> http_client;
};

// Reads one environment variable; nullopt when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> ProcessEnvironment(std::string_view name);

// $QM_ACME_STORAGE; else $XDG_DATA_HOME/quillmere/acme; else $HOME/.local/share/quillmere/acme;
// else /var/lib/quillmere/acme.
std::filesystem::path DefaultStorageDir(const EnvLookup& env);

// Options with directory_url, ca_file and storage_dir from the environment; email, hosts
// and agree_to_terms are the caller's.
Options OptionsFromEnvironment(const EnvLookup& env = ProcessEnvironment);

// A DNS name this manager can hold a certificate for: 1..253 characters of lower- or
// upper-case letters, digits, "-" and ".", labels of 1..63 characters not starting or ending
// with "-", at least two labels, no wildcard, not an IP address.
Status ValidateHost(std::string_view host);

}  // namespace qm::acme
