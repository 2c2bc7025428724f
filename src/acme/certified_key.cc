#include "acme/certified_key.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

namespace qm::acme {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    out.push_back(Lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s)))));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

bool CertifiedKey::Covers(std::string_view host) const {
  std::string h = Lower(host);
  for (const std::string& name : dns_names) {
    if (name == h) return true;
    if (name.starts_with("*.")) {
      size_t dot = h.find('.');
      if (dot != std::string::npos && dot > 0 &&
          std::string_view(h).substr(dot) == std::string_view(name).substr(1)) {
        return true;
      }
    }
  }
  return false;
}

Result<std::shared_ptr<const CertifiedKey>> MakeCertifiedKey(X509Ptr leaf,
                                                             std::vector<X509Ptr> intermediates,
                                                             PkeyPtr key) {
  if (!leaf || !key) return Fail("certificate: missing leaf or key");
  if (!SamePublicKey(X509_get0_pubkey(leaf.get()), key.get())) {
    return Fail("certificate: the private key does not belong to the certificate");
  }
  auto ck = std::make_shared<CertifiedKey>();
  Result<TimePoint> nb = Asn1TimeToTimePoint(X509_get0_notBefore(leaf.get()));
  if (!nb) return std::unexpected(nb.error());
  Result<TimePoint> na = Asn1TimeToTimePoint(X509_get0_notAfter(leaf.get()));
  if (!na) return std::unexpected(na.error());
  ck->not_before = *nb;
  ck->not_after = *na;
  ck->dns_names = DnsNames(leaf.get());
  ck->intermediates.reset(sk_X509_new_null());
  if (!ck->intermediates) return OpenSslFail("certificate chain");
  for (X509Ptr& c : intermediates) {
    if (sk_X509_push(ck->intermediates.get(), c.get()) <= 0)
      return OpenSslFail("certificate chain");
    c.release();  // now owned by the stack
  }
  ck->leaf = std::move(leaf);
  ck->key = std::move(key);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

Result<std::shared_ptr<const CertifiedKey>> ParseCertifiedKey(std::string_view chain_pem,
                                                              std::string_view key_pem) {
  Result<std::vector<X509Ptr>> certs = CertificatesFromPem(chain_pem);
  if (!certs) return std::unexpected(certs.error());
  Result<PkeyPtr> key = PrivateKeyFromPem(key_pem);
  if (!key) return std::unexpected(key.error());
  X509Ptr leaf = std::move(certs->front());
  certs->erase(certs->begin());
  return MakeCertifiedKey(std::move(leaf), std::move(*certs), std::move(*key));
}

}  // namespace qm::acme
