#include "acme/challenge.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace qm::acme {
namespace {

struct Asn1ObjectDeleter {
  void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); }
};
struct OctetStringDeleter {
  void operator()(ASN1_OCTET_STRING* o) const { ASN1_OCTET_STRING_free(o); }
};
struct ExtensionDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};

// Adds the acmeIdentifier extension. The extension value (extnValue, itself an OCTET
// STRING) must hold the DER of `Authorization ::= OCTET STRING (SIZE (32))`, so the digest is
// wrapped twice: once here by hand, once by X509_EXTENSION_create_by_OBJ.
Status AddAcmeIdentifier(X509* cert, const Sha256Digest& digest) {
  std::unique_ptr<ASN1_OBJECT, Asn1ObjectDeleter> oid(
      OBJ_txt2obj(std::string(kAcmeIdentifierOid).c_str(), 1));
  std::string inner;
  inner += static_cast<char>(V_ASN1_OCTET_STRING);
  inner += static_cast<char>(digest.size());
  inner.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  std::unique_ptr<ASN1_OCTET_STRING, OctetStringDeleter> value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            static_cast<int>(inner.size())) != 1) {
    return OpenSslFail("acmeIdentifier extension");
  }
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), /*crit=*/1, value.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return OpenSslFail("acmeIdentifier extension");
  }
  return Ok();
}

Status AddSubjectAltName(X509* cert, std::string_view host) {
  std::string value = "DNS:" + std::string(host);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return OpenSslFail("subjectAltName");
  return Ok();
}

}  // namespace

std::string_view ChallengeTypeName(ChallengeType type) {
  switch (type) {
    case ChallengeType::kHttp01:
      return "http-01";
    case ChallengeType::kTlsAlpn01:
      return "tls-alpn-01";
  }
  return "";
}

std::optional<ChallengeType> ParseChallengeType(std::string_view name) {
  if (name == "http-01") return ChallengeType::kHttp01;
  if (name == "tls-alpn-01") return ChallengeType::kTlsAlpn01;
  return std::nullopt;
}

std::string KeyAuthorization(std::string_view token, std::string_view account_thumbprint) {
  std::string out(token);
  out += '.';
  out += account_thumbprint;
  return out;
}

Result<std::shared_ptr<const CertifiedKey>> MakeTlsAlpnCertificate(
    std::string_view host, std::string_view key_authorization) {
  if (host.empty() || host.find_first_of(", \t\r\n") != std::string_view::npos) {
    return Failf("tls-alpn-01: invalid host name {}", host);
  }
  Result<PkeyPtr> key = GenerateP256Key();
  if (!key) return std::unexpected(key.error());
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSslFail("tls-alpn-01");

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return OpenSslFail("tls-alpn-01 serial");
  serial_bytes[0] &= 0x7f;  // a positive INTEGER
  BIGNUM* serial_bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool serial_ok = serial_bn != nullptr &&
                   BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial_bn);
  if (!serial_ok) return OpenSslFail("tls-alpn-01 serial");

  // Validity is not checked by the CA; a window around now keeps strict parsers content
  // even with a skewed clock.
  constexpr long kDay = 24 * 60 * 60;
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn(host.substr(0, 64));
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * kDay) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key->get()) != 1) {
    return OpenSslFail("tls-alpn-01");
  }
  if (Status s = AddSubjectAltName(cert.get(), host); !s) return std::unexpected(s.error());
  if (Status s = AddAcmeIdentifier(cert.get(), Sha256(key_authorization)); !s) {
    return std::unexpected(s.error());
  }
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0)
    return OpenSslFail("tls-alpn-01 signing");
  return MakeCertifiedKey(std::move(cert), {}, std::move(*key));
}

}  // namespace qm::acme
