// Several threads and processes on one queue: the directory lock, group-committed appends
// from many threads while a consumer takes items, and Close racing appends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "diskqueue/queue.h"
#include "diskqueue/test_util.h"

namespace qm::diskqueue {
namespace {

namespace fs = std::filesystem;

using testing::Drain;
using ::testing::HasSubstr;

class DiskQueueConcurrencyTest : public testing::QueueDirTest {
 protected:
  // Runs `child` in a forked process and returns its exit status.
  static int InChild(const std::function<int()>& child) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(child());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Items look like "<thread>:<seq>"; checks every thread's items arrived complete and in
  // order.
  static void ExpectPerThreadOrder(const std::vector<std::string>& got, int threads, int each) {
    std::map<int, int> next;
    for (const std::string& item : got) {
      auto colon = item.find(':');
      ASSERT_NE(colon, std::string::npos) << item;
      int t = std::stoi(item.substr(0, colon));
      int seq = std::stoi(item.substr(colon + 1, item.find('/') - colon - 1));
      ASSERT_EQ(seq, next[t]) << "thread " << t << " out of order";
      ++next[t];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], each) << "thread " << t;
  }
};

TEST_F(DiskQueueConcurrencyTest, SecondOpenOfLockedDirectoryFails) {
  auto q = MustOpen();
  ASSERT_TRUE(q);

  auto second = Queue::Open(dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message, HasSubstr("already open"));

  // Another process is refused too, and the refusal does not disturb the holder.
  EXPECT_EQ(InChild([&] { return Queue::Open(dir_).has_value() ? 1 : 0; }), 0);
  ASSERT_TRUE(q->Append("still mine").has_value());

  q->Close();
  EXPECT_EQ(InChild([&] {
              auto child = Queue::Open(dir_);
              if (!child) return 1;
              auto head = (*child)->Peek();
              return head && *head && **head == "still mine" ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(Queue::Open(dir_).has_value());
}

// A child forked without exec (such as a helper process) inherits the lock's descriptor;
// closing the queue must still release the directory.
TEST_F(DiskQueueConcurrencyTest, CloseReleasesLockInheritedByForkedChild) {
  auto q = MustOpen();
  ASSERT_TRUE(q);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c;
    ::close(release[1]);
    ssize_t n = ::read(release[0], &c, 1);  // hold the inherited descriptors until told
    ::_exit(n == 1 ? 0 : 1);
  }
  ::close(release[0]);
  q->Close();
  auto again = Queue::Open(dir_);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Many appenders share commits while a consumer takes items: nothing is lost or duplicated,
// every thread's items keep their order, and the small segments exercise creation and
// deletion of segment files during the race.
TEST_F(DiskQueueConcurrencyTest, ConcurrentAppendersWithConsumerLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  auto q = MustOpen(Options{.items_per_segment = 7});
  ASSERT_TRUE(q);

  std::atomic<int> failures{0};
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Varying sizes so records straddle pages and batches differ in shape.
        std::string item = std::to_string(t) + ":" + std::to_string(i) + "/" +
                           std::string(static_cast<size_t>((t * 131 + i * 17) % 3000), 'p');
        if (!q->Append(item)) failures++;
      }
    });
  }

  std::vector<std::string> taken;
  std::atomic<bool> appending_done{false};
  std::thread consumer([&] {
    while (true) {
      bool done = appending_done.load();
      auto batch = q->PeekBatch(5, SIZE_MAX);
      if (!batch) {
        failures++;
        return;
      }
      if (batch->empty()) {
        if (done) return;
        std::this_thread::yield();
        continue;
      }
      taken.insert(taken.end(), batch->begin(), batch->end());
      if (!q->Remove(batch->size())) {
        failures++;
        return;
      }
    }
  });
  for (auto& t : appenders) t.join();
  appending_done = true;
  consumer.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(taken.size(), static_cast<size_t>(kThreads * kEach));
  ExpectPerThreadOrder(taken, kThreads, kEach);
  EXPECT_EQ(q->Length(), 0u);
  EXPECT_LE(Segments().size(), 1u);
}

// Appends acknowledged while Close races them are on disk; the others failed as closed.
TEST_F(DiskQueueConcurrencyTest, CloseDuringAppendsKeepsEveryAcknowledgedItem) {
  constexpr int kThreads = 4;
  auto q = MustOpen(Options{.items_per_segment = 5});
  ASSERT_TRUE(q);

  std::vector<int> acknowledged(kThreads, 0);
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0;; ++i) {
        auto s = q->Append(std::to_string(t) + ":" + std::to_string(i));
        if (!s) {
          EXPECT_THAT(s.error().message, HasSubstr("closed"));
          return;
        }
        acknowledged[t] = i + 1;
      }
    });
  }
  // Let some appends through before closing (no timing involved: wait for a count).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (q->Length() < 40 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(q->Length(), 40u);
  q->Close();
  for (auto& t : appenders) t.join();

  auto reopened = MustOpen(Options{.items_per_segment = 5});
  ASSERT_TRUE(reopened);
  std::vector<std::string> got = Drain(*reopened);
  std::map<int, int> count;
  for (const auto& item : got) count[std::stoi(item.substr(0, item.find(':')))]++;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], acknowledged[t]) << "thread " << t;
  ExpectPerThreadOrder(got, 0, 0);
}

}  // namespace
}  // namespace qm::diskqueue
