#include "agent/ship.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "agent/batch.h"
#include "agent/file_tail.h"
#include "agent/journal_read.h"
#include "agent/log_post.h"
#include "core/log.h"

namespace qm::agent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdlePoll = std::chrono::milliseconds(100);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(30);

// Sleeps `d` unless a stop is requested first; false when it was.
bool SleepFor(std::stop_token stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void RunTarget(std::stop_token stop, ShipTarget target, FileTailOptions file_options,
               JournalOptions journal_options, Positions& positions, std::string user_agent) {
  const std::string key = TargetKey(target.url);
  const std::string where = RedactedURL(target.url);
  std::unique_ptr<FileTailer> files;
  if (!target.files.empty()) {
    files = std::make_unique<FileTailer>(file_options, positions.Files(key), positions.Globs(key));
    // Where each file starts is kept at once: a restart before the first batch is stored
    // must not take these files for new ones and start at their end again.
    (void)positions.SaveGlobs(key, {target.files.begin(), target.files.end()});
    if (auto st = positions.SaveFiles(key, files->Committed()); !st) {
      QM_LOG("WARN: {}", st.error().message);
    }
  }
  std::unique_ptr<JournalReader> journal;
  if (target.journal) {
    auto j = JournalReader::Open(journal_options, positions.JournalCursor(key));
    if (!j) {
      QM_LOG("WARN: the journal is not shipped to {}: {}", where, j.error().message);
    } else {
      journal = std::move(*j);
      if (!journal->Committed().empty()) (void)positions.SaveJournal(key, journal->Committed());
    }
  }
  std::string what = target.files.empty() ? ""
                     : fmt::format("{} {}", target.files.size(),
                                   target.files.size() == 1 ? "glob" : "globs");
  if (journal) what += what.empty() ? "the journal" : " and the journal";
  QM_LOG("shipping {} to {}", what.empty() ? "nothing" : what, where);

  // The reader fills the next batch while the last one is posted: at most two batches are
  // held, the sealed one and the one being filled.
  struct Sealed {
    std::string body;  // the batch, gzip-compressed
    size_t documents = 0;
    std::map<FileId, FilePosition> files;
    std::string cursor;
  };
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Sealed> sealed;                                  // waiting for or in its post
  std::optional<std::map<FileId, FilePosition>> stored_files;    // for the reader to apply
  std::optional<std::string> stored_cursor;

  std::jthread sender([&] {
    LogPoster poster(target.url, user_agent, [&stop] { return stop.stop_requested(); });
    bool failing = false;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, stop, [&] { return sealed.has_value(); })) return;
      }
      // The reader leaves the sealed batch alone until it is cleared below.
      auto retry = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
      for (;;) {
        auto st = poster.Post(sealed->body);
        if (st) break;
        if (stop.stop_requested()) return;
        QM_LOG("WARN: {} lines not stored yet, will retry in {}s: {}", sealed->documents,
               std::chrono::duration_cast<std::chrono::seconds>(retry).count(),
               st.error().message);
        failing = true;
        if (!SleepFor(stop, retry)) return;
        retry = std::min<Clock::duration>(retry * 2, kMaxRetry);
      }
      if (failing) QM_LOG("lines are stored at {} again", where);
      failing = false;
      // The reader writes the positions: the next post need not wait for the disk.
      std::lock_guard lock(mu);
      if (files) stored_files = std::move(sealed->files);
      if (journal) stored_cursor = std::move(sealed->cursor);
      sealed.reset();
      cv.notify_all();
    }
  });

  // Positions of a stored batch: taken by the tailers and written to the state file.
  auto apply_stored = [&] {
    std::optional<std::map<FileId, FilePosition>> f;
    std::optional<std::string> c;
    {
      std::lock_guard lock(mu);
      f.swap(stored_files);
      c.swap(stored_cursor);
    }
    if (f) {
      files->Accepted(*f);
      if (auto st = positions.SaveFiles(key, std::move(*f)); !st) {
        QM_LOG("WARN: {}", st.error().message);
      }
    }
    if (c && !c->empty()) {
      journal->Accepted(*c);
      if (auto st = positions.SaveJournal(key, *c); !st) QM_LOG("WARN: {}", st.error().message);
    }
  };

  Batch batch;
  bool catching_up = false;
  while (!stop.stop_requested()) {
    apply_stored();
    bool added = false;
    if (files) added = files->Fill(batch) || added;
    if (journal && !batch.full) added = journal->Fill(batch) || added;
    // A catch-up (the batch before was full) ends without waiting out the second: its last
    // lines go as soon as there is nothing more to read.
    const bool caught_up = !added && batch.documents > 0 && catching_up;
    if (!batch.Due(Clock::now()) && !caught_up) {
      if (!added && !SleepFor(stop, kIdlePoll)) break;
      continue;
    }
    catching_up = batch.full;
    // Compressed here, while the batch before may still be on its way.
    Sealed next{Gzip(batch.ndjson), batch.documents,
                files ? files->Sent() : std::map<FileId, FilePosition>{},
                journal ? journal->Sent() : std::string()};
    batch.Clear();
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return !sealed.has_value(); })) break;
    sealed = std::move(next);
    cv.notify_all();
  }
  // A batch stored just before the stop keeps its positions.
  apply_stored();
}

}  // namespace

Shipping::Shipping(const Options& o, Positions& positions, std::string host,
                   std::string user_agent) {
  for (const auto& t : o.targets) {
    FileTailOptions f{t.files, host, o.from_beginning, o.multiline};
    JournalOptions j{t.journal_dir, t.units, host, o.from_beginning};
    threads_.emplace_back(RunTarget, t, std::move(f), std::move(j), std::ref(positions), user_agent);
  }
}

Shipping::~Shipping() {
  for (auto& t : threads_) t.request_stop();
}

}  // namespace qm::agent
