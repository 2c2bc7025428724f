// CSRs, the tls-alpn-01 certificate, key authorizations and CertifiedKey.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "acme/challenge.h"
#include "acme/csr.h"
#include "acme/test_pki_test.h"

namespace qm::acme {
namespace {
using std::chrono::hours;

std::vector<std::string> SanNames(const STACK_OF(X509_EXTENSION) * exts) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      EXPECT_EQ(gn->type, GEN_DNS);
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                       static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
  }
  return out;
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  int n = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(CsrTest, NamesEveryHostAndIsSignedByTheKey) {
  PkeyPtr key = std::move(*GenerateP256Key());
  std::string long_host = std::string(60, 'a') + ".qm.test";  // over 64: no common name
  struct Case {
    std::vector<std::string> hosts;
    std::string cn;
  };
  for (const Case& c : std::vector<Case>{{{"qm.test"}, "qm.test"},
                                         {{"www.qm.test", "qm.test"}, "www.qm.test"},
                                         {{long_host}, ""}}) {
    Result<std::string> der = MakeCsr(key.get(), c.hosts);
    ASSERT_TRUE(der) << der.error().message;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der->data()) + der->size());
    EXPECT_EQ(X509_REQ_verify(req, key.get()), 1);
    EXPECT_TRUE(SamePublicKey(X509_REQ_get0_pubkey(req), key.get()));
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    EXPECT_EQ(SanNames(exts), c.hosts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EXPECT_EQ(CommonName(X509_REQ_get_subject_name(req)), c.cn);
    X509_REQ_free(req);
  }
  EXPECT_FALSE(MakeCsr(key.get(), {}));
}

TEST(ChallengeTest, KeyAuthorizationAndTypeNames) {
  EXPECT_EQ(KeyAuthorization("tok-EN_1", "thumb"), "tok-EN_1.thumb");
  for (ChallengeType t : {ChallengeType::kHttp01, ChallengeType::kTlsAlpn01}) {
    EXPECT_EQ(ParseChallengeType(ChallengeTypeName(t)), t);
  }
  EXPECT_EQ(ParseChallengeType("dns-01"), std::nullopt);
}

TEST(ChallengeTest, TlsAlpnCertificateCarriesTheAcmeIdentifier) {
  const std::string key_auth = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.thumbprint";
  Result<std::shared_ptr<const CertifiedKey>> made = MakeTlsAlpnCertificate("qm.test", key_auth);
  ASSERT_TRUE(made) << made.error().message;
  const CertifiedKey& ck = **made;
  X509* cert = ck.leaf.get();

  EXPECT_EQ(ck.dns_names, std::vector<std::string>{"qm.test"});
  EXPECT_TRUE(SamePublicKey(X509_get0_pubkey(cert), ck.key.get()));
  EXPECT_EQ(X509_verify(cert, ck.key.get()), 1) << "self-signed";
  EXPECT_TRUE(ck.ValidAt(std::chrono::system_clock::now()));

  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  int idx = X509_get_ext_by_OBJ(cert, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  // extnValue = DER of OCTET STRING (32 bytes) = 04 20 || SHA-256(key authorization).
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<size_t>(ASN1_STRING_length(data)));
  Sha256Digest d = Sha256(key_auth);
  EXPECT_EQ(value, std::string("\x04\x20", 2) +
                       std::string(reinterpret_cast<const char*>(d.data()), d.size()));

  // OpenSSL's parser must accept a certificate with this unknown critical extension as a
  // well-formed one (validators check the extension themselves).
  std::string der = *CertificateToDer(cert);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_NE(parsed, nullptr);

  EXPECT_FALSE(MakeTlsAlpnCertificate("", key_auth));
  EXPECT_FALSE(MakeTlsAlpnCertificate("a.test,DNS:b.test", key_auth));
}

TEST(CertifiedKeyTest, CoversNamesAndWildcards) {
  testing::TestCa ca = testing::MakeTestCa("test CA");
  PkeyPtr key = std::move(*GenerateP256Key());
  auto now = std::chrono::system_clock::now();
  X509Ptr leaf = testing::IssueLeaf(ca, key.get(), {"qm.test", "*.apps.qm.test"}, {},
                                    now - hours(1), now + hours(24));
  std::string chain = testing::Pem(leaf.get()) + ca.cert_pem;
  Result<std::shared_ptr<const CertifiedKey>> ck =
      ParseCertifiedKey(chain, testing::Pem(key.get()));
  ASSERT_TRUE(ck) << ck.error().message;
  EXPECT_EQ(sk_X509_num((*ck)->intermediates.get()), 1);
  struct Case {
    const char* host;
    bool covered;
  };
  for (const Case& c : std::vector<Case>{{"qm.test", true},
                                         {"QM.Test", true},
                                         {"x.apps.qm.test", true},
                                         {"apps.qm.test", false},
                                         {"a.b.apps.qm.test", false},
                                         {"www.qm.test", false},
                                         {"", false}}) {
    EXPECT_EQ((*ck)->Covers(c.host), c.covered) << c.host;
  }
  EXPECT_TRUE((*ck)->ValidAt(now));
  EXPECT_FALSE((*ck)->ValidAt(now + hours(25)));
  EXPECT_FALSE((*ck)->ValidAt(now - hours(2)));
}

TEST(CertifiedKeyTest, RejectsMismatchedOrDamagedInput) {
  testing::TestCa ca = testing::MakeTestCa("test CA");
  PkeyPtr key = std::move(*GenerateP256Key());
  PkeyPtr other = std::move(*GenerateP256Key());
  auto now = std::chrono::system_clock::now();
  std::string chain = testing::Pem(
      testing::IssueLeaf(ca, key.get(), {"qm.test"}, {}, now - hours(1), now + hours(24)).get());
  Result<std::shared_ptr<const CertifiedKey>> wrong_key =
      ParseCertifiedKey(chain, testing::Pem(other.get()));
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error().message.find("does not belong"), std::string::npos);
  EXPECT_FALSE(ParseCertifiedKey("", testing::Pem(key.get())));
  EXPECT_FALSE(ParseCertifiedKey(chain.substr(0, chain.size() / 2), testing::Pem(key.get())));
  EXPECT_FALSE(
      ParseCertifiedKey(chain, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace qm::acme
