#pragma once
// IngestTransforms: a source's transform script applied to its lines on their way from the
// ingest queue into the store.
//
// The queue keeps the lines as they were received: a request is answered once they are on
// disk, whatever the script does later (a script can take up to a second a line), and a
// batch replayed after a crash goes through the script again like the first time. The queue
// worker of the source calls Apply right before its transaction, so a slow or failing script
// delays only its own source; sources without a script skip it after one cached lookup.
//
// Per line: the script's output replaces the line; an output that is empty after trimming
// white space drops the line (as the dry run counts it); a script error or a time-out keeps
// the original line and is counted with its text. After `max_consecutive_timeouts` time-outs
// in a row (or helper crashes) the rest of the call keeps its lines unchanged and counts
// each as an error: an endless loop costs a few seconds a batch, not one second a line.
//
// Thread safety: every method may be called from any thread. Apply is called by at most one
// worker per source at a time (its queue's worker).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sqlite.h"
#include "jsutil/sandbox.h"
#include "logs/log_builder.h"

namespace qm::logs {

// What the server did with a source's script since it started.
struct TransformStats {
  uint64_t lines = 0;    // lines that went through the script
  uint64_t dropped = 0;  // of these, lines the script emptied (not stored)
  uint64_t errors = 0;   // of these, lines stored unchanged after an error or a time-out
  std::string last_error;
  std::chrono::system_clock::time_point last_error_at{};
};

struct IngestTransformOptions {
  std::chrono::nanoseconds script_limit = std::chrono::seconds(1);
  // How long a looked-up script is used before it is read again (an edit through the source
  // page drops it at once, see DropScript).
  std::chrono::milliseconds script_ttl{5000};
  int max_consecutive_timeouts = 3;
};

class IngestTransforms {
 public:
  // Runs one script over one line (the sandbox's ProcessString with the limit applied).
  using Runner = std::function<jsutil::TransformResult(const std::string& input,
                                                       const std::string& script)>;
  // The decoded script of the live source `token` ("" = none); an error when it cannot be
  // read now.
  using ScriptLookup = std::function<Result<std::string>(const std::string& token)>;

  IngestTransforms(Runner run, ScriptLookup lookup, IngestTransformOptions options = {});

  // Rewrites the records of `batches` (all of source `token`) through the source's script.
  // New texts are kept in `storage`, which must outlive the views. Returns an error when
  // the script cannot be looked up or `stop` was requested part way: then the caller must
  // leave the batches queued (nothing is counted for an interrupted call).
  Status Apply(const std::string& token, std::span<BatchView> batches,
               std::deque<std::string>& storage, std::stop_token stop = {});

  // The source's counters (zero when its script never ran in this process).
  TransformStats Stats(const std::string& token) const;
  // Forgets the cached script of `token` (after the source was edited).
  void DropScript(const std::string& token);
  // Forgets the script and the counters of a removed source.
  void Forget(const std::string& token);

 private:
  struct Cached {
    std::string script;
    std::chrono::steady_clock::time_point read_at;
  };
  Result<std::string> ScriptOf(const std::string& token);

  const Runner run_;
  const ScriptLookup lookup_;
  const IngestTransformOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Cached, std::less<>> scripts_;
  std::map<std::string, TransformStats, std::less<>> stats_;
};

// A ScriptLookup reading `log_sources` of the main database.
IngestTransforms::ScriptLookup MainDbScriptLookup(sql::Db& main_db);

}  // namespace qm::logs
