#pragma once
// Reads the systemd journal through sd-journal and turns each entry into a document:
// {"time","host","unit","msg","level",…} with MESSAGE as "msg", PRIORITY as "level" (its
// syslog name), _SYSTEMD_UNIT, SYSLOG_IDENTIFIER and _PID as members and the entry's own
// time as the document's time.
//
// It starts after `cursor` (the last entry stored), else at the journal's end (or its start
// with `from_beginning`). `Accepted()` makes the last entry handed to the batch the committed
// cursor. Not thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/batch.h"
#include "core/error.h"

namespace qm::agent {

struct JournalOptions {
  std::string directory;           // "" for the system's journal
  std::vector<std::string> units;  // entries of these units only; empty: all
  std::string host;
  bool from_beginning = false;
};

class JournalReader {
 public:
  static Result<std::unique_ptr<JournalReader>> Open(JournalOptions options, std::string cursor);
  ~JournalReader();

  // Adds the entries that are there to `batch` until it is full; true when any was added.
  bool Fill(Batch& batch);
  // The cursor of the last entry handed out (what a batch sealed now covers).
  const std::string& Sent() const { return sent_; }
  void Accepted(const std::string& sent) { committed_ = sent; }
  const std::string& Committed() const { return committed_; }

 private:
  JournalReader(JournalOptions options, std::string cursor)
      : options_(std::move(options)), sent_(cursor), committed_(std::move(cursor)) {}
  // The document of the entry the journal stands at, "" for an entry without a message.
  std::string EntryDocument();

  JournalOptions options_;
  void* journal_ = nullptr;  // sd_journal*
  struct Ready {
    std::string doc, cursor;
  };
  std::optional<Ready> ready_;
  std::string sent_, committed_;
};

}  // namespace qm::agent
