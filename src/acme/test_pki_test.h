#pragma once
// Test-only certificate helpers: a throw-away CA that signs leaf certificates with chosen
// names and validity, for stored-certificate fixtures, the in-process fake CA and the TLS
// certificate pebble serves its API with.
#include <chrono>
#include <string>
#include <vector>

#include "acme/openssl_util.h"

namespace qm::acme::testing {

struct TestCa {
  PkeyPtr key;
  X509Ptr cert;
  std::string cert_pem;
};

// A self-signed CA certificate (P-256) named `common_name`.
TestCa MakeTestCa(const std::string& common_name);

// A leaf certificate for `key` signed by `ca`, with the given dNSName SANs, IP address SANs
// (text form, e.g. "127.0.0.1") and validity.
X509Ptr IssueLeaf(const TestCa& ca, EVP_PKEY* key, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses, TimePoint not_before,
                  TimePoint not_after);

std::string Pem(X509* cert);
std::string Pem(EVP_PKEY* key);

// Writes `content` to `path`, failing the current test on error.
void WriteTextFile(const std::string& path, const std::string& content);

}  // namespace qm::acme::testing
