#pragma once
// Small RAII and conversion helpers over OpenSSL 3 used across the ACME client: owning
// pointers, the error queue as text, P-256 key generation, PEM in and out, SHA-256 and
// certificate times.
// Thread safety: every function is safe to call from any thread; OpenSSL's error queue is
// per thread.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::acme {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509StackDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

using TimePoint = std::chrono::system_clock::time_point;

// Drains this thread's OpenSSL error queue into one line ("unknown error" when empty).
std::string OpenSslErrors();

// An error "<what>: <OpenSSL errors>", draining the queue.
std::unexpected<Error> OpenSslFail(std::string_view what);

// A fresh ECDSA key on the NIST P-256 curve (used for the account and for certificates).
Result<PkeyPtr> GenerateP256Key();

// PKCS#8 PEM of a private key, and back. Parsing fails on anything but one private key.
Result<std::string> PrivateKeyToPem(EVP_PKEY* key);
Result<PkeyPtr> PrivateKeyFromPem(std::string_view pem);

// PEM of one certificate; every certificate in a PEM text, in order (fails when there is
// none or a block is damaged).
Result<std::string> CertificateToPem(X509* cert);
Result<std::vector<X509Ptr>> CertificatesFromPem(std::string_view pem);

// DER of a certificate.
Result<std::string> CertificateToDer(X509* cert);

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest Sha256(std::string_view bytes);

// An ASN.1 time (UTCTime or GeneralizedTime) as a time point.
Result<TimePoint> Asn1TimeToTimePoint(const ASN1_TIME* t);

// True when the public parts of the two keys are the same.
bool SamePublicKey(const EVP_PKEY* a, const EVP_PKEY* b);

}  // namespace qm::acme
