// The single-line buffer: lines of the single-line endpoint gather in memory and reach their
// sources' ingest queues as one item per source per flush.
//
// Requests append under SingleLogBufferMu, ask for a flush and are answered once their line
// is on disk (OnSingleLogStored; no thread waits meanwhile): a 200 means what it means on the
// bulk path. Every flush runs on the
// flush task (or the shutting-down thread), which takes the whole buffer out under the mutex
// and does the queue appends without it; requests that arrive meanwhile gather for the next
// flush, so concurrent requests share one synced append per source. The 10-second tick and
// the threshold remain for lines nobody waits for and for retrying lines whose queue failed.
#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_map>

#include "core/log.h"
#include "logs/log_service.h"

namespace qm::logs {

LogService::SingleLogResult LogService::AddSingleLog(std::string token, std::string msg,
                                                     int64_t timestamp, uint64_t* ticket) {
  std::lock_guard lock(SingleLogBufferMu);
  if (!accepting_single_) return SingleLogResult::kShuttingDown;
  if (SingleLogBuffer.size() >= options_.single_buffer_limit ||
      msg.size() > options_.single_buffer_byte_limit - std::min(single_buffer_bytes_, options_.single_buffer_byte_limit)) {
    return SingleLogResult::kBufferFull;
  }
  single_buffer_bytes_ += msg.size();
  // A buffered line's ID is its ticket (stored lines get their real row id later).
  const auto id = static_cast<int64_t>(++next_ticket_);
  if (ticket) *ticket = next_ticket_;
  SingleLogBuffer.push_back(Logg{id, std::move(token), timestamp, std::move(msg)});
  size_t n = SingleLogBuffer.size();
  {
    std::lock_guard metrics_lock(metrics_.MetricsMu);  // after the buffer mutex, as ordered
    metrics_.metrics.SingleLogBufferCount = static_cast<int64_t>(n);
  }
  if (n >= options_.single_flush_threshold && !flush_requested_) {
    flush_requested_ = true;
    flush_cv_.notify_all();
  }
  return SingleLogResult::kAccepted;
}

LogService::SingleLogResult LogService::WaitForSingleLog(uint64_t ticket,
                                                         std::chrono::milliseconds limit) {
  std::promise<SingleLogResult> outcome;
  auto result = outcome.get_future();
  OnSingleLogStored(ticket, limit, [&outcome](SingleLogResult r) { outcome.set_value(r); });
  return result.get();
}

void LogService::OnSingleLogStored(uint64_t ticket, std::chrono::milliseconds limit,
                                   std::function<void(SingleLogResult)> done) {
  bool wake = false, stored = false;
  {
    std::lock_guard lock(SingleLogBufferMu);
    stored = ticket <= flushed_through_ && !kept_tickets_.contains(ticket);
    if (!stored) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      // Woken only to flush, or for a deadline before the one it sleeps to: one wake-up per
      // flush, not one per request.
      wake = deadline < flush_wait_until_;
      single_waiters_.push_back(SingleLogWaiter{ticket, deadline, std::move(done)});
      // Asked for once: a line whose queue failed is retried by later flushes, not in a loop.
      if (!flush_requested_ && accepting_single_) {
        flush_requested_ = true;
        wake = true;
      }
    }
  }
  if (wake) flush_cv_.notify_all();
  if (stored) done(SingleLogResult::kAccepted);
}

void LogService::ResolveSingleLogWaiters(bool final) {
  std::vector<std::pair<std::function<void(SingleLogResult)>, SingleLogResult>> ready;
  {
    std::lock_guard lock(SingleLogBufferMu);
    const auto now = std::chrono::steady_clock::now();
    auto keep = single_waiters_.begin();
    for (auto& w : single_waiters_) {
      if (w.ticket <= flushed_through_ && !kept_tickets_.contains(w.ticket)) {
        ready.emplace_back(std::move(w.done), SingleLogResult::kAccepted);
      } else if (final || w.deadline <= now) {
        ready.emplace_back(std::move(w.done), SingleLogResult::kNotStoredYet);
      } else {
        *keep++ = std::move(w);
      }
    }
    single_waiters_.erase(keep, single_waiters_.end());
  }
  for (auto& [done, result] : ready) done(result);
}

size_t LogService::SingleLogBuffered() const {
  std::lock_guard lock(SingleLogBufferMu);
  return SingleLogBuffer.size();
}

void LogService::flushSingleLogs() {
  std::lock_guard flush_lock(flush_mu_);
  std::vector<Logg> taken;
  uint64_t taken_through = 0;
  {
    std::lock_guard lock(SingleLogBufferMu);
    taken.swap(SingleLogBuffer);
    single_buffer_bytes_ = 0;
    flush_requested_ = false;
    taken_through = next_ticket_;
    std::lock_guard metrics_lock(metrics_.MetricsMu);  // after the buffer mutex, as ordered
    metrics_.metrics.SingleLogBufferCount = 0;
  }
  if (taken.empty()) return ResolveSingleLogWaiters();

  // Group by source, keeping arrival order within each group.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < taken.size(); ++i) {
    auto [it, inserted] = groups.try_emplace(taken[i].Source);
    if (inserted) order.push_back(taken[i].Source);
    it->second.push_back(i);
  }

  std::vector<Logg> keep;  // lines whose queue failed: back to the buffer, in order
  for (const std::string& token : order) {
    const auto& idx = groups[token];
    const std::string name = token + "/" + std::string(kIngestQueueKind);
    // Items of at most single_flush_item_bytes each, in order; a failed one keeps its lines
    // and every later one of the source (so their order survives the retry).
    size_t next = 0;
    bool failed = false;
    while (next < idx.size() && !failed) {
      size_t end = next, bytes = 0;
      do {
        bytes += taken[idx[end]].Msg.size() + 8;
        ++end;
      } while (end < idx.size() &&
               bytes + taken[idx[end]].Msg.size() + 8 <= options_.single_flush_item_bytes);
      LogBuilder item(token, bytes + token.size() + 16);
      for (size_t k = next; k < end; ++k) item.Add(taken[idx[k]].Timestamp, taken[idx[k]].Msg);
      if (auto st = AppendToQueue(name, item.Finish()); !st) {
        auto known = SourceTokenKnown(token);
        if (known && !*known) {
          QM_LOG("dropping {} single log lines of removed log source {}", idx.size() - next,
                 token);
          break;
        }
        QM_LOG("ERROR: {}", st.error().message);
        failed = true;
        break;
      }
      next = end;
    }
    if (failed) {
      for (size_t k = next; k < idx.size(); ++k) keep.push_back(std::move(taken[idx[k]]));
    }
  }
  {
    std::lock_guard lock(SingleLogBufferMu);
    // Every buffered line was taken above, so the kept ones are exactly those of this flush.
    flushed_through_ = taken_through;
    kept_tickets_.clear();
    for (const Logg& l : keep) kept_tickets_.insert(static_cast<uint64_t>(l.ID));
    if (!keep.empty()) {
      for (const Logg& l : keep) single_buffer_bytes_ += l.Msg.size();
      keep.insert(keep.end(), std::make_move_iterator(SingleLogBuffer.begin()),
                  std::make_move_iterator(SingleLogBuffer.end()));
      SingleLogBuffer.swap(keep);
      std::lock_guard metrics_lock(metrics_.MetricsMu);
      metrics_.metrics.SingleLogBufferCount = static_cast<int64_t>(SingleLogBuffer.size());
    }
  }
  ResolveSingleLogWaiters();
}

void LogService::RunSingleLogFlush(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + options_.single_flush_period;
  while (!stop.stop_requested()) {
    bool flush = false;
    {
      std::unique_lock lock(SingleLogBufferMu);
      // Woken early by a request for a flush, or by a waiter whose time is up first.
      auto until = next;
      for (const auto& w : single_waiters_) until = std::min(until, w.deadline);
      flush_wait_until_ = until;
      flush_cv_.wait_until(lock, stop, until, [this] { return flush_requested_; });
      flush_wait_until_ = Clock::time_point::max();  // awake: it looks at the waiters again
      flush = flush_requested_ || Clock::now() >= next;
    }
    if (stop.stop_requested()) return;
    if (!flush) {
      ResolveSingleLogWaiters();  // only time-outs
      continue;
    }
    auto now = Clock::now();
    while (next <= now) next += options_.single_flush_period;  // a ticker: fixed phase
    flushSingleLogs();
  }
}

}  // namespace qm::logs
