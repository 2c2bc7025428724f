/*
 * Drives a Queue through its public calls against a real directory and checks both sides of each
 * step: the items and length the calls report, and the segment files left on disk. Tests choose a
 * small items_per_segment when they need segment boundaries within a few items. Reopening matters
 * throughout, because appends fill the offsets in memory while Open rebuilds them from the files.
 * A directory admits one open Queue at a time, so each test closes or destroys its queue before
 * opening the next.
 */
#include "diskqueue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "diskqueue/test_util.h"

namespace qm::diskqueue {
namespace {

namespace fs = std::filesystem;

using testing::AppendAll;
using testing::Drain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Numbered;

class DiskQueueTest : public testing::QueueDirTest {};

TEST_F(DiskQueueTest, OpenCreatesDirectoryWithParents) {
  auto q = MustOpen();
  ASSERT_TRUE(q);
  // The mask can only be read by replacing it, so it is set to 0 and put back at once. The
  // expected mode depends on it: a mask of 022 leaves 0755, while 077 leaves 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  for (const std::string& d : {dir_, fs::path(dir_).parent_path().string()}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask) << d;
  }
  EXPECT_EQ(q->Length(), 0u);
  // Two layers: the outer value says the read succeeded, the inner optional is empty because
  // nothing is queued.
  auto head = q->Peek();
  ASSERT_TRUE(head.has_value());
  EXPECT_FALSE(head->has_value());
  // Open writes only the lock and head files; a segment file first appears with an append.
  EXPECT_TRUE(Segments().empty());
}

TEST_F(DiskQueueTest, OpenFailsWhenPathIsAFileOrOptionsInvalid) {
  // Only the parent is made, leaving the queue's own name free for a regular file.
  fs::create_directories(fs::path(dir_).parent_path());
  testing::WriteAll(dir_, "not a directory");
  auto q = Queue::Open(dir_);
  ASSERT_FALSE(q.has_value());
  EXPECT_THAT(q.error().message, HasSubstr("not a directory"));

  // The option is checked before any directory is made or locked.
  auto bad = Queue::Open(root_ + "/other", Options{.items_per_segment = 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("items_per_segment"));
}

// The main path: FIFO order across segment files, each file deleted right after the removal
// of its last item, and nothing else deleted early.
TEST_F(DiskQueueTest, FifoAcrossSegmentsDeletesEachSegmentAfterItsLastItem) {
  auto q = MustOpen();
  ASSERT_TRUE(q);
  auto items = Numbered("item-", 0, 120);
  AppendAll(*q, items);
  EXPECT_EQ(q->Length(), 120u);
  EXPECT_EQ(Segments().size(), 3u);  // 50 + 50 + 20

  for (int i = 0; i < 120; ++i) {
    auto head = q->Peek();
    ASSERT_TRUE(head.has_value()) << head.error().message;
    ASSERT_TRUE(head->has_value());
    ASSERT_EQ(**head, items[i]);
    // Peek does not remove.
    ASSERT_EQ(**q->Peek(), items[i]);
    ASSERT_TRUE(q->Remove(1).has_value());
    EXPECT_EQ(q->Length(), 119u - i);
    // i is the item just removed, so i = 49 takes the 50th item and deletes the first file, and i
    // = 99 the second. The third holds 20 of 50 and still accepts appends, so it survives even i =
    // 119.
    size_t expected_files = i < 49 ? 3 : i < 99 ? 2 : 1;
    ASSERT_EQ(Segments().size(), expected_files) << "after removing item " << i;
  }
  EXPECT_FALSE(q->Peek()->has_value());

  // The last, partly filled segment stays and takes the next appends.
  AppendAll(*q, {"late"});
  EXPECT_EQ(Segments().size(), 1u);
  EXPECT_THAT(Drain(*q), ElementsAre("late"));
}

TEST_F(DiskQueueTest, FullLastSegmentIsDeletedAndNumberingContinues) {
  auto q = MustOpen(Options{.items_per_segment = 4});
  ASSERT_TRUE(q);
  AppendAll(*q, Numbered("a", 0, 4));
  ASSERT_EQ(Segments(), std::vector<std::string>{format::SegmentFileName(1)});
  // A full segment counts as finished even when it is the last one, so the head moves on to
  // segment 2, index 0, before that file exists.
  ASSERT_TRUE(q->Remove(4).has_value());
  EXPECT_TRUE(Segments().empty());
  AppendAll(*q, Numbered("b", 0, 2));
  EXPECT_EQ(Segments(), std::vector<std::string>{format::SegmentFileName(2)});
  q->Close();

  // The numbering also continues after a reopen of an emptied queue.
  q = MustOpen(Options{.items_per_segment = 4});
  ASSERT_TRUE(q);
  AppendAll(*q, Numbered("c", 0, 3));
  // Segment 2 still holds b0 and b1 after the reopen and becomes the tail again: c0 and c1 fill
  // its four places, and c2 starts segment 3.
  EXPECT_EQ(Segments(),
            (std::vector<std::string>{format::SegmentFileName(2), format::SegmentFileName(3)}));
  EXPECT_THAT(Drain(*q), ElementsAre("b0", "b1", "c0", "c1", "c2"));
}

TEST_F(DiskQueueTest, ReopenKeepsItemsAndHeadPosition) {
  auto items = Numbered("x", 0, 130);
  {
    auto q = MustOpen();
    ASSERT_TRUE(q);
    AppendAll(*q, std::vector<std::string>(items.begin(), items.begin() + 75));
    // Leaves the head inside segment 1 at index 30, with 20 items there and 25 in segment 2.
    ASSERT_TRUE(q->Remove(30).has_value());
    q->Close();
  }
  {
    auto q = MustOpen();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Length(), 45u);
    EXPECT_EQ(**q->Peek(), "x30");
    // Takes the last 20 items of segment 1 and 5 of segment 2, so the head becomes segment 2,
    // index 5.
    ASSERT_TRUE(q->Remove(25).has_value());  // crosses into the second segment
    EXPECT_EQ(Segments().size(), 1u);
    AppendAll(*q, std::vector<std::string>(items.begin() + 75, items.end()));
  }  // the destructor closes
  auto q = MustOpen();
  ASSERT_TRUE(q);
  // 130 appended less 30 and 25 removed.
  EXPECT_EQ(q->Length(), 75u);
  EXPECT_THAT(Drain(*q), ElementsAreArray(items.begin() + 55, items.end()));
}

TEST_F(DiskQueueTest, EmptyAndBinaryItemsRoundTrip) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  std::string binary("\0\xff\n\r\x01zz", 7);
  std::mt19937 rng(7);
  std::string big(300 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  std::vector<std::string> items = {"", binary, "", big, "tail", ""};
  {
    auto q = MustOpen(Options{.items_per_segment = 2});
    ASSERT_TRUE(q);
    AppendAll(*q, items);
    EXPECT_EQ(q->Length(), items.size());
    auto all = q->PeekBatch(100, SIZE_MAX);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, items);
  }
  // The first queue was destroyed at the end of its block, which released the lock; this one finds
  // the record boundaries from the files alone.
  auto q = MustOpen(Options{.items_per_segment = 2});
  ASSERT_TRUE(q);
  EXPECT_EQ(Drain(*q), items);
}

TEST_F(DiskQueueTest, PeekBatchLimits) {
  auto q = MustOpen(Options{.items_per_segment = 3});
  ASSERT_TRUE(q);
  // Payload sizes 10, 20, 30, 40, 50, spread over two segments.
  std::vector<std::string> items;
  for (int i = 1; i <= 5; ++i) items.push_back(std::string(10 * i, static_cast<char>('a' + i)));
  AppendAll(*q, items);

  struct Case {
    size_t max_items;
    size_t max_bytes;
    size_t want;
  };
  const Case cases[] = {
      {0, SIZE_MAX, 0},   // nothing asked for
      {1, SIZE_MAX, 1},   // one
      {4, SIZE_MAX, 4},   // crosses the segment boundary
      {10, SIZE_MAX, 5},  // more than queued
      {10, 60, 3},        // 10+20+30 fits exactly
      {10, 59, 2},        // one byte short of three
      {10, 0, 1},         // the head item always comes, whatever its size
      {10, 5, 1},         // likewise
  };
  for (const Case& c : cases) {
    auto got = q->PeekBatch(c.max_items, c.max_bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::vector<std::string>(items.begin(), items.begin() + c.want))
        << "max_items=" << c.max_items << " max_bytes=" << c.max_bytes;
  }
  EXPECT_EQ(q->Length(), 5u);  // peeking removed nothing

  // After removing across the boundary the batch starts at the new head.
  ASSERT_TRUE(q->Remove(4).has_value());
  // Three removals finish the first segment and the fourth takes the 40-byte item, leaving only
  // the 50-byte one.
  EXPECT_THAT(*q->PeekBatch(10, SIZE_MAX), ElementsAre(items[4]));
}

TEST_F(DiskQueueTest, RemoveMoreThanQueuedFailsAndRemovesNothing) {
  auto q = MustOpen();
  ASSERT_TRUE(q);
  AppendAll(*q, {"a", "b"});
  auto s = q->Remove(3);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message, HasSubstr("only 2 queued"));
  EXPECT_EQ(q->Length(), 2u);
  // Removing nothing succeeds without rewriting the head file.
  ASSERT_TRUE(q->Remove(0).has_value());
  EXPECT_THAT(Drain(*q), ElementsAre("a", "b"));
  EXPECT_FALSE(q->Remove(1).has_value());
}

TEST_F(DiskQueueTest, CloseMakesEveryCallFail) {
  auto q = MustOpen();
  ASSERT_TRUE(q);
  AppendAll(*q, {"kept"});
  q->Close();
  q->Close();  // idempotent

  auto append = q->Append("x");
  auto peek = q->Peek();
  auto batch = q->PeekBatch(5, 100);
  auto remove = q->Remove(1);
  ASSERT_FALSE(append.has_value());
  ASSERT_FALSE(peek.has_value());
  ASSERT_FALSE(batch.has_value());
  ASSERT_FALSE(remove.has_value());
  for (const auto* e : {&append.error(), &peek.error(), &batch.error(), &remove.error()}) {
    EXPECT_THAT(e->message, HasSubstr("closed"));
  }
  // A closed queue reports 0 although the item is still on disk.
  EXPECT_EQ(q->Length(), 0u);

  // Closing released the lock and kept the item.
  auto again = MustOpen();
  // q is still alive here, so Close itself, not the destructor, must have given up the lock.
  ASSERT_TRUE(again);
  EXPECT_THAT(Drain(*again), ElementsAre("kept"));
}

}  // namespace
}  // namespace qm::diskqueue
