/*
 * Turns bytes from many growing files into documents and tracks how far each file has got. Fill
 * rescans the globs when due, then lets the files take turns: FillFrom asks NextLine for lines,
 * shapes them into a record and offers it to the batch. Three positions follow one another per
 * file: read (base plus buffer), sent (handed to a batch) and committed (stored). The caller takes
 * Sent() when it seals a batch and passes it to Accepted() once that batch is stored; Committed()
 * is what may be saved for a restart.
 */
#include "agent/file_tail.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/log_doc.h"
#include "core/log.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;

constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kScanEvery = std::chrono::milliseconds(250);
constexpr auto kMultilineQuiet = std::chrono::milliseconds(500);
// A file whose name went elsewhere may still be written by a program that has not reopened
// its log yet: it is kept this long after its last new byte.
constexpr auto kGoneGrace = std::chrono::seconds(5);

// An empty string counts as blank too. FillFrom relies on that when it looks at the first
// character of a line.
bool Blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

int64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

}  // namespace

FileTailer::FileTailer(FileTailOptions options, std::map<FileId, FilePosition> saved,
                       std::set<std::string> known_globs)
    : options_(std::move(options)), saved_(std::move(saved)), known_globs_(std::move(known_globs)) {
  // Scanning here fixes the start offsets now, so lines written between construction and the first
  // Fill are not skipped.
  Scan();
}

FileTailer::~FileTailer() {
  for (auto& [id, t] : files_)
    if (t->fd >= 0) ::close(t->fd);
}

void FileTailer::Track(const std::string& path, const struct ::stat& st, const std::string& glob) {
  FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  if (auto it = files_.find(id); it != files_.end()) {
    it->second->path = path;  // renamed, or seen again under its name
    it->second->gone = false;
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (warned_.insert(path).second) {
      QM_LOG("WARN: cannot read {}: {}; the other files go on", path, std::strerror(errno));
    }
    return;
  }
  if (warned_.erase(path) > 0) QM_LOG("{} can be read now", path);
  int64_t start = 0;
  // A saved position is used once and then erased. If it lies past the end, say 900 in a file of
  // 400 bytes, the file has been cut or replaced and is read from 0.
  if (auto s = saved_.find(id); s != saved_.end()) {
    start = s->second.offset <= st.st_size ? s->second.offset : 0;
    saved_.erase(s);
  } else if (first_scan_ && !glob.empty() && !known_globs_.contains(glob) &&
             !options_.from_beginning) {
    // A file already there when its glob is first used starts at its end, so old content is not
    // shipped.
    start = st.st_size;
  }
  auto t = std::make_unique<Tracked>();
  t->id = id;
  t->path = path;
  t->fd = fd;
  t->base = t->sent = t->committed = start;
  t->last_data = Clock::now();
  files_.emplace(id, std::move(t));
}

void FileTailer::Scan() {
  last_scan_ = Clock::now();
  std::map<FileId, std::string> seen;
  for (const auto& pattern : options_.globs) {
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        struct stat st;
        std::string path = g.gl_pathv[i];
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Keyed by device and inode, so a file matched by two globs is tracked once, under the
        // path seen last.
        seen[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}] = path;
        Track(path, st, pattern);
      }
    }
    ::globfree(&g);
  }
  // Needs the entries left in saved_ after the globs have claimed theirs, and runs while
  // first_scan_ is still set.
  if (first_scan_) FindRotatedAway(seen);
  for (auto& [id, t] : files_) {
    if (!seen.contains(id) && !t->gone) t->gone = true;
  }
  first_scan_ = false;
}

void FileTailer::FindRotatedAway(const std::map<FileId, std::string>& seen) {
  // A file renamed while the agent was stopped (rotated next to its old name) still holds
  // the lines after its saved position: it is read to its end under the name it was shipped as.
  std::map<std::string, std::vector<FileId>> by_dir;
  for (const auto& [id, pos] : saved_) {
    if (!seen.contains(id) && pos.path.starts_with("/")) {
      by_dir[fs::path(pos.path).parent_path().string()].push_back(id);
    }
  }
  for (const auto& [dir, ids] : by_dir) {
    // With an error_code an unreadable directory ends the loop without throwing; the count bounds
    // the work in a huge one.
    std::error_code ec;
    size_t looked = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && looked < 10000;
         it.increment(ec), ++looked) {
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      // Copied before Track, which erases the saved entry it uses.
      std::string shipped_as = saved_[id].path;
      Track(it->path().string(), st, "");
      if (auto t = files_.find(id); t != files_.end()) {
        t->second->path = shipped_as;
        t->second->gone = true;
      }
    }
  }
}

void FileTailer::CheckTruncated(Tracked& t) {
  struct stat st;
  if (::fstat(t.fd, &st) != 0) return;
  // Compares the size with the end of what was read. With base 65536 and 1000 bytes buffered, any
  // size below 66536 means the file was cut.
  if (st.st_size >= t.base + static_cast<int64_t>(t.buf.size())) return;
  QM_LOG("{} shrank below the read position: reading it again from its start", t.path);
  t.buf.clear();
  t.head = 0;
  t.base = 0;
  t.skipping = false;
  t.cut.clear();
  // What was read before is still shipped; its positions now mean the new start.
  if (t.current) t.current->end = 0;
  if (t.ready) t.ready->end = 0;
  t.sent = 0;
}

// Returns the next line without its line end, reading more when the buffer holds no LF. Returns
// nothing at the end of the data or on a read error. With `at_end_ok` an unfinished last line is
// returned as well.
std::optional<FileTailer::Record> FileTailer::NextLine(Tracked& t, bool at_end_ok) {
  for (;;) {
    size_t nl = t.buf.find('\n', t.head);
    if (nl != std::string::npos) {
      Record r;
      r.end = t.base + static_cast<int64_t>(nl) + 1;
      if (t.skipping) {
        r.text = std::move(t.cut);
        t.cut.clear();
        t.skipping = false;
      } else {
        size_t len = nl - t.head;
        // The test for len > 0 keeps an empty line from looking at the byte before its own start.
        if (len > 0 && t.buf[nl - 1] == '\r') --len;
        r.text.assign(t.buf, t.head, len);
      }
      t.head = nl + 1;
      // Used bytes are removed once a chunk's worth has gathered, since erasing after each line
      // would move the rest of the buffer every time.
      if (t.head >= kReadChunk) {
        t.buf.erase(0, t.head);
        t.base += static_cast<int64_t>(t.head);
        t.head = 0;
      }
      return r;
    }
    size_t avail = t.buf.size() - t.head;
    if (!t.skipping && avail > kMaxLineBytes) {
      // Cut as the server cuts a long line; the rest of it is read and dropped.
      size_t cut = kMaxLineBytes;
      while (cut > 0 && (static_cast<unsigned char>(t.buf[t.head + cut]) & 0xC0) == 0x80) --cut;
      // `cut` has been moved back to the start of a UTF-8 character. If it fell on the A9 of C3
      // A9, it steps back to C3 and both bytes are left out.
      t.cut.assign(t.buf, t.head, cut);
      t.skipping = true;
    }
    if (t.skipping) {
      // The base advances past the dropped bytes, so the next read offset and the line's final
      // `end` remain true file offsets.
      t.base += static_cast<int64_t>(t.buf.size());
      t.buf.clear();
      t.head = 0;
    } else if (t.head > 0) {
      t.buf.erase(0, t.head);
      t.base += static_cast<int64_t>(t.head);
      t.head = 0;
    }
    size_t have = t.buf.size();
    t.buf.resize(have + kReadChunk);
    ssize_t n = ::pread(t.fd, t.buf.data() + have, kReadChunk, t.base + static_cast<int64_t>(have));
    t.buf.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (warned_.insert(t.path).second) {
        QM_LOG("WARN: reading {}: {}; the other files go on", t.path, std::strerror(errno));
      }
      return std::nullopt;
    }
    if (n > 0) {
      t.last_data = Clock::now();
      continue;
    }
    // At the end of the file with no line end: a file that is let go gives its last line.
    if (at_end_ok && (t.skipping || !t.buf.empty())) {
      Record r;
      r.end = t.base + static_cast<int64_t>(t.buf.size());
      r.text = t.skipping ? std::move(t.cut) : std::move(t.buf);
      t.cut.clear();
      t.skipping = false;
      t.base = r.end;
      t.buf.clear();
      t.head = 0;
      return r;
    }
    if (t.buf.empty() && t.buf.capacity() > kReadChunk) t.buf.shrink_to_fit();
    return std::nullopt;
  }
}

// Moves records from this file into the batch until the batch refuses one or no line is ready. A
// refused record stays in `ready` and is offered first on the next call.
bool FileTailer::FillFrom(Tracked& t, Batch& batch) {
  bool added = false;
  CheckTruncated(t);
  const auto now = Clock::now();
  const bool ending = t.gone && now - t.last_data >= kGoneGrace;
  for (;;) {
    if (t.ready) {
      std::string doc = Document(NowMicros(), {{"host", options_.host}, {"file", t.path}},
                                 t.ready->text);
      if (!batch.TryAdd(doc)) return added;
      // Advanced after the batch took the document, so a refused record is not counted as sent.
      t.sent = t.ready->end;
      t.ready.reset();
      added = true;
      continue;
    }
    auto line = NextLine(t, ending);
    if (!line) {
      if (t.current && (ending || Clock::now() - t.current_at >= kMultilineQuiet)) {
        t.ready = std::move(t.current);
        t.current.reset();
        continue;
      }
      return added;
    }
    if (Blank(line->text)) {
      // Blank lines may advance the position just when no record is held back. Otherwise `sent`
      // would pass a record not yet handed over, and a restart would lose it.
      if (!t.current && !t.ready) t.sent = line->end;
      continue;
    }
    if (!options_.multiline) {
      t.ready = std::move(line);
      continue;
    }
    if (t.current && (line->text[0] == ' ' || line->text[0] == '\t')) {
      // Once the record has reached kMaxLineBytes, further lines are dropped, but `end` still
      // moves past them.
      if (t.current->text.size() < kMaxLineBytes) t.current->text += "\n" + line->text;
      t.current->end = line->end;
      t.current_at = Clock::now();
      continue;
    }
    // A line that does not continue the record completes it. The finished one goes out on the next
    // turn of the loop while the new line starts collecting.
    if (t.current) t.ready = std::move(t.current);
    t.current = std::move(line);
    t.current_at = Clock::now();
  }
}

bool FileTailer::Fill(Batch& batch) {
  if (Clock::now() - last_scan_ >= kScanEvery) Scan();
  // Files take turns at the front, so one busy file does not hold the others back.
  std::vector<FileId> order;
  // With files A, B and C and a batch that filled up at B, resume_ is C and the order is C, A, B.
  // The ids are copied because the loop below may erase entries.
  for (auto it = files_.lower_bound(resume_); it != files_.end(); ++it) order.push_back(it->first);
  for (auto it = files_.begin(); it != files_.end() && it->first < resume_; ++it) {
    order.push_back(it->first);
  }
  bool added = false;
  for (const FileId& id : order) {
    auto it = files_.find(id);
    Tracked& t = *it->second;
    // FillFrom stands first so that it still runs when `added` is already true.
    added = FillFrom(t, batch) || added;
    // A file that is gone, read to its end, and whose lines are all stored is let go.
    bool drained = t.gone && !t.ready && !t.current && !t.skipping && t.buf.size() == t.head &&
                   t.committed == t.sent && t.sent == t.base + static_cast<int64_t>(t.head) &&
                   Clock::now() - t.last_data >= kGoneGrace;
    if (drained) {
      ::close(t.fd);
      files_.erase(it);
    }
    if (batch.full) {
      // Looked up by id, because the entry itself may just have been erased.
      auto after = files_.upper_bound(id);
      resume_ = after == files_.end() ? FileId{} : after->first;
      break;
    }
  }
  return added;
}

std::map<FileId, FilePosition> FileTailer::Sent() const {
  std::map<FileId, FilePosition> out;
  for (const auto& [id, t] : files_) out[id] = {t->sent, t->path};
  return out;
}

void FileTailer::Accepted(const std::map<FileId, FilePosition>& sent) {
  for (const auto& [id, pos] : sent) {
    // A file let go since the batch was sealed is simply skipped.
    if (auto it = files_.find(id); it != files_.end()) it->second->committed = pos.offset;
  }
}

std::map<FileId, FilePosition> FileTailer::Committed() const {
  std::map<FileId, FilePosition> out;
  for (const auto& [id, t] : files_) out[id] = {t->committed, t->path};
  return out;
}

}  // namespace qm::agent
