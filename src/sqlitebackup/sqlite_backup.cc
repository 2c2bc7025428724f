/*
 * Copies, compresses, decompresses and checks SQLite database files, each through one public
 * function that takes paths and returns a status. The three that write a file first refuse an
 * output path that exists, then call a private worker, and remove the output if the worker reports
 * a failure. The workers close their files and connections before they return, so the removal
 * comes after the last write. Steps that run after a failure keep the first error rather than
 * replace it.
 */
#include "sqlitebackup/sqlite_backup.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace qm::sqlitebackup {
namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

Result<DbPtr> OpenDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually hands back a handle even
  // when opening fails, and that handle must be closed too. It is null only when no memory was
  // left for it, and then the message comes from the code alone.
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return Failf("open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  // Waits up to 5000 ms for a lock held by another connection before giving up with a busy error.
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Status Copy(const std::string& source_path, const std::string& dest_path) {
  // The source is opened first and without the create flag, so a missing source fails before a
  // destination file is made.
  auto src = OpenDb(source_path, SQLITE_OPEN_READONLY);
  if (!src) return std::unexpected(src.error());
  auto dest = OpenDb(dest_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dest) return std::unexpected(dest.error());
  sqlite3_backup* backup = sqlite3_backup_init(dest->get(), "main", src->get(), "main");
  // SQLite records a failed backup_init in the destination connection, so the message is read from
  // there.
  if (backup == nullptr) return Failf("backup {}: {}", source_path, sqlite3_errmsg(dest->get()));
  // One step copies everything from one read snapshot (a live WAL database stays consistent).
  int rc = sqlite3_backup_step(backup, -1);
  // Releases the backup on success and failure alike. It must run before the early return below
  // and before the two connections close.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return Failf("backup {}: {}", source_path, sqlite3_errstr(rc));
  }
  if (int e = sqlite3_errcode(dest->get()); e != SQLITE_OK && e != SQLITE_DONE) {
    return Failf("backup {}: {}", source_path, sqlite3_errmsg(dest->get()));
  }
  return Ok();
}

Status Compress(const std::string& in_path, const std::string& out_path) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(in_path.c_str(), "rb"), std::fclose);
  if (!in) return Failf("open {}: cannot read", in_path);
  // The x refuses a file that already exists, and 9 asks for the strongest compression.
  gzFile out = gzopen(out_path.c_str(), "wbx9");
  if (out == nullptr) return Failf("create {}: cannot write", out_path);
  std::vector<char> buf(1 << 16);
  Status st = Ok();
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int err = 0;
      st = Failf("compress {}: {}", in_path, gzerror(out, &err));
      break;
    }
    // A short read means the end of the file or an error, and ferror tells which. A file of
    // exactly 65536 bytes fills the buffer once, and the next read returns 0 and ends the loop.
    if (n < buf.size()) {
      if (std::ferror(in.get())) st = Failf("read {}: I/O error", in_path);
      break;
    }
  }
  // gzclose writes out the data still held back and the gzip trailer, so a full disk may show up
  // only here.
  if (gzclose(out) != Z_OK && st) st = Failf("write {}: I/O error", out_path);
  return st;
}

Status Decompress(const std::string& in_path, const std::string& out_path) {
  // gzread takes a file that is not gzip as plain text: check the magic first.
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(in_path.c_str(), "rb"), std::fclose);
    if (!f) return Failf("open {}: cannot read", in_path);
    unsigned char magic[2] = {0, 0};
    // A file shorter than two bytes, an empty one included, is turned away here as well.
    if (std::fread(magic, 1, 2, f.get()) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      return Failf("{} is not a gzip file", in_path);
    }
  }
  gzFile in = gzopen(in_path.c_str(), "rb");
  if (in == nullptr) return Failf("open {}: cannot read", in_path);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(out_path.c_str(), "wbx"), std::fclose);
  if (!out) {
    // in is a plain handle with no owner object, so this early return has to close it by hand.
    gzclose(in);
    return Failf("create {}: cannot write", out_path);
  }
  std::vector<char> buf(1 << 16);
  Status st = Ok();
  for (;;) {
    int n = gzread(in, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) {
      int err = 0;
      st = Failf("decompress {}: {}", in_path, gzerror(in, &err));
      break;
    }
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      st = Failf("write {}: I/O error", out_path);
      break;
    }
  }
  // A file cut inside the stream reads as a short end without error from gzread; zlib
  // reports it here.
  if (st) {
    int err = Z_OK;
    const char* text = gzerror(in, &err);
    // The text belongs to the gzip handle, so the message must be built before gzclose below.
    if (err != Z_OK && err != Z_STREAM_END) st = Failf("decompress {}: {}", in_path, text);
  }
  if (gzclose(in) != Z_OK && st) st = Failf("decompress {}: the gzip data is cut off or corrupt", in_path);
  // Forces the buffered bytes out while a failure can still be reported; the fclose run by the
  // owner of out has its result dropped.
  if ((std::fflush(out.get()) != 0 || std::ferror(out.get())) && st) {
    st = Failf("write {}: I/O error", out_path);
  }
  return st;
}

}  // namespace

Status GunzipFile(const std::string& in_path, const std::string& out_path) {
  if (std::filesystem::exists(out_path)) return Failf("decompress {}: {} exists", in_path, out_path);
  Status st = Decompress(in_path, out_path);
  if (!st) {
    std::error_code ec;
    // The overload with an error code does not throw, so the caller gets the reason of the failure
    // even if the removal fails too.
    std::filesystem::remove(out_path, ec);
  }
  return st;
}

Status CheckIntegrity(const std::string& path) {
  auto db = OpenDb(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  sqlite3_stmt* raw = nullptr;
  // The argument makes SQLite stop after 20 findings, which bounds the length of the error
  // message.
  if (sqlite3_prepare_v2(db->get(), "PRAGMA integrity_check(20)", -1, &raw, nullptr) != SQLITE_OK) {
    return Failf("{}: {}", path, sqlite3_errmsg(db->get()));
  }
  // Declared after db and therefore destroyed first, so the statement is finalized before its
  // connection closes.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  std::string findings;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(raw, 0);
    if (!findings.empty()) findings += "; ";
    findings += text ? reinterpret_cast<const char*>(text) : "";
  }
  // A page too damaged to read ends the check itself with an error.
  if (rc != SQLITE_DONE) return Failf("{} fails the integrity check: {}", path, sqlite3_errmsg(db->get()));
  // A sound database answers with the single row "ok". Findings come one to a row and are joined
  // with "; ", so they never equal it.
  if (findings != "ok") return Failf("{} fails the integrity check: {}", path, findings);
  return Ok();
}

Status CopyDatabase(const std::string& source_path, const std::string& dest_path) {
  // Never writes into (nor afterwards removes) a file that was there before.
  if (std::filesystem::exists(dest_path)) return Failf("backup {}: {} exists", source_path, dest_path);
  Status st = Copy(source_path, dest_path);
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(dest_path, ec);
  }
  return st;
}

Status GzipFile(const std::string& in_path, const std::string& out_path) {
  if (std::filesystem::exists(out_path)) return Failf("compress {}: {} exists", in_path, out_path);
  Status st = Compress(in_path, out_path);
  if (!st) {
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
  }
  return st;
}

}  // namespace qm::sqlitebackup
