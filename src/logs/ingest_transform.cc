/*
 * Runs queued log lines through their source's script before they are stored. Apply gets the
 * script from ScriptOf, which caches each lookup by token for script_ttl, then passes record after
 * record to run_ and replaces each batch's records with those kept. Counts gather in a local delta
 * and are merged into stats_ at the end. One mutex guards both maps and is not held during a
 * lookup or a script run, so a slow script does not block Stats or DropScript.
 */
#include "logs/ingest_transform.h"

#include "compressutil/white_space.h"
#include "core/record.h"
#include "logs/sources.h"
#include "models/source.h"

namespace qm::logs {
namespace {

// The sandbox's texts for a helper that had to be killed or died: these cost the full time
// limit (or a restart), so a run of them ends the script's use for the rest of the call.
bool HelperFailure(const std::string& error) {
  // Matches the start of the message, so the sandbox's wording and these prefixes have to change
  // together.
  return error.starts_with("code took too long") || error.starts_with("the transform helper");
}

}  // namespace

IngestTransforms::IngestTransforms(Runner run, ScriptLookup lookup, IngestTransformOptions options)
    : run_(std::move(run)), lookup_(std::move(lookup)), options_(options) {}

Result<std::string> IngestTransforms::ScriptOf(const std::string& token) {
  // Taken before the lookup, so the time the read takes counts towards the entry's age.
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(token);
    if (it != scripts_.end() && now - it->second.read_at < options_.script_ttl) {
      return it->second.script;
    }
  }
  auto script = lookup_(token);  // not under mu_: a database read
  // A failed lookup is not cached; the next call tries again.
  if (!script) return script;
  // A script of white space only does nothing: the source pays nothing for it.
  if (compressutil::TrimWhiteSpace(*script).empty()) script->clear();
  std::lock_guard lock(mu_);
  scripts_[token] = {*script, now};
  return script;
}

void IngestTransforms::DropScript(const std::string& token) {
  std::lock_guard lock(mu_);
  scripts_.erase(token);
}

void IngestTransforms::Forget(const std::string& token) {
  std::lock_guard lock(mu_);
  scripts_.erase(token);
  stats_.erase(token);
}

TransformStats IngestTransforms::Stats(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = stats_.find(token);
  return it == stats_.end() ? TransformStats{} : it->second;
}

Status IngestTransforms::Apply(const std::string& token, std::span<BatchView> batches,
                               std::deque<std::string>& storage, std::stop_token stop) {
  auto script = ScriptOf(token);
  if (!script) return Failf("reading the transform script of {}: {}", token, script.error().message);
  if (script->empty()) return Ok();

  TransformStats delta;
  int timeouts_in_a_row = 0;
  std::string input;
  for (BatchView& batch : batches) {
    std::vector<BatchView::Record> kept;
    kept.reserve(batch.records.size());
    for (const BatchView::Record& r : batch.records) {
      if (stop.stop_requested()) return Fail("stopped while running the transform script");
      ++delta.lines;
      // Once the limit is reached nothing resets the counter, so the skipping carries over into
      // the remaining batches of this call.
      if (timeouts_in_a_row >= options_.max_consecutive_timeouts) {
        ++delta.errors;
        kept.push_back(r);
        continue;
      }
      input.assign(r.msg);
      jsutil::TransformResult out = run_(input, *script);
      if (!out.error.empty()) {
        ++delta.errors;
        delta.last_error = std::move(out.error);
        delta.last_error_at = std::chrono::system_clock::now();
        // An ordinary script error ends the run: with a limit of 3, two time-outs, a thrown error
        // and another time-out leave the counter at 1.
        timeouts_in_a_row = HelperFailure(delta.last_error) ? timeouts_in_a_row + 1 : 0;
        if (timeouts_in_a_row == options_.max_consecutive_timeouts) {
          delta.last_error += "; the script was skipped for the rest of this batch";
        }
        kept.push_back(r);  // the original line
        continue;
      }
      timeouts_in_a_row = 0;
      if (compressutil::TrimWhiteSpace(out.output).empty()) {
        ++delta.dropped;
        continue;
      }
      // Unchanged text keeps its original view and needs no copy in storage.
      if (out.output == r.msg) {
        kept.push_back(r);
        continue;
      }
      // A deque leaves existing elements in place on push_back, so views taken earlier stay valid;
      // a growing vector could move its strings and leave them dangling.
      storage.push_back(std::move(out.output));
      kept.push_back({r.id, r.timestamp, storage.back()});
    }
    batch.records = std::move(kept);
  }

  std::lock_guard lock(mu_);
  TransformStats& s = stats_[token];
  s.lines += delta.lines;
  s.dropped += delta.dropped;
  s.errors += delta.errors;
  // A call without errors leaves the previously recorded error and its time in place.
  if (!delta.last_error.empty()) {
    s.last_error = std::move(delta.last_error);
    s.last_error_at = delta.last_error_at;
  }
  return Ok();
}

IngestTransforms::ScriptLookup MainDbScriptLookup(sql::Db& main_db) {
  // Holds the database by reference, so it must outlive the returned function.
  return [&main_db](const std::string& token) -> Result<std::string> {
    auto row = record::First<models::LogSource>(main_db, "token = ?", {token});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string();  // removed: its lines are dropped by the worker anyway
    return Script(**row);
  };
}

}  // namespace qm::logs
