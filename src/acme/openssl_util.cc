/*
 * Wraps OpenSSL's C interface in owning pointers and Result values for keys, certificates, digests
 * and times. PEM text passes through in-memory BIOs in both directions. Failures mostly go through
 * OpenSslFail, which empties the calling thread's OpenSSL error queue into the message.
 */
#include "acme/openssl_util.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <ctime>

namespace qm::acme {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads the caller's text in place, so `text` must outlive it.
BioPtr MemoryBioFrom(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// `data` points into the BIO's own buffer, hence the copy before the BIO is freed.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

// Joins the queued errors, oldest first, and removes them; a second call straight afterwards
// returns "unknown error".
std::string OpenSslErrors() {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

std::unexpected<Error> OpenSslFail(std::string_view what) {
  return Failf("{}: {}", what, OpenSslErrors());
}

Result<PkeyPtr> GenerateP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslFail("generating a P-256 key");
  return key;
}

Result<std::string> PrivateKeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments mean the key is written unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslFail("writing a private key");
  }
  return BioContents(bio.get());
}

Result<PkeyPtr> PrivateKeyFromPem(std::string_view pem) {
  BioPtr bio = MemoryBioFrom(pem);
  if (!bio) return OpenSslFail("reading a private key");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslFail("reading a private key");
  return key;
}

Result<std::string> CertificateToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return OpenSslFail("writing a certificate");
  return BioContents(bio.get());
}

// Reads certificates in text order until no further one can be parsed.
Result<std::vector<X509Ptr>> CertificatesFromPem(std::string_view pem) {
  BioPtr bio = MemoryBioFrom(pem);
  if (!bio) return OpenSslFail("reading certificates");
  std::vector<X509Ptr> certs;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    certs.push_back(std::move(cert));
  }
  // The loop ends with "no start line" at the end of the text; anything else is damage.
  unsigned long err = ERR_peek_last_error();
  // Two good certificates followed by a damaged third fail as a whole instead of yielding a
  // partial list.
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return OpenSslFail("reading certificates");
  }
  // Drops the expected end-of-text error so that it does not appear in a later, unrelated message.
  ERR_clear_error();
  if (certs.empty()) return Fail("reading certificates: no certificate in the PEM text");
  return certs;
}

Result<std::string> CertificateToDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return OpenSslFail("encoding a certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

Result<TimePoint> Asn1TimeToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1)
    return OpenSslFail("reading a certificate time");
  // The broken-down time is in UTC, so timegm is needed; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Compares public parts, so a private key matches its certificate's key. EVP_PKEY_eq can return
// negative values for keys it cannot compare, hence the test for exactly 1.
bool SamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
  return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

}  // namespace qm::acme
