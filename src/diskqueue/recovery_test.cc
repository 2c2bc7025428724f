// Opening a queue after a crash or after damage on disk: torn appends, checksum failures,
// a damaged head pointer and files a crash left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "diskqueue/queue.h"
#include "diskqueue/test_util.h"

namespace qm::diskqueue {
namespace {

namespace fs = std::filesystem;

using testing::AppendAll;
using testing::Drain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FlipByte;
using ::testing::HasSubstr;
using testing::ReadAll;
using testing::RecordOffset;
using testing::WriteAll;

class DiskQueueRecoveryTest : public testing::QueueDirTest {
 protected:
  // Items of kItemSize bytes, so record offsets are easy to compute.
  static constexpr size_t kItemSize = 100;
  static std::string Item(int i) {
    std::string s = "item" + std::to_string(i) + ":";
    s.resize(kItemSize, static_cast<char>('a' + i % 26));
    return s;
  }
  static std::vector<std::string> Items(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(Item(i));
    return out;
  }
  void Fill(int n, Options options = {}) {
    auto q = MustOpen(options);
    ASSERT_TRUE(q);
    AppendAll(*q, Items(0, n));
  }
};

// A crash mid-append leaves part of a record (or junk) after the last acknowledged item. Open
// cuts the segment back to the last good item, and appends continue right after it.
TEST_F(DiskQueueRecoveryTest, TornTailIsCutOffAndAppendsContinue) {
  struct Case {
    const char* name;
    std::function<void(const std::string& seg)> damage;
    int kept;  // items that survive of the three written
  };
  const uint64_t end = RecordOffset(3, kItemSize);
  const Case cases[] = {
      {"last payload cut short", [&](const std::string& seg) { fs::resize_file(seg, end - 1); }, 2},
      {"cut inside the last record header",
       [&](const std::string& seg) { fs::resize_file(seg, RecordOffset(2, kItemSize) + 5); }, 2},
      {"last payload corrupted",
       [&](const std::string& seg) { FlipByte(seg, RecordOffset(2, kItemSize) + 16 + 50); }, 2},
      {"garbage after the last item",
       [&](const std::string& seg) { WriteAll(seg, ReadAll(seg) + "garbage!garbage!garbage"); }, 3},
      {"zeros after the last item (size extended, data not written)",
       [&](const std::string& seg) { WriteAll(seg, ReadAll(seg) + std::string(4096, '\0')); }, 3},
      {"header of a record whose payload never arrived",
       [&](const std::string& seg) {
         auto h = format::EncodeRecordHeader(std::string(1000, 'z'));
         WriteAll(seg, ReadAll(seg) + std::string(h.data(), h.size()) + "zzzz");
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Fill(3);
    c.damage(SegPath(1));
    {
      auto q = MustOpen();
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Length(), static_cast<uint64_t>(c.kept));
      EXPECT_EQ(fs::file_size(SegPath(1)), RecordOffset(c.kept, kItemSize));
      AppendAll(*q, {Item(99)});
    }
    auto q = MustOpen();
    ASSERT_TRUE(q);
    auto want = Items(0, c.kept);
    want.push_back(Item(99));
    EXPECT_THAT(Drain(*q), ElementsAreArray(want));
  }
}

// A crash right after a new segment file was created leaves it empty or with a partial file
// header: it holds nothing, is skipped, and appends go to a fresh segment.
TEST_F(DiskQueueRecoveryTest, SegmentWithoutValidHeaderIsSkipped) {
  for (std::string junk : {std::string(), std::string("QMD"), std::string(8, '\0')}) {
    SCOPED_TRACE(junk.size());
    TearDown();
    SetUp();
    Fill(3, Options{.items_per_segment = 3});
    WriteAll(SegPath(2), junk);
    {
      auto q = MustOpen(Options{.items_per_segment = 3});
      ASSERT_TRUE(q);
      EXPECT_EQ(q->Length(), 3u);
      AppendAll(*q, {Item(7)});
    }
    EXPECT_TRUE(fs::exists(SegPath(3)));
    auto q = MustOpen(Options{.items_per_segment = 3});
    ASSERT_TRUE(q);
    EXPECT_THAT(Drain(*q), ElementsAre(Item(0), Item(1), Item(2), Item(7)));
    EXPECT_FALSE(fs::exists(SegPath(2)));  // deleted once the head went past it
  }
}

TEST_F(DiskQueueRecoveryTest, CorruptPayloadInOlderSegmentIsDroppedWhenReached) {
  Fill(10, Options{.items_per_segment = 4});
  FlipByte(SegPath(1), RecordOffset(1, kItemSize) + 16 + 3);

  auto q = MustOpen(Options{.items_per_segment = 4});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Length(), 10u);  // payloads of older segments are checked when read
  // A batch stops before the bad item, so the good ones ahead of it can still be committed.
  EXPECT_THAT(*q->PeekBatch(10, SIZE_MAX), ElementsAre(Item(0)));
  ASSERT_TRUE(q->Remove(1).has_value());
  // At the head, the bad item is dropped and the next one returned.
  EXPECT_EQ(**q->Peek(), Item(2));
  EXPECT_EQ(q->Length(), 8u);
  q->Close();

  // The drop was durable.
  q = MustOpen(Options{.items_per_segment = 4});
  ASSERT_TRUE(q);
  auto want = Items(2, 10);
  EXPECT_THAT(Drain(*q), ElementsAreArray(want));
}

TEST_F(DiskQueueRecoveryTest, CorruptPayloadInsideTailSegmentKeepsLaterItems) {
  Fill(5);
  FlipByte(SegPath(1), RecordOffset(1, kItemSize) + 16 + 99);
  auto q = MustOpen();
  ASSERT_TRUE(q);
  EXPECT_EQ(fs::file_size(SegPath(1)), RecordOffset(5, kItemSize));  // nothing cut off
  EXPECT_THAT(Drain(*q), ElementsAre(Item(0), Item(2), Item(3), Item(4)));
}

TEST_F(DiskQueueRecoveryTest, DamagedRecordHeaderEndsItsSegment) {
  Fill(10, Options{.items_per_segment = 4});
  FlipByte(SegPath(1), RecordOffset(2, kItemSize) + 4);  // length field of item 2
  auto q = MustOpen(Options{.items_per_segment = 4});
  ASSERT_TRUE(q);
  // Items 2 and 3 cannot be located any more; the other segments are unaffected.
  EXPECT_EQ(q->Length(), 8u);
  auto want = Items(0, 2);
  for (const auto& s : Items(4, 10)) want.push_back(s);
  EXPECT_THAT(Drain(*q), ElementsAreArray(want));
}

// The head pointer has two slots written in turn: if the latest is torn, the one before it
// still holds the previous position, so at most the last removal is handed out again.
TEST_F(DiskQueueRecoveryTest, DamagedHeadPointerFallsBackWithoutLosingItems) {
  struct Case {
    const char* name;
    std::function<void(const std::string& head)> damage;
    int first;  // first item handed out after reopening
  };
  const Case cases[] = {
      {"latest slot torn",
       // Open wrote sequence 1 (slot 1), the two removals 2 (slot 0) and 3 (slot 1).
       [](const std::string& head) { FlipByte(head, format::kHeadSlotOffset[1] + 20); }, 1},
      {"both slots damaged",
       [](const std::string& head) {
         FlipByte(head, format::kHeadSlotOffset[0] + 9);
         FlipByte(head, format::kHeadSlotOffset[1] + 9);
       },
       0},
      {"head file missing", [](const std::string& head) { fs::remove(head); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    {
      auto q = MustOpen();
      ASSERT_TRUE(q);
      AppendAll(*q, Items(0, 5));
      ASSERT_TRUE(q->Remove(1).has_value());
      ASSERT_TRUE(q->Remove(1).has_value());
    }
    c.damage((fs::path(dir_) / format::kHeadFileName).string());
    auto q = MustOpen();
    ASSERT_TRUE(q);
    EXPECT_THAT(Drain(*q), ElementsAreArray(Items(c.first, 5)));
  }
}

// A crash between storing the head pointer and deleting a fully taken segment leaves the file
// behind; it is recognised by its number and deleted, not handed out again.
TEST_F(DiskQueueRecoveryTest, FullyTakenSegmentLeftByCrashIsDeleted) {
  Fill(60);
  std::string first = ReadAll(SegPath(1));
  {
    auto q = MustOpen();
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->Remove(50).has_value());
    ASSERT_FALSE(fs::exists(SegPath(1)));
  }
  WriteAll(SegPath(1), first);
  auto q = MustOpen();
  ASSERT_TRUE(q);
  EXPECT_FALSE(fs::exists(SegPath(1)));
  EXPECT_EQ(q->Length(), 10u);
  EXPECT_EQ(**q->Peek(), Item(50));
}

// A write that fails part way (here: the file size limit, as a full disk would) is undone, so
// the next append lands right after the last acknowledged item, in the same segment or in a
// segment that is created anew.
TEST_F(DiskQueueRecoveryTest, FailedAppendIsRolledBack) {
  for (uint32_t per_segment : {3u, 1u}) {
    SCOPED_TRACE(per_segment);
    TearDown();
    SetUp();
    Options options{.items_per_segment = per_segment};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{64 * 1024, 64 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      auto q = Queue::Open(dir_, options);
      if (!q) ::_exit(11);
      if (!(*q)->Append("before")) ::_exit(12);
      if ((*q)->Append(std::string(100 * 1024, 'x'))) ::_exit(13);  // must fail
      if ((*q)->Length() != 1) ::_exit(14);
      if (!(*q)->Append("after")) ::_exit(15);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto q = MustOpen(options);
    ASSERT_TRUE(q);
    EXPECT_THAT(Drain(*q), ElementsAre("before", "after"));
  }
}

TEST_F(DiskQueueRecoveryTest, UnknownFormatVersionIsRefusedAndLeftAlone) {
  Fill(1);
  std::string data = ReadAll(SegPath(1));
  data[4] = 9;  // version field
  WriteAll(SegPath(1), data);
  auto q = Queue::Open(dir_);
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message, HasSubstr("unsupported"));
  EXPECT_EQ(ReadAll(SegPath(1)), data);
}

}  // namespace
}  // namespace qm::diskqueue
