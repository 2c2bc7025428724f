/*
 * Builds certificates for tests with OpenSSL: MakeTestCa makes a self-signed authority and
 * IssueLeaf signs leaves with its key. Both fill in the fields and extensions first and sign last,
 * because the signature covers the encoded contents and a later change would invalidate it.
 */
#include "acme/test_pki_test.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace qm::acme::testing {
namespace {

void SetSerial(X509* cert) {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  // DER puts a zero byte before a positive integer whose top bit is set; clearing that bit keeps
  // the serial within 12 bytes.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
}

// The context supplies the two certificates that values such as "hash" and "keyid" are computed
// from. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void SetTime(ASN1_TIME* field, TimePoint t) {
  ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t));
}

}  // namespace

TestCa MakeTestCa(const std::string& common_name) {
  TestCa ca;
  ca.key = std::move(*GenerateP256Key());
  ca.cert.reset(X509_new());
  X509* c = ca.cert.get();
  X509_set_version(c, X509_VERSION_3);
  SetSerial(c);
  auto now = std::chrono::system_clock::now();
  SetTime(X509_getm_notBefore(c), now - std::chrono::hours(1));
  SetTime(X509_getm_notAfter(c), now + std::chrono::hours(24 * 365));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer equals subject in a self-signed certificate, so the name has to be filled in before it
  // is copied.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, ca.key.get());
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" is derived from the public key, which must therefore be set already. IssueLeaf's
  // "keyid" later takes this identifier from the CA certificate.
  AddExt(c, c, NID_subject_key_identifier, "hash");
  X509_sign(c, ca.key.get(), EVP_sha256());
  ca.cert_pem = Pem(c);
  return ca;
}

X509Ptr IssueLeaf(const TestCa& ca, EVP_PKEY* key, const std::vector<std::string>& dns_names,
                  const std::vector<std::string>& ip_addresses, TimePoint not_before,
                  TimePoint not_after) {
  X509Ptr leaf(X509_new());
  X509* c = leaf.get();
  X509_set_version(c, X509_VERSION_3);
  SetSerial(c);
  SetTime(X509_getm_notBefore(c), not_before);
  SetTime(X509_getm_notAfter(c), not_after);
  X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(c, key);
  std::string san;
  for (const std::string& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const std::string& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExt(c, ca.cert.get(), NID_subject_alt_name, san);
  AddExt(c, ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, ca.cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(c, ca.cert.get(), NID_authority_key_identifier, "keyid");
  X509_sign(c, ca.key.get(), EVP_sha256());
  return leaf;
}

std::string Pem(X509* cert) { return *CertificateToPem(cert); }
std::string Pem(EVP_PKEY* key) { return *PrivateKeyToPem(key); }

void WriteTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

}  // namespace qm::acme::testing
