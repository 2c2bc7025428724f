#pragma once
// Follows the files matching a set of globs and turns their lines into documents
// ({"time","host","file","msg"}, see log_doc.h).
//
// - A file is known by its device and inode, so a renamed file (rename-and-create rotation)
//   is read to its end through the descriptor kept open, while the new file under the old
//   name is read from its start. A file that shrinks below the read position (copytruncate)
//   is read again from its start. A file that disappears is read to its end and let go once
//   its lines are stored and it has stayed still for a while.
// - New files matching a glob are picked up at each scan (every 250 ms), from their start.
//   Files that exist when their glob is first used (not in `known_globs`) start at their end
//   unless `from_beginning`. A file known from the saved positions that was renamed while the agent
//   was stopped is found in its old directory and read to its end.
// - Lines end with LF (a CR before it is dropped); blank lines are skipped; a line longer than
//   kMaxLineBytes is cut and the rest of it skipped. With `multiline`, a line that starts with
//   a blank or tab joins the one before it (held until the next line or 500 ms of quiet).
// - A file that cannot be opened is logged once and tried again at each scan.
// - Memory: per file, one read buffer (64 KiB plus at most one line) and one record.
//
// Positions: `Accepted()` makes the end of every line handed to the batch so far the file's
// committed position; only committed positions are reported for the state file.
// Not thread-safe.
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/batch.h"
#include "agent/positions.h"

namespace qm::agent {

struct FileTailOptions {
  std::vector<std::string> globs;
  std::string host;
  bool from_beginning = false;
  bool multiline = false;
};

class FileTailer {
 public:
  // `saved`: the committed positions of an earlier run; `known_globs`: the globs an earlier run
  // used already.
  FileTailer(FileTailOptions options, std::map<FileId, FilePosition> saved,
             std::set<std::string> known_globs);
  ~FileTailer();
  FileTailer(const FileTailer&) = delete;
  FileTailer& operator=(const FileTailer&) = delete;

  // Adds the documents that are ready to `batch` until it is full; true when any was added.
  bool Fill(Batch& batch);
  // Where each file stands after the lines handed out so far (what a batch sealed now covers).
  std::map<FileId, FilePosition> Sent() const;
  // The batch sealed at `sent` (from Sent()) is stored.
  void Accepted(const std::map<FileId, FilePosition>& sent);
  // Everything handed out so far is stored.
  void Accepted() { Accepted(Sent()); }
  std::map<FileId, FilePosition> Committed() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Record {
    std::string text;
    int64_t end = 0;  // file offset after its last line
  };
  struct Tracked {
    FileId id;
    std::string path;
    int fd = -1;
    std::string buf;       // bytes read and not yet made into lines
    size_t head = 0;       // first unused byte of buf
    int64_t base = 0;      // file offset of buf[0]
    bool skipping = false;  // dropping the rest of an over-long line
    std::string cut;        // the kept start of that line
    std::optional<Record> current;  // multi-line record still growing
    Clock::time_point current_at{};
    std::optional<Record> ready;  // formed, waiting for room in a batch
    int64_t sent = 0;        // end of the last line handed to the batch
    int64_t committed = 0;   // end of the last line stored
    bool gone = false;       // its path no longer names it
    Clock::time_point last_data{};
  };

  void Scan();
  void FindRotatedAway(const std::map<FileId, std::string>& seen);
  // `glob`: the glob that matched it ("" for a file found otherwise).
  void Track(const std::string& path, const struct ::stat& st, const std::string& glob);
  bool FillFrom(Tracked& t, Batch& batch);
  std::optional<Record> NextLine(Tracked& t, bool at_end_ok);
  void CheckTruncated(Tracked& t);

  FileTailOptions options_;
  std::map<FileId, FilePosition> saved_;
  std::set<std::string> known_globs_;
  bool first_scan_ = true;
  Clock::time_point last_scan_{};
  FileId resume_{};  // where the next Fill starts
  std::map<FileId, std::unique_ptr<Tracked>> files_;
  std::set<std::string> warned_;  // paths whose open failure was logged
};

}  // namespace qm::agent
