#pragma once
// A durable FIFO queue of byte-string items kept in a directory (the per-source ingest and
// search-index queues). Items are appended at the tail and taken from the head in the order
// appended; the caller decides what an item holds (one serialised batch of log lines).
//
// Durability: Append and Remove return only after their change is on disk (fdatasync, plus a
// directory sync when a segment file is created or deleted). A crash mid-append leaves a torn
// record that the next Open cuts off; it is never returned as an item. Items are taken
// at-least-once: a consumer peeks, processes, and removes only after its own commit, so a
// crash in between hands the same items out again after the restart.
//
// Layout: numbered segment files of at most `items_per_segment` items, a head pointer file
// and a lock file; see docs/disk-queue.md.
//
// Thread safety: every method may be called from any thread. Appends from many threads are
// committed together (one sync for all appends waiting at that moment), and each thread's
// items keep their order. Peek, PeekBatch and Remove are serialised among themselves and run
// alongside appends; the peek-then-remove protocol assumes one consumer per queue.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "diskqueue/format.h"
#include "diskqueue/fs.h"
#include "diskqueue/head_file.h"
#include "diskqueue/segment.h"

namespace qm::diskqueue {

struct Options {
  // A new segment file is started when the last one holds this many items. A queue may be
  // reopened with a different value; existing segments keep the items they have.
  uint32_t items_per_segment = 50;
};

class Queue {
 public:
  // Opens the queue in `dir`, creating the directory (and missing parents, mode 0755) and an
  // empty queue when needed. Takes an exclusive lock on `dir`/lock: while this Queue is open,
  // another Open of the same directory fails, from this or any other process. Repairs a torn
  // tail left by a crash. Fails on I/O errors, an invalid option, a lock held elsewhere, or a
  // segment of an unknown format version.
  static Result<std::unique_ptr<Queue>> Open(const std::string& dir, Options options = {});

  ~Queue();  // Close()
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends one item (may be empty, at most format::kMaxItemBytes) durably. On error the item
  // is not in the queue.
  Status Append(std::string_view item);

  // The head item without removing it; nullopt when the queue is empty. An item whose
  // checksum does not match is logged and removed (durably), and the next one is returned.
  Result<std::optional<std::string>> Peek();

  // Up to `max_items` items from the head, in order, without removing them, stopping before
  // the item that would take the total payload size past `max_bytes`; the head item is
  // always included, whatever its size, so a large item cannot block the queue. Empty when
  // the queue is empty or `max_items` is 0. Corrupt items: as Peek at the head; further back
  // the batch ends before them.
  Result<std::vector<std::string>> PeekBatch(size_t max_items, size_t max_bytes);

  // Removes the `n` head items durably; segment files whose items are all removed are deleted.
  // Fails without removing anything when fewer than `n` items are queued.
  Status Remove(size_t n = 1);

  // Items in the queue (0 once closed).
  uint64_t Length() const;

  // Releases the files and the lock. Appends still waiting for their commit fail; afterwards
  // every call fails with an error saying the queue is closed. Idempotent.
  void Close();

  const std::string& dir() const { return dir_; }

 private:
  struct Segment {
    uint64_t number = 0;
    std::vector<uint64_t> offsets;  // record offset of each committed item
    uint64_t end = 0;               // end of the last committed record
    bool damaged = false;
    uint32_t count() const { return static_cast<uint32_t>(offsets.size()); }
  };

  // One Append waiting for a leader to commit it.
  struct Waiter {
    std::string_view item;
    format::RecordHeader header;  // computed by the appending thread, so checksums run in parallel
    bool done = false;
    Status status;
  };

  // The segment appends go to. Only the thread leading a commit (writing_) touches it.
  struct Tail {
    uint64_t number = 0;
    uint32_t count = 0;
    uint64_t size = 0;
    UniqueFd fd;  // invalid: the next append starts a new segment
  };

  // What a commit wrote into one segment, to publish or to roll back.
  struct Written {
    uint64_t number = 0;
    bool created = false;
    uint64_t old_size = 0;
    std::vector<uint64_t> offsets;
    uint64_t end = 0;
  };

  // One item's place, copied out under mu_ so it can be read without the lock.
  struct ItemRef {
    uint64_t segment = 0;
    uint64_t offset = 0;
    uint64_t end = 0;  // end of its record
  };

  // Result of reading one item.
  enum class ReadState { kOk, kCorrupt };

  Queue(std::string dir, Options options);
  Status Load();  // Open's reading and repair of the directory, with the lock held

  Status CheckOpen() const;  // under mu_
  Error ClosedError() const;
  Error BrokenError() const;  // under mu_
  std::string SegmentPath(uint64_t number) const;
  bool Finished(size_t k) const;  // under mu_: segments_[k] takes no more appends

  // Leader side of Append: writes and syncs `batch`, filling `written`. On failure the files
  // and tail_ are rolled back to their state before the call.
  Status WriteBatch(const std::vector<Waiter*>& batch, std::vector<Written>& written);
  Status RollBack(const std::vector<Written>& written);
  void Publish(const std::vector<Written>& written, size_t items);  // under mu_

  // Reader side, under reader_mu_.
  Result<std::vector<ItemRef>> HeadItems(size_t max_items, size_t max_bytes);
  Result<ReadState> ReadItem(const ItemRef& ref, std::string& out, std::string& why);
  Status RemoveLocked(size_t n);
  Result<std::vector<std::string>> PeekLocked(size_t max_items, size_t max_bytes);

  const std::string dir_;
  const Options options_;
  UniqueFd lock_fd_;

  // Shared state.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool writing_ = false;                // a leader is committing a batch
  std::vector<Waiter*> pending_;        // appends waiting for the next commit
  std::deque<Segment> segments_;        // committed items, oldest segment first
  uint64_t length_ = 0;                 // committed items not yet removed
  std::optional<Error> writer_broken_;  // a failed commit could not be rolled back

  // Writer state: owned by the commit leader (or by Open/Close while no commit runs).
  Tail tail_;
  uint64_t next_segment_ = 1;

  // Reader state.
  std::mutex reader_mu_;
  format::HeadPosition head_;
  HeadFile head_file_;
  uint64_t read_segment_ = 0;
  UniqueFd read_fd_;
};

}  // namespace qm::diskqueue
