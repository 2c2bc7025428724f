/*
 * Replaces the program's file on disk with a newer build. UpdateTheApp drives the steps: archive
 * and signature are downloaded into memory, the signature is checked before libzip sees a byte,
 * and the entry's recorded CRC is compared with that of the current file. Only if they differ does
 * ReadEntry unpack the entry and ReplaceExecutable swap it in. The disk is first written in that
 * last step, so earlier failures leave the executable as it was.
 */
#include "ops/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "ops/crc_file.h"
#include "ops/self_path.h"
#include "ops/signature.h"
#include "ops/update_build_settings.h"

namespace qm::ops {
namespace {

constexpr const char* kOS = "linux";
constexpr const char* kArch = "amd64";
// The entry that is the executable. Only this exact name: a prefix match would also take
// companions such as "quillmere-agent" and install them over the server.
constexpr std::string_view kEntryName = "quillmere";
// Leaves ample room for the 88 Base64 characters of a signature plus white space, while keeping a
// wrong answer small.
constexpr size_t kMaxSignatureBytes = 4096;

std::string ParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reports only the system's error text; ReplaceExecutable adds the path. Short writes are
// continued from where they stopped.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes `content` to `<path>_` (replacing a leftover from an earlier run), syncs it, renames
// it over `path` and syncs the directory: after a crash either the old or the new file is
// there, never part of one.
Status ReplaceExecutable(const std::string& path, std::string_view content) {
  // A sibling such as "/opt/qm/quillmere_" is in the same directory as the target, and rename()
  // can replace a file atomically only within one file system.
  const std::string tmp = path + "_";
  // ENOENT is the usual case: no leftover to remove.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return Failf("removing {}: {}", tmp, std::strerror(errno));
  }
  // O_EXCL insists on a new file, so anything that has appeared under this name since the unlink
  // makes open fail rather than being written through.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Failf("creating {}: {}", tmp, std::strerror(errno));
  Status st = WriteAll(fd, content);
  if (st && fchmod(fd, 0755) != 0) st = Fail(std::strerror(errno));  // whatever the umask
  // Must come before the rename; otherwise the new name could reach the disk ahead of the content
  // and a crash leave a damaged executable.
  if (st && fsync(fd) != 0) st = Fail(std::strerror(errno));
  if (close(fd) != 0 && st) st = Fail(std::strerror(errno));
  if (!st) {
    unlink(tmp.c_str());
    return Failf("writing {}: {}", tmp, st.error().message);
  }
  // Only the directory entry changes. The running process keeps the old file's content, whereas
  // Linux refuses to open a running executable for writing.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Failf("renaming {} to {}: {}", tmp, path, std::strerror(err));
  }
  // The new file is already in place here, so failing to open or sync the directory does not turn
  // the update into an error.
  if (int dir = open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Ok();
}

// Unpacks one entry into a buffer of the size the archive states. The caller must have checked
// `size` against the limit, since it is allocated in full up front.
Result<std::string> ReadEntry(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return Failf("opening the entry: {}", zip_strerror(archive));
  std::string content(size, '\0');
  zip_uint64_t done = 0;
  Status st;
  while (true) {
    // Reading on to the end (one byte of room more) is what makes libzip check the CRC.
    char extra;
    // With a size of 10, reads fill the buffer until `done` is 10; the next asks for one byte into
    // `extra`. A result of 0 is the expected end, while 1 means the entry is longer than stated.
    // An entry of size 0 goes straight to `extra`.
    char* at = done < size ? content.data() + done : &extra;
    zip_uint64_t room = done < size ? size - done : 1;
    zip_int64_t n = zip_fread(file, at, room);
    if (n < 0) {
      st = Failf("reading the entry: {}", zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    if (done >= size) {
      st = Fail("the entry is longer than the archive says");
      break;
    }
    done += static_cast<zip_uint64_t>(n);
  }
  if (st && done != size) st = Fail("the entry is shorter than the archive says");
  // Closing happens on every path once the entry is open, but its error counts only if nothing
  // failed earlier.
  if (zip_fclose(file) != 0 && st) st = Fail("reading the entry: checksum or read error");
  if (!st) return std::unexpected(st.error());
  return content;
}

}  // namespace

UpdateConfig UpdateConfigFromBuild() {
  UpdateConfig config;
  // A variable that is set but empty counts as unset.
  const char* url = std::getenv("QM_UPDATE_URL");
  config.url = url && *url
                   ? std::string(url)
                   : fmt::format("https://{}/quillmere-{}-{}.zip", build::kUpdateHost, kOS, kArch);
  config.public_key_pem = build::kUpdatePublicKeyPem;
  return config;
}

Status UpdateTheApp(const UpdateConfig& config, std::FILE* out) {
  // Refused before any network traffic, as nothing fetched could be verified.
  if (config.public_key_pem.empty()) {
    return Fail("this build carries no release signing key, so it cannot check an update");
  }
  // 1-2. Download.
  auto archive_bytes = Download(config.url, config.limits);
  if (!archive_bytes) return std::unexpected(archive_bytes.error());
  QM_LOG("downloaded quillmere for {}-{}", kOS, kArch);

  // 3. The running executable and its fingerprint.
  std::string path = config.executable_path;
  if (path.empty()) {
    auto self = ExecutablePath();
    if (!self) return std::unexpected(self.error());
    path = *self;
  }
  auto fingerprint = CRCFile(path);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  QM_LOG("hash: {}", *fingerprint);

  // 5 (before the archive is parsed at all). Authenticity of the whole archive.
  DownloadLimits signature_limits = config.limits;
  // The copy keeps the configured timeouts; only the size limit is tightened.
  signature_limits.max_bytes = kMaxSignatureBytes;
  auto published = Download(config.url + ".sig", signature_limits);
  if (!published) return Failf("fetching the signature: {}", published.error().message);
  auto signature = DecodeSignature(*published);
  if (!signature) return std::unexpected(signature.error());
  // Checks the very buffer that is parsed below, so what was verified and what is installed cannot
  // differ.
  if (auto st = VerifyEd25519(*archive_bytes, *signature, config.public_key_pem); !st) {
    return std::unexpected(st.error());
  }

  // 4. Open the archive from memory.
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* source =
      zip_source_buffer_create(archive_bytes->data(), archive_bytes->size(), 0, &zerr);
  if (!source) {
    // The text belongs to `zerr`, so it is copied before zip_error_fini releases it.
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return Failf("opening the archive: {}", msg);
  }
  zip_t* raw = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!raw) {
    std::string msg = zip_error_strerror(&zerr);
    // A failed open leaves the source with the caller. After a successful one the archive owns it,
    // so it is freed nowhere else.
    zip_source_free(source);
    zip_error_fini(&zerr);
    return Failf("opening the archive: {}", msg);
  }
  zip_error_fini(&zerr);
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, zip_discard);

  // 6. The executable's entry.
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  // The first entry with the exact name decides: every path beyond the name test returns.
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return Failf("reading the archive: {}", zip_strerror(archive.get()));
    }
    if (!(st.valid & ZIP_STAT_NAME) || st.name != kEntryName) continue;
    if (!(st.valid & ZIP_STAT_CRC) || !(st.valid & ZIP_STAT_SIZE)) {
      return Fail("the archive does not give the entry's size and checksum");
    }
    // Both sides come from CRCText, so leading zeros match: 0xabcd is "0000abcd" in each.
    const std::string entry_crc = CRCText(st.crc);
    QM_LOG("{} {}", st.name, entry_crc);
    if (entry_crc == *fingerprint) {
      std::fputs("already latest version\n", out);
      std::fflush(out);
      return Ok();
    }
    // The download limit covered only the compressed archive. The unpacked size can be far
    // greater, so it is checked before ReadEntry allocates it.
    if (st.size > config.limits.max_bytes) {
      return Failf("the entry is larger than {} bytes", config.limits.max_bytes);
    }
    auto content = ReadEntry(archive.get(), static_cast<zip_uint64_t>(i), st.size);
    // Errors from here on are logged by the caller (-update logs every error it returns).
    if (!content) return std::unexpected(content.error());
    if (auto written = ReplaceExecutable(path, *content); !written) return written;
    QM_LOG("replaced {}; the new build runs from the next start", path);
    return Ok();
  }
  return Ok();
}

}  // namespace qm::ops
