/*
 * Builds an X509_REQ step by step and returns it as DER bytes in a string. The subject and the
 * extensions go in before the signature, because the signature covers them both. Each OpenSSL
 * object sits in a unique_ptr or is freed by hand until a container takes it over, so early
 * returns release what was built.
 */
#include "acme/csr.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "acme/openssl_util.h"

namespace qm::acme {
namespace {

struct ReqDeleter {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtStackDeleter {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};

}  // namespace

Result<std::string> MakeCsr(EVP_PKEY* key, const std::vector<std::string>& hosts) {
  if (hosts.empty()) return Fail("CSR: no host names");
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1) {
    return OpenSslFail("CSR");
  }
  // The CA takes the names from the SAN list; a common name only helps old tools, and
  // X.520 limits it to 64 characters.
  if (hosts[0].size() <= 64) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(hosts[0].c_str()), -1, -1,
                                   0) != 1) {
      return OpenSslFail("CSR subject");
    }
  }
  std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter> names(sk_GENERAL_NAME_new_null());
  if (!names) return OpenSslFail("CSR names");
  for (const std::string& host : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // If one allocation fails the other may have worked, so both are freed; the free functions
    // accept null.
    if (gn == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return OpenSslFail("CSR names");
    }
    // From here gn owns ia5, and after the push names owns gn, so a failed push frees gn alone.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return OpenSslFail("CSR names");
    }
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackDeleter> exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  // san joins exts only when the push succeeds, so on failure it is still this function's to free.
  if (!exts || san == nullptr || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
    X509_EXTENSION_free(san);
    return OpenSslFail("CSR extensions");
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return OpenSslFail("CSR signing");
  }
  // With der null, i2d_X509_REQ allocates the buffer itself, so the bytes are copied into out and
  // the buffer is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return OpenSslFail("CSR encoding");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace qm::acme
