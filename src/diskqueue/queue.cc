// Opening, closing and the shared bookkeeping of a disk queue. Appends live in
// queue_append.cc, peeks and removals in queue_read.cc.
#include "diskqueue/queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/log.h"

namespace qm::diskqueue {

Queue::Queue(std::string dir, Options options) : dir_(std::move(dir)), options_(options) {}

Queue::~Queue() { Close(); }

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir, Options options) {
  if (dir.empty()) return Fail("open disk queue: empty directory name");
  if (options.items_per_segment == 0) {
    return Failf("open disk queue {}: items_per_segment must be at least 1", dir);
  }
  if (auto s = MakeDirs(dir, 0755); !s) {
    return Failf("open disk queue {}: {}", dir, s.error().message);
  }

  std::unique_ptr<Queue> q(new Queue(dir, options));
  auto lock = OpenFile(dir + "/" + std::string(format::kLockFileName), O_RDWR | O_CREAT, 0644);
  if (!lock) return Failf("open disk queue {}: {}", dir, lock.error().message);
  // flock locks belong to the open file description, so a second Open in this process (a new
  // open(2) of the lock file) conflicts just like another process does.
  int rc;
  do {
    rc = ::flock(lock->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Failf(
          "open disk queue {}: already open (locked by another process or another open "
          "queue in this process)",
          dir);
    }
    return Failf("open disk queue {}: {}", dir, ErrnoText("lock"));
  }
  q->lock_fd_ = std::move(*lock);

  if (auto s = q->Load(); !s) return Failf("open disk queue {}: {}", dir, s.error().message);
  return q;
}

Status Queue::Load() {
  std::vector<uint64_t> numbers;
  {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return Fail(ErrnoText(fmt::format("list {}", dir_)));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (auto n = format::ParseSegmentFileName(e->d_name)) numbers.push_back(*n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) {
      errno = err;
      return Fail(ErrnoText(fmt::format("list {}", dir_)));
    }
  }
  std::sort(numbers.begin(), numbers.end());

  auto head = HeadFile::Open(dir_);
  if (!head) return std::unexpected(head.error());
  head_file_ = std::move(head->file);
  format::HeadPosition pos;
  if (head->position) {
    pos = *head->position;
  } else {
    pos = {numbers.empty() ? 1 : numbers.front(), 0};
    if (!numbers.empty()) {
      QM_LOG("disk queue {}: no valid head pointer; taking items from the oldest segment", dir_);
    }
  }

  bool removed = false;
  for (uint64_t n : numbers) {
    std::string path = SegmentPath(n);
    if (n < pos.segment) {
      // Fully taken; a crash came between storing the head pointer and deleting the file.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(ErrnoText(fmt::format("delete {}", path)));
      }
      removed = true;
      continue;
    }
    auto seg = LoadSegment(path, n, n == numbers.back());
    if (!seg) return std::unexpected(seg.error());
    segments_.push_back(Segment{n, std::move(seg->offsets), seg->end, seg->damaged});
  }

  // Bring the head pointer in line with the files found.
  if (segments_.empty()) {
    if (pos.index > 0) pos = {pos.segment + 1, 0};
  } else {
    if (segments_.front().number > pos.segment) {
      if (pos.index > 0) {
        QM_LOG("disk queue {}: head segment {} is missing; continuing with segment {}", dir_,
               pos.segment, segments_.front().number);
      }
      pos = {segments_.front().number, 0};
    }
    if (pos.index > segments_.front().count()) {
      QM_LOG("disk queue {}: head pointer is past the end of segment {}; clamping it", dir_,
             pos.segment);
      pos.index = segments_.front().count();
    }
  }
  while (!segments_.empty() && Finished(0) && pos.index >= segments_.front().count()) {
    const Segment& front = segments_.front();
    std::string path = SegmentPath(front.number);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoText(fmt::format("delete {}", path)));
    }
    removed = true;
    pos = {segments_.size() > 1 ? segments_[1].number : front.number + 1, 0};
    segments_.pop_front();
  }
  // Written on every open so a new or damaged head file holds a valid position from now on.
  if (auto s = head_file_.Write(pos); !s) return s;
  head_ = pos;
  if (removed) {
    if (auto s = SyncDir(dir_); !s) return s;
  }

  next_segment_ = segments_.empty() ? pos.segment : segments_.back().number + 1;
  if (!segments_.empty() && !segments_.back().damaged &&
      segments_.back().count() < options_.items_per_segment) {
    const Segment& last = segments_.back();
    auto fd = OpenFile(SegmentPath(last.number), O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    tail_.number = last.number;
    tail_.count = last.count();
    tail_.size = last.end;
    tail_.fd = std::move(*fd);
  }

  length_ = 0;
  for (const Segment& s : segments_) length_ += s.count();
  length_ -= pos.index;
  return Ok();
}

void Queue::Close() {
  std::lock_guard reader_lock(reader_mu_);
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (Waiter* w : pending_) {
    w->status = std::unexpected(ClosedError());
    w->done = true;
  }
  pending_.clear();
  cv_.notify_all();
  // A commit already under way finishes (its appenders learn its outcome) before the files go.
  cv_.wait(lock, [&] { return !writing_; });
  tail_.fd.Reset();
  read_fd_.Reset();
  head_file_.Close();
  // Unlock explicitly: a child forked without exec shares the lock's open file description,
  // and closing our descriptor alone would leave the directory locked while that child lives.
  if (lock_fd_.valid()) ::flock(lock_fd_.get(), LOCK_UN);
  lock_fd_.Reset();
  segments_.clear();
  length_ = 0;
}

uint64_t Queue::Length() const {
  std::lock_guard lock(mu_);
  return closed_ ? 0 : length_;
}

Status Queue::CheckOpen() const {
  if (closed_) return std::unexpected(ClosedError());
  return Ok();
}

Error Queue::ClosedError() const { return Error(fmt::format("disk queue {} is closed", dir_)); }

std::string Queue::SegmentPath(uint64_t number) const {
  return dir_ + "/" + format::SegmentFileName(number);
}

bool Queue::Finished(size_t k) const {
  const Segment& s = segments_[k];
  return s.damaged || s.count() >= options_.items_per_segment || k + 1 < segments_.size();
}

}  // namespace qm::diskqueue
