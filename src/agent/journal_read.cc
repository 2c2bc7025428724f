#include "agent/journal_read.h"

#include <systemd/sd-journal.h>

#include <cstring>

#include "agent/log_doc.h"
#include "core/log.h"

namespace qm::agent {
namespace {

sd_journal* J(void* p) { return static_cast<sd_journal*>(p); }

// The value of FIELD in the current entry; nullopt when the entry has none.
std::optional<std::string_view> Field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t len = 0;
  if (sd_journal_get_data(j, name, &data, &len) < 0) return std::nullopt;
  std::string_view s(static_cast<const char*>(data), len);
  size_t prefix = std::strlen(name) + 1;  // "NAME="
  if (s.size() < prefix) return std::nullopt;
  return s.substr(prefix);
}

bool Digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<std::unique_ptr<JournalReader>> JournalReader::Open(JournalOptions options,
                                                           std::string cursor) {
  std::unique_ptr<JournalReader> r(new JournalReader(std::move(options), std::move(cursor)));
  sd_journal* j = nullptr;
  int rc = r->options_.directory.empty()
               ? sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY)
               : sd_journal_open_directory(&j, r->options_.directory.c_str(), 0);
  if (rc < 0) return Failf("opening the journal: {}", std::strerror(-rc));
  r->journal_ = j;
  // The longest message the server keeps (and a little room), not whole core dumps.
  sd_journal_set_data_threshold(j, kMaxLineBytes + 64);
  for (size_t i = 0; i < r->options_.units.size(); ++i) {
    std::string match = "_SYSTEMD_UNIT=" + r->options_.units[i];
    if (i > 0) sd_journal_add_disjunction(j);
    if ((rc = sd_journal_add_match(j, match.data(), match.size())) < 0) {
      return Failf("journal unit {}: {}", r->options_.units[i], std::strerror(-rc));
    }
  }
  // Sets up change notification, so entries and files added later are seen.
  (void)sd_journal_get_fd(j);
  if (!r->committed_.empty() && sd_journal_seek_cursor(j, r->committed_.c_str()) >= 0) {
    // The entry at the cursor was stored already; step past it when it is still there.
    if (sd_journal_next(j) > 0 && sd_journal_test_cursor(j, r->committed_.c_str()) <= 0) {
      sd_journal_previous(j);
    }
  } else if (r->options_.from_beginning) {
    sd_journal_seek_head(j);
  } else {
    sd_journal_seek_tail(j);
    // The last entry is where shipping starts after; it is kept as the committed cursor so a
    // restart before the first batch resumes here instead of at a later end.
    char* c = nullptr;
    if (sd_journal_previous(j) > 0 && sd_journal_get_cursor(j, &c) >= 0) {
      r->committed_ = r->sent_ = c;
      free(c);
    }
  }
  return r;
}

JournalReader::~JournalReader() {
  if (journal_) sd_journal_close(J(journal_));
}

std::string JournalReader::EntryDocument() {
  sd_journal* j = J(journal_);
  auto msg = Field(j, "MESSAGE");
  if (!msg) return "";
  uint64_t usec = 0;
  sd_journal_get_realtime_usec(j, &usec);
  std::vector<Member> m = {{"host", options_.host}};
  auto unit = Field(j, "_SYSTEMD_UNIT");
  if (unit) m.push_back({"unit", *unit});
  if (auto p = Field(j, "PRIORITY"); p && p->size() == 1 && (*p)[0] >= '0' && (*p)[0] <= '7') {
    static constexpr const char* kNames[] = {"emerg",   "alert",  "crit", "err",
                                             "warning", "notice", "info", "debug"};
    m.push_back({"level", kNames[(*p)[0] - '0']});
  }
  if (unit) m.push_back({"_SYSTEMD_UNIT", *unit});
  if (auto id = Field(j, "SYSLOG_IDENTIFIER")) m.push_back({"SYSLOG_IDENTIFIER", *id});
  if (auto pid = Field(j, "_PID")) m.push_back({"_PID", *pid, Digits(*pid)});
  return Document(static_cast<int64_t>(usec), m, *msg);
}

bool JournalReader::Fill(Batch& batch) {
  sd_journal* j = J(journal_);
  sd_journal_process(j);
  bool added = false;
  for (;;) {
    if (!ready_) {
      int rc = sd_journal_next(j);
      if (rc < 0) {
        QM_LOG("WARN: reading the journal: {}", std::strerror(-rc));
        return added;
      }
      if (rc == 0) return added;
      char* c = nullptr;
      if (sd_journal_get_cursor(j, &c) < 0) continue;
      ready_ = Ready{EntryDocument(), c};
      free(c);
    }
    if (!ready_->doc.empty() && !batch.TryAdd(ready_->doc)) return added;
    sent_ = std::move(ready_->cursor);
    ready_.reset();
    added = true;
  }
}

}  // namespace qm::agent
