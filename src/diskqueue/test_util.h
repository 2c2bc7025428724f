#pragma once
// Helpers shared by the disk queue tests: a scratch directory per test and byte-level
// edits of queue files (to play the part of a crash or of a failing disk).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskqueue/format.h"
#include "diskqueue/queue.h"

namespace qm::diskqueue::testing {

namespace fs = std::filesystem;

class QueueDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_diskqueue_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = (fs::path(root_) / "tok" / "ingest-queue").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<Queue> MustOpen(Options options = {}) {
    auto q = Queue::Open(dir_, options);
    EXPECT_TRUE(q.has_value()) << (q ? "" : q.error().message);
    return q ? std::move(*q) : nullptr;
  }

  // Segment file names in the queue directory, sorted.
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (format::ParseSegmentFileName(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string SegPath(uint64_t number) const {
    return (fs::path(dir_) / format::SegmentFileName(number)).string();
  }

  std::string root_;
  std::string dir_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline void FlipByte(const std::string& path, uint64_t offset) {
  std::string data = ReadAll(path);
  ASSERT_LT(offset, data.size());
  data[offset] = static_cast<char>(data[offset] ^ 0x5a);
  WriteAll(path, data);
}

// File offset of item `i` in a segment whose items all have `size` bytes.
inline uint64_t RecordOffset(size_t i, size_t size) {
  return format::kSegmentHeaderSize + i * (format::kRecordHeaderSize + size);
}

// Peeks and removes every item, one by one.
inline std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  while (true) {
    auto item = q.Peek();
    EXPECT_TRUE(item.has_value()) << (item ? "" : item.error().message);
    if (!item || !item->has_value()) break;
    out.push_back(**item);
    auto removed = q.Remove(1);
    EXPECT_TRUE(removed.has_value()) << (removed ? "" : removed.error().message);
    if (!removed) break;
  }
  return out;
}

inline std::vector<std::string> Numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

inline void AppendAll(Queue& q, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    auto s = q.Append(item);
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }
}

}  // namespace qm::diskqueue::testing
