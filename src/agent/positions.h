#pragma once
// Where log shipping stands, kept in the agent's state file beside the host id, so a restart
// resumes where the server last answered 2xx: per ingest URL, each file's device, inode and
// offset, and the journal cursor.
//
// Lines added to the state file (the host id line stays first and unchanged):
//   file=<target> <device> <inode> <offset> <path>
//   journal=<target> <cursor>
//   glob=<target> <glob>          (globs whose files were seen: a new glob starts at the end)
// where <target> is a hash of the ingest URL (the URL holds a source token).
//
// Thread-safe: every member takes a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"

namespace qm::agent {

struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

struct FilePosition {
  int64_t offset = 0;
  std::string path;  // where it was last seen (informational)
};

// The short name of a target in the state file.
std::string TargetKey(const std::string& url);

class Positions {
 public:
  // Reads the state file's shipping lines; a missing file gives none. `host_id` is what the
  // file's first line keeps.
  static Result<std::unique_ptr<Positions>> Load(const std::string& state_file, const std::string& host_id);

  std::map<FileId, FilePosition> Files(const std::string& target) const;
  std::string JournalCursor(const std::string& target) const;
  std::set<std::string> Globs(const std::string& target) const;

  // Replace `target`'s positions and write the state file (atomically).
  Status SaveFiles(const std::string& target, std::map<FileId, FilePosition> files);
  Status SaveJournal(const std::string& target, std::string cursor);
  Status SaveGlobs(const std::string& target, std::set<std::string> globs);

 private:
  Status WriteLocked();

  mutable std::mutex mu_;
  std::string state_file_, host_id_;
  std::map<std::string, std::map<FileId, FilePosition>> files_;
  std::map<std::string, std::string> journal_;
  std::map<std::string, std::set<std::string>> globs_;
};

}  // namespace qm::agent
