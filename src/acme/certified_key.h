#pragma once
// A certificate chain together with its private key, ready to hand to a TLS connection.
// Immutable once built; shared as std::shared_ptr<const CertifiedKey> so a renewal can
// replace the current one while handshakes still use the old one.
// Thread safety: const access from any number of threads (OpenSSL objects are only read or
// reference-counted).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/openssl_util.h"
#include "core/error.h"

namespace qm::acme {

struct CertifiedKey {
  X509Ptr leaf;
  X509StackPtr intermediates;  // never null; possibly empty
  PkeyPtr key;
  TimePoint not_before;
  TimePoint not_after;
  std::vector<std::string> dns_names;  // the leaf's dNSName SANs, lower case

  // True when the leaf names `host` (case-insensitive), directly or through a "*." wildcard
  // that stands for exactly one leading label.
  bool Covers(std::string_view host) const;
  // Valid at `now` (inside not_before..not_after).
  bool ValidAt(TimePoint now) const { return not_before <= now && now < not_after; }
};

// Builds from a PEM chain (leaf first, then intermediates) and a PEM private key. Fails when
// either cannot be parsed or the key does not belong to the leaf.
Result<std::shared_ptr<const CertifiedKey>> ParseCertifiedKey(std::string_view chain_pem,
                                                              std::string_view key_pem);

// Builds from parsed parts, with the same key check.
Result<std::shared_ptr<const CertifiedKey>> MakeCertifiedKey(X509Ptr leaf,
                                                             std::vector<X509Ptr> intermediates,
                                                             PkeyPtr key);

}  // namespace qm::acme
