/*
 * Keeps an ACME account, its certificates and its renewal state as private files in one folder per
 * certificate authority. Storage::Open comes first: it prepares the folders and returns the object
 * whose path the other methods build on. Loads go through ReadFile, which tells a missing file
 * (empty optional) from an unreadable one (error); JSON and certificate saves go through
 * WriteFileAtomic. The account key takes its own route, a hard link that fails when the name is
 * taken, so a key already on disk is not replaced.
 */
#include "acme/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "acme/challenge_board.h"
#include "core/log.h"

namespace qm::acme {
namespace fs = std::filesystem;
namespace {

constexpr int kDirMode = 0700;
constexpr int kFileMode = 0600;

// Call this straight after the failing call: a later close or unlink may overwrite errno, which is
// why the writers below store the text before they clean up.
std::string ErrnoText() { return std::strerror(errno); }

// Creates `dir` (and missing parents) and makes sure it is 0700 and a real directory.
Status EnsurePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failf("ACME storage: creating {}: {}", dir.string(), ec.message());
  struct stat st;
  // lstat does not follow a link in the last path component, so a symbolic link to a directory is
  // refused by the S_ISDIR check below.
  if (lstat(dir.c_str(), &st) != 0) return Failf("ACME storage: {}: {}", dir.string(), ErrnoText());
  if (!S_ISDIR(st.st_mode)) return Failf("ACME storage: {} is not a directory", dir.string());
  // The mask includes the set-id and sticky bits, so 02700 is reset as well. A folder just created
  // has the umask's mode and is usually narrowed here too.
  if ((st.st_mode & 07777) != kDirMode && chmod(dir.c_str(), kDirMode) != 0) {
    return Failf("ACME storage: making {} private: {}", dir.string(), ErrnoText());
  }
  return Ok();
}

// nullopt when the file does not exist.
Result<std::optional<std::string>> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream does not tell why opening failed, so the file's existence decides between
    // "nothing stored yet" and an error.
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    return Failf("ACME storage: cannot read {}", path.string());
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

// write may take fewer bytes than offered, so the loop drops what was written and offers the rest;
// a call interrupted by a signal is repeated. The error is the bare errno text, to which callers
// add the path.
Status WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText());
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A new or renamed directory entry is durable only once the folder itself is synced; syncing the
// file alone does not cover its name.
Status SyncDir(const fs::path& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText());
  int rc = fsync(fd);
  close(fd);
  if (rc != 0) return Fail(ErrnoText());
  return Ok();
}

}  // namespace

std::string CaFolderName(std::string_view directory_url) {
  if (size_t p = directory_url.find("://"); p != std::string_view::npos) {
    directory_url.remove_prefix(p + 3);
  }
  while (directory_url.ends_with('/')) directory_url.remove_suffix(1);
  std::string out;
  for (char c : directory_url) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
    out += keep ? c : '_';
  }
  // Appended to the root, these names would mean the root itself or its parent; the underscore
  // turns them into ordinary names such as "_" and "_..".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// The temporary name is fixed, so two writers of the same path must not run at once: they would
// truncate each other's file. It lies beside the target because rename works only within one file
// system.
Status WriteFileAtomic(const fs::path& path, std::string_view content, int mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC discards what an interrupted write left behind, and O_NOFOLLOW makes the open fail if
  // the temporary name is a symbolic link.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Failf("ACME storage: writing {}: {}", tmp.string(), ErrnoText());
  // O_CREAT's mode does not apply to a leftover temporary file; set it explicitly.
  Status s = fchmod(fd, static_cast<mode_t>(mode)) == 0 ? WriteAll(fd, content) : Fail(ErrnoText());
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (s && fsync(fd) != 0) s = Fail(ErrnoText());
  close(fd);
  if (s && rename(tmp.c_str(), path.c_str()) != 0) s = Fail(ErrnoText());
  if (!s) {
    unlink(tmp.c_str());
    return Failf("ACME storage: writing {}: {}", path.string(), s.error().message);
  }
  // The new content is already in place here, so this error means that the rename may not survive
  // a crash, not that the old file is still there.
  if (Status d = SyncDir(path.parent_path()); !d) {
    return Failf("ACME storage: syncing {}: {}", path.parent_path().string(), d.error().message);
  }
  return Ok();
}

Result<Storage> Storage::Open(const fs::path& root, std::string_view directory_url) {
  if (root.empty()) return Fail("ACME storage: no directory configured");
  if (Status s = EnsurePrivateDir(root); !s) return std::unexpected(s.error());
  fs::path ca_dir = root / CaFolderName(directory_url);
  if (Status s = EnsurePrivateDir(ca_dir); !s) return std::unexpected(s.error());
  return Storage(std::move(ca_dir));
}

fs::path Storage::HostDir(std::string_view host) const {
  // Host names were validated by the caller ([a-z0-9.-], no leading dot); normalising again
  // keeps a file name from ever leaving the folder.
  std::string name = NormalizeHost(host);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  // The leading-dot test also catches "." and "..", which would otherwise resolve to the certs
  // folder or its parent.
  if (name.empty() || name.starts_with('.')) name = "_" + name;
  return ca_dir_ / "certs" / name;
}

Result<PkeyPtr> Storage::LoadOrCreateAccountKey() {
  fs::path path = ca_dir_ / "account.key";
  // Two rounds are enough for a race: the first finds no key and loses to another process, the
  // second reads the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::optional<std::string>> pem = ReadFile(path);
    if (!pem) return std::unexpected(pem.error());
    if (*pem) {
      Result<PkeyPtr> key = PrivateKeyFromPem(**pem);
      // A key that does not parse ends the call instead of leading to a new one, because the
      // registered account is bound to the old key.
      if (!key) return Failf("ACME account key {}: {}", path.string(), key.error().message);
      return key;
    }
    Result<PkeyPtr> key = GenerateP256Key();
    if (!key) return std::unexpected(key.error());
    Result<std::string> text = PrivateKeyToPem(key->get());
    if (!text) return std::unexpected(text.error());
    // Written in place with O_EXCL rather than renamed: two processes starting together
    // must end up with one account key, not each with its own.
    fs::path tmp = path;
    tmp += "." + std::to_string(getpid()) + ".new";
    // The process id keeps concurrent processes on separate names. A leftover from an earlier
    // process with the same id has to go first, or O_EXCL would fail.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0) return Failf("ACME account key {}: {}", tmp.string(), ErrnoText());
    Status s = WriteAll(fd, *text);
    if (s && fsync(fd) != 0) s = Fail(ErrnoText());
    close(fd);
    // link publishes the finished, synced file under its final name and fails with EEXIST if that
    // name is taken, so a reader finds either no key or a complete one.
    if (s && link(tmp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) {
        unlink(tmp.c_str());
        continue;  // another process won the race; read its key
      }
      s = Fail(ErrnoText());
    }
    // After a successful link both names refer to the same file, so this removes just the extra
    // name; after a failure it removes the partial file.
    unlink(tmp.c_str());
    if (!s) return Failf("ACME account key {}: {}", path.string(), s.error().message);
    if (Status d = SyncDir(ca_dir_); !d) return std::unexpected(d.error());
    QM_LOG("acme: created a new account key in {}", path.string());
    return key;
  }
  // Reached when link reported an existing name in both rounds but the read in between found no
  // file, as with a dangling symbolic link.
  return Failf("ACME account key {}: cannot be created", path.string());
}

Result<std::optional<AccountRecord>> Storage::LoadAccount() const {
  Result<std::optional<std::string>> text = ReadFile(ca_dir_ / "account.json");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<AccountRecord>();
  // With exceptions switched off, bad JSON yields a discarded value, for which is_object is false,
  // so damage ends in the error below rather than a throw.
  nlohmann::json j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j["url"].is_string()) {
    return Failf("ACME storage: {} is damaged", (ca_dir_ / "account.json").string());
  }
  AccountRecord r;
  r.url = j["url"].get<std::string>();
  if (j.contains("email") && j["email"].is_string()) r.email = j["email"].get<std::string>();
  return std::optional<AccountRecord>(std::move(r));
}

Status Storage::SaveAccount(const AccountRecord& record) {
  nlohmann::json j = {{"url", record.url}, {"email", record.email}};
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
  // from dump.
  return WriteFileAtomic(ca_dir_ / "account.json",
                         j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                         kFileMode);
}

Result<std::optional<StoredCertificate>> Storage::LoadCertificate(std::string_view host) const {
  fs::path dir = HostDir(host);
  Result<std::optional<std::string>> chain = ReadFile(dir / "cert.pem");
  if (!chain) return std::unexpected(chain.error());
  Result<std::optional<std::string>> key = ReadFile(dir / "key.pem");
  if (!key) return std::unexpected(key.error());
  // One file without the other counts as nothing stored. That state arises when a first save stops
  // after the key and before the chain.
  if (!*chain || !*key) return std::optional<StoredCertificate>();
  return std::optional<StoredCertificate>(StoredCertificate{std::move(**chain), std::move(**key)});
}

Status Storage::SaveCertificate(std::string_view host, const StoredCertificate& cert) {
  fs::path dir = HostDir(host);
  // EnsurePrivateDir narrows only the folder it is given, so "certs" needs its own call before the
  // host folder.
  if (Status s = EnsurePrivateDir(dir.parent_path()); !s) return s;
  if (Status s = EnsurePrivateDir(dir); !s) return s;
  // The key first: a crash between the two writes leaves a new key beside the old chain,
  // which the loader rejects as a mismatch and reissues, rather than the reverse.
  if (Status s = WriteFileAtomic(dir / "key.pem", cert.key_pem, kFileMode); !s) return s;
  return WriteFileAtomic(dir / "cert.pem", cert.chain_pem, kFileMode);
}

// Unlike LoadAccount this reports no error: a lost record costs only the back-off. Fields are read
// one by one, so a missing or mistyped one keeps its default while the others still load.
RenewalRecord Storage::LoadRenewal(std::string_view host) const {
  RenewalRecord r;
  Result<std::optional<std::string>> text = ReadFile(HostDir(host) / "renewal.json");
  if (!text || !*text) return r;
  nlohmann::json j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object()) return r;
  if (j.contains("failures") && j["failures"].is_number_integer()) {
    r.failures = std::max(0, j["failures"].get<int>());
  }
  if (j.contains("next_attempt") && j["next_attempt"].is_number_integer()) {
    r.next_attempt = TimePoint(std::chrono::seconds(j["next_attempt"].get<int64_t>()));
  }
  if (j.contains("last_error") && j["last_error"].is_string()) {
    r.last_error = j["last_error"].get<std::string>();
  }
  return r;
}

Status Storage::SaveRenewal(std::string_view host, const RenewalRecord& record) {
  fs::path dir = HostDir(host);
  if (Status s = EnsurePrivateDir(dir.parent_path()); !s) return s;
  if (Status s = EnsurePrivateDir(dir); !s) return s;
  // The time is stored as whole seconds since the epoch, so a reloaded next_attempt can be up to a
  // second off the saved one.
  nlohmann::json j = {{"failures", record.failures},
                      {"next_attempt", std::chrono::duration_cast<std::chrono::seconds>(
                                           record.next_attempt.time_since_epoch())
                                           .count()},
                      {"last_error", record.last_error}};
  return WriteFileAtomic(dir / "renewal.json",
                         j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                         kFileMode);
}

}  // namespace qm::acme
