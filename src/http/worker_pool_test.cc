// The handler pool: every task runs, and a lone stream of tasks stays on the worker that went
// idle last.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace qm::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryTaskAcrossThreads) {
  WorkerPool pool(4);
  std::atomic<int> done{0};
  std::promise<void> all;
  constexpr int kTasks = 1000;
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      if (done.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.load(), kTasks);
}

// Arrival-order wake-ups would spread these over all eight threads (about one task in eight
// each); handing each to the worker idle last keeps nearly all on one. Not all: a worker may
// still be on its way back to its wait when the next task comes.
TEST(WorkerPoolTest, SequentialTasksStayOnTheWorkerThatWentIdleLast) {
  WorkerPool pool(8);
  std::map<std::thread::id, int> ran_on;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) {
    std::promise<std::thread::id> ran;
    pool.Submit([&] { ran.set_value(std::this_thread::get_id()); });
    ++ran_on[ran.get_future().get()];
    std::this_thread::sleep_for(5ms);  // time to go back to the wait
  }
  int most = 0;
  for (auto& [id, n] : ran_on) most = std::max(most, n);
  EXPECT_GE(most, kTasks * 3 / 4) << ran_on.size() << " threads used";
}

}  // namespace
}  // namespace qm::http
