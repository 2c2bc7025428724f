/*
 * Keeps the shipping positions of each target in maps and mirrors them in the state file. Load
 * fills the maps before it hands the object out, so it needs no lock. After that, reads come from
 * memory, while a save replaces one target's entry and rewrites the whole file, host id line
 * included. The getters return copies, so a later save changes nothing a caller already holds.
 */
#include "agent/positions.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "agent/state_file.h"

namespace qm::agent {

// Saved positions are looked up by this text, so a change to a constant or to the 16-digit format
// would leave existing entries unmatched.
std::string TargetKey(const std::string& url) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{:016x}", h);
}

Result<std::unique_ptr<Positions>> Positions::Load(const std::string& state_file,
                                                   const std::string& host_id) {
  auto owned = std::make_unique<Positions>();
  Positions& p = *owned;
  p.state_file_ = state_file;
  p.host_id_ = host_id;
  std::ifstream in(state_file);
  if (!in) {
    if (errno == ENOENT) return owned;
    return Failf("reading {}: {}", state_file, std::strerror(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("file=")) {
      std::istringstream fields(line.substr(5));
      std::string target;
      FileId id;
      FilePosition pos;
      // The path comes last because it may hold blanks: the numbers are read word by word, then
      // the rest of the line is taken whole. A line with a missing or malformed number is skipped.
      if (!(fields >> target >> id.dev >> id.ino >> pos.offset)) continue;
      std::getline(fields >> std::ws, pos.path);
      p.files_[target][id] = pos;
    } else if (line.starts_with("glob=")) {
      // The search starts after "glob=": in "glob=ab /x y" the blank is at 7, which gives target
      // "ab" and glob "/x y".
      auto blank = line.find(' ', 5);
      if (blank == std::string::npos) continue;
      p.globs_[line.substr(5, blank - 5)].insert(line.substr(blank + 1));
    } else if (line.starts_with("journal=")) {
      auto blank = line.find(' ', 8);
      if (blank == std::string::npos) continue;
      p.journal_[line.substr(8, blank - 8)] = line.substr(blank + 1);
    }
  }
  return owned;
}

std::map<FileId, FilePosition> Positions::Files(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(target);
  return it == files_.end() ? std::map<FileId, FilePosition>{} : it->second;
}

std::string Positions::JournalCursor(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = journal_.find(target);
  return it == journal_.end() ? "" : it->second;
}

std::set<std::string> Positions::Globs(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = globs_.find(target);
  return it == globs_.end() ? std::set<std::string>{} : it->second;
}

Status Positions::SaveGlobs(const std::string& target, std::set<std::string> globs) {
  std::lock_guard lock(mu_);
  globs_[target] = std::move(globs);
  return WriteLocked();
}

Status Positions::SaveFiles(const std::string& target, std::map<FileId, FilePosition> files) {
  std::lock_guard lock(mu_);
  files_[target] = std::move(files);
  return WriteLocked();
}

Status Positions::SaveJournal(const std::string& target, std::string cursor) {
  std::lock_guard lock(mu_);
  journal_[target] = std::move(cursor);
  return WriteLocked();
}

// The caller must hold mu_. When the write fails the maps keep the new value, so the next save
// that succeeds includes it.
Status Positions::WriteLocked() {
  std::string out = "host_id=" + host_id_ + "\n";
  for (const auto& [target, files] : files_) {
    for (const auto& [id, pos] : files) {
      std::string path = pos.path;
      for (char& c : path)
        if (c == '\n') c = '?';
      out += fmt::format("file={} {} {} {} {}\n", target, id.dev, id.ino, pos.offset, path);
    }
  }
  for (const auto& [target, cursor] : journal_) out += fmt::format("journal={} {}\n", target, cursor);
  for (const auto& [target, globs] : globs_) {
    for (const auto& g : globs) {
      // A line break would split the entry, and an altered glob would no longer match, so such a
      // glob is left out.
      if (g.find('\n') == std::string::npos) out += fmt::format("glob={} {}\n", target, g);
    }
  }
  return WriteAtomically(state_file_, out);
}

}  // namespace qm::agent
