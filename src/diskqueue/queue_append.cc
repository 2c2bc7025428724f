// Appending with group commit. Appenders queue up in pending_; whichever finds no commit
// under way becomes the leader, takes every waiting item, writes them with one pwritev per
// segment and syncs once, then wakes the others. While one leader syncs, the next group
// gathers, so N concurrent appenders share about one fsync per group instead of one each.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "diskqueue/queue.h"

namespace qm::diskqueue {

Status Queue::Append(std::string_view item) {
  if (item.size() > format::kMaxItemBytes) {
    return Failf("disk queue {}: item of {} bytes is over the limit of {} bytes", dir_, item.size(),
                 format::kMaxItemBytes);
  }
  Waiter self{item, format::EncodeRecordHeader(item), false, Ok()};
  std::unique_lock lock(mu_);
  if (auto s = CheckOpen(); !s) return s;
  if (writer_broken_) return std::unexpected(BrokenError());
  pending_.push_back(&self);
  while (!self.done) {
    if (writing_) {
      cv_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Waiter*> batch;
    batch.swap(pending_);
    std::optional<Error> broken;
    if (writer_broken_) broken = BrokenError();
    lock.unlock();

    std::vector<Written> written;
    Status status = Ok();
    Status undo = Ok();
    if (broken) {
      status = std::unexpected(*broken);
    } else {
      status = WriteBatch(batch, written);
      if (!status) undo = RollBack(written);
    }

    lock.lock();
    if (status) {
      Publish(written, batch.size());
    } else {
      QM_LOG("disk queue {}: append of {} items failed: {}", dir_, batch.size(),
             status.error().message);
      if (!undo) writer_broken_ = undo.error();
    }
    for (Waiter* w : batch) {
      w->status = status;
      w->done = true;
    }
    writing_ = false;
    cv_.notify_all();
  }
  return self.status;
}

Error Queue::BrokenError() const {
  return Error(fmt::format(
      "disk queue {}: no appends after a failed write that could not be undone ({}); reopen it",
      dir_, writer_broken_ ? writer_broken_->message : ""));
}

Status Queue::WriteBatch(const std::vector<Waiter*>& batch, std::vector<Written>& written) {
  const uint32_t per_segment = options_.items_per_segment;
  // Work on copies of the tail position; tail_ changes only once everything is synced.
  uint64_t number = tail_.number;
  uint32_t count = tail_.count;
  uint64_t size = tail_.size;
  uint64_t next_segment = next_segment_;
  bool can_extend_tail = tail_.fd.valid() && count < per_segment;

  std::vector<UniqueFd> created_fds;
  std::vector<int> fds;  // fds[i] is the file of written[i]
  const format::SegmentHeader segment_header = format::EncodeSegmentHeader();
  std::vector<iovec> iov;
  iov.reserve(2 * batch.size() + 1);
  uint64_t iov_offset = 0;  // file offset where iov's bytes go

  auto flush = [&]() -> Status {
    if (iov.empty()) return Ok();
    Status s = PwriteAll(fds.back(), iov, iov_offset, SegmentPath(written.back().number));
    iov.clear();
    return s;
  };

  for (size_t i = 0; i < batch.size(); ++i) {
    if (fds.empty() || count >= per_segment) {
      if (auto s = flush(); !s) return s;
      if (fds.empty() && can_extend_tail) {
        written.push_back(Written{number, false, size, {}, size});
        fds.push_back(tail_.fd.get());
        iov_offset = size;
      } else {
        number = next_segment++;
        auto fd = OpenFile(SegmentPath(number), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!fd) return std::unexpected(fd.error());
        written.push_back(Written{number, true, 0, {}, format::kSegmentHeaderSize});
        fds.push_back(fd->get());
        created_fds.push_back(std::move(*fd));
        // The file header goes out in the same write as the first records.
        iov.push_back({const_cast<char*>(segment_header.data()), segment_header.size()});
        iov_offset = 0;
        count = 0;
        size = format::kSegmentHeaderSize;
      }
    }
    std::string_view item = batch[i]->item;
    iov.push_back({batch[i]->header.data(), batch[i]->header.size()});
    if (!item.empty()) iov.push_back({const_cast<char*>(item.data()), item.size()});
    written.back().offsets.push_back(size);
    size += format::kRecordHeaderSize + item.size();
    written.back().end = size;
    ++count;
  }
  if (auto s = flush(); !s) return s;

  for (size_t i = 0; i < fds.size(); ++i) {
    if (auto s = SyncData(fds[i], SegmentPath(written[i].number)); !s) return s;
  }
  if (!created_fds.empty()) {
    if (auto s = SyncDir(dir_); !s) return s;
  }

  tail_.number = number;
  tail_.count = count;
  tail_.size = size;
  if (written.back().created) tail_.fd = std::move(created_fds.back());
  next_segment_ = next_segment;
  return Ok();
}

Status Queue::RollBack(const std::vector<Written>& written) {
  // Undo the partial commit so the next append starts from the last acknowledged item
  // instead of writing after bytes nobody was told about.
  Status result = Ok();
  bool created = false;
  for (const Written& w : written) {
    std::string path = SegmentPath(w.number);
    if (w.created) {
      created = true;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT && result) {
        result = Fail(ErrnoText(fmt::format("delete {}", path)));
      }
    } else if (::ftruncate(tail_.fd.get(), static_cast<off_t>(w.old_size)) != 0) {
      if (result) result = Fail(ErrnoText(fmt::format("truncate {}", path)));
    } else if (auto s = SyncData(tail_.fd.get(), path); !s && result) {
      result = s;
    }
  }
  if (created) {
    if (auto s = SyncDir(dir_); !s && result) result = s;
  }
  return result;
}

void Queue::Publish(const std::vector<Written>& written, size_t items) {
  for (const Written& w : written) {
    if (!segments_.empty() && segments_.back().number == w.number) {
      Segment& s = segments_.back();
      s.offsets.insert(s.offsets.end(), w.offsets.begin(), w.offsets.end());
      s.end = w.end;
    } else {
      segments_.push_back(Segment{w.number, w.offsets, w.end, false});
    }
  }
  length_ += items;
}

}  // namespace qm::diskqueue
