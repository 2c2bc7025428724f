#pragma once
// The certificate manager's own files, outside qm-data (layout in docs/acme.md):
//
//   <root>/                                   0700
//     <ca>/                                   0700  one folder per ACME directory URL
//       account.key                           0600  the account's P-256 key (PKCS#8 PEM)
//       account.json                          0600  {"url": ..., "email": ...}
//       certs/<host>/                         0700
//         cert.pem                            0600  chain as issued, leaf first
//         key.pem                             0600  the certificate's key (PKCS#8 PEM)
//         renewal.json                        0600  {"failures", "next_attempt", "last_error"}
//
// Files are replaced atomically (temporary file, fsync, rename), so a crash leaves the old
// or the new version. Directories found with wider permissions are narrowed to 0700.
// Thread safety: none of its own; CertManager serialises writes. Different processes
// sharing one root are not coordinated beyond the account key being created exclusively.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "acme/openssl_util.h"
#include "core/error.h"

namespace qm::acme {

struct AccountRecord {
  std::string url;
  std::string email;
};

struct StoredCertificate {
  std::string chain_pem;
  std::string key_pem;
};

struct RenewalRecord {
  int failures = 0;          // consecutive failed attempts
  TimePoint next_attempt{};  // no attempt before this (epoch: any time)
  std::string last_error;
};

// The folder name for an ACME directory URL: scheme dropped, every character outside
// [A-Za-z0-9.-] replaced by "_" ("https://127.0.0.1:14000/dir" → "127.0.0.1_14000_dir").
std::string CaFolderName(std::string_view directory_url);

// Writes `content` to `path` through a temporary file in the same folder with mode `mode`,
// fsyncs it, renames it over `path` and fsyncs the folder.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view content, int mode);

class Storage {
 public:
  // Creates (or narrows to 0700) the root and the CA folder.
  static Result<Storage> Open(const std::filesystem::path& root, std::string_view directory_url);

  const std::filesystem::path& ca_dir() const { return ca_dir_; }

  // The account key: read when present, else generated once and written with O_EXCL (a
  // concurrent creator's key wins and is read back).
  Result<PkeyPtr> LoadOrCreateAccountKey();

  Result<std::optional<AccountRecord>> LoadAccount() const;
  Status SaveAccount(const AccountRecord& record);

  // nullopt when no certificate was stored for `host`.
  Result<std::optional<StoredCertificate>> LoadCertificate(std::string_view host) const;
  Status SaveCertificate(std::string_view host, const StoredCertificate& cert);

  // A missing or unreadable record reads as the default (no failures).
  RenewalRecord LoadRenewal(std::string_view host) const;
  Status SaveRenewal(std::string_view host, const RenewalRecord& record);

 private:
  explicit Storage(std::filesystem::path ca_dir) : ca_dir_(std::move(ca_dir)) {}
  std::filesystem::path HostDir(std::string_view host) const;

  std::filesystem::path ca_dir_;
};

}  // namespace qm::acme
