/*
 * Drives a LogService through its public calls against real files and checks the path of a line:
 * from the single-line buffer or a direct append into a source's disk queue, then through the
 * worker into the store. Whether a test calls Start() decides what it can see. Without it no
 * worker runs, so queue items stay put and can be counted and decoded; with it rows arrive on
 * other threads, so results are polled with Eventually and the metrics are read under MetricsMu.
 * Failures are staged with plain SQL, such as a held write lock, a rejecting trigger or a renamed
 * table.
 */
#include "logs/log_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "logs/test_env.h"

namespace qm::logs {
namespace {

using testing::Eventually;
using testing::LogServiceTest;
namespace fs = std::filesystem;

// Both tokens have 24 letters and differ only in case, so lookups must be case-sensitive, and on a
// file system that ignores case the two sources would share one directory.
constexpr const char* kTok = "abcdefghijklmnopqrstuvwx";
constexpr const char* kTok2 = "ABCDEFGHIJKLMNOPQRSTUVWX";

// Encodes one queue item as AppendToQueue expects it. Timestamps count up from 1700000000, one per
// line, so a test can tell the first line's row by its time; an empty list gives a batch with no
// lines.
std::string Item(const std::string& token, std::initializer_list<const char*> lines) {
  LogBuilder b(token);
  int64_t ts = 1700000000;
  for (const char* l : lines) b.Add(ts++, l);
  return b.Finish();
}

// Paths are relative to `dir` and held in a set, so two snapshots compare equal whatever order the
// iterator visits the tree in. `dir` must exist, since this iterator constructor throws otherwise.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir));
  return out;
}

TEST_F(LogServiceTest, UnknownOrEmptyTokensNeverTouchTheDisk) {
  AddSource(kTok);
  LogService& s = Service();
  // Taken once the service exists, so whatever its construction creates is not blamed on the
  // refused calls.
  auto before = Entries(data_dir_);

  auto blank = s.GetLogDB("");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "sourceID was blank");
  // The last entry is kTok without its final letter, so a prefix of a live token must not match.
  // With "/ingest-queue" added, "a/b" still yields the token "a/b", because the name is split at
  // its last slash.
  for (const char* bad : {"nosuchtoken", "../x", "a/b", ".", "..", "abcdefghijklmnopqrstuvw"}) {
    EXPECT_FALSE(s.GetLogDB(bad)) << bad;
    EXPECT_FALSE(s.GetQueue(std::string(bad) + "/ingest-queue")) << bad;
    EXPECT_FALSE(s.AppendToQueue(std::string(bad) + "/ingest-queue", Item(bad, {"x"}))) << bad;
    EXPECT_FALSE(s.IsSourceToken(bad)) << bad;
  }
  // These fail on the shape of the name, before any token is looked up: no slash, an empty token,
  // an empty kind behind a live token, and an empty name.
  for (const char* bad_name : {"ingest-queue", "/ingest-queue", "abcdefghijklmnopqrstuvwx/", ""}) {
    EXPECT_FALSE(s.GetQueue(bad_name)) << bad_name;
  }
  EXPECT_EQ(Entries(data_dir_), before);
}

TEST_F(LogServiceTest, GetLogDBCreatesTheStoreOnceAndReturnsTheSameHandle) {
  AddSource(kTok);
  LogService& s = Service();
  // FindLogDB looks only in the registry, so it returns null for a live source until GetLogDB has
  // opened the store.
  EXPECT_EQ(s.FindLogDB(kTok), nullptr);
  auto a = s.GetLogDB(kTok);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(fs::exists(StorePath(kTok)));
  auto b = s.GetLogDB(kTok);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(s.FindLogDB(kTok), *a);
  EXPECT_EQ(s.LogDBs().size(), 1u);
}

TEST_F(LogServiceTest, TheTokenSetIsCachedUntilDropped) {
  LogService& s = Service();
  EXPECT_FALSE(s.IsSourceToken(kTok));  // caches the (empty) set
  models::LogSource src;
  src.Name = "late";
  src.Token = kTok;
  // Inserted straight into the table, without the drop that must follow a new source, so the
  // cached set goes stale on purpose.
  ASSERT_TRUE(record::Insert(*db_, src));
  EXPECT_FALSE(s.IsSourceToken(kTok));  // still the cached set
  s.DropSourceTokens();                 // what creating a source does
  EXPECT_TRUE(s.IsSourceToken(kTok));
  // The lookup after the drop read the table again and put the new set back, since no second drop
  // changed the generation during the read.
  EXPECT_TRUE(cache_->Has(kSourceTokensCacheKey));
}

TEST_F(LogServiceTest, ThePausedSetIsReadWithTheTokenSetAndDroppedWithIt) {
  AddSource(kTok);
  AddSource(kTok2, "other");
  LogService& s = Service();
  // This first call finds no paused set and loads both sets, which is what makes the direct UPDATE
  // below invisible until the drop.
  EXPECT_FALSE(s.SourcePaused(kTok));
  ASSERT_TRUE(db_->Run("UPDATE log_sources SET is_paused = 1 WHERE token = ?", {std::string(kTok)}));
  // Answered from the cache, with no read of the main database, until the sets are dropped.
  EXPECT_FALSE(s.SourcePaused(kTok));
  s.DropSourceTokens();  // what saving the switch does
  EXPECT_TRUE(s.SourcePaused(kTok));
  EXPECT_FALSE(s.SourcePaused(kTok2));
  EXPECT_FALSE(s.SourcePaused(""));
  EXPECT_TRUE(s.IsSourceToken(kTok));  // a paused source is still a source
  EXPECT_TRUE(cache_->Has(kPausedSourceTokensCacheKey));
  // Either set missing from the cache is read again, both together.
  cache_->Delete(kPausedSourceTokensCacheKey);
  EXPECT_TRUE(s.SourcePaused(kTok));
}

TEST_F(LogServiceTest, WorkerWritesABatchInOrderAndCountsIt) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.GetLogDB(kTok));
  ASSERT_TRUE(s.AppendToQueue(std::string(kTok) + "/ingest-queue", Item(kTok, {"one", "two", "three"})));
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 3; }));
  auto rows = Rows(kTok);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text("msg"), "one");
  EXPECT_EQ(rows[1].Text("msg"), "two");
  EXPECT_EQ(rows[2].Text("msg"), "three");
  EXPECT_LT(rows[0].Int("id"), rows[1].Int("id"));
  EXPECT_LT(rows[1].Int("id"), rows[2].Int("id"));
  EXPECT_EQ(rows[0].Text("source"), kTok);
  EXPECT_EQ(rows[0].Int("timestamp"), 1700000000);
  // Searchable at once: the triggers fill the FTS5 table in the same transaction.
  EXPECT_EQ(Rows(kTok, "SELECT rowid FROM logs_fts WHERE logs_fts MATCH 'two'").size(), 1u);
  // Rows become visible at the commit and the item leaves the queue only after that, so the empty
  // queue needs a wait of its own.
  ASSERT_TRUE(Eventually([&] { return *s.QueueLength(std::string(kTok) + "/ingest-queue") == 0; }));
  std::lock_guard lock(metrics_.MetricsMu);
  EXPECT_EQ(metrics_.metrics.BatchLogRequestCount, 1);
  EXPECT_EQ(metrics_.metrics.BatchLogIngestCount, 3);
  EXPECT_TRUE(metrics_.metrics.MostRecentLogTime.has_value());
}

TEST_F(LogServiceTest, EmptyBatchIsCountedAndWritesNothing) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.GetLogDB(kTok));
  ASSERT_TRUE(s.AppendToQueue(std::string(kTok) + "/ingest-queue", Item(kTok, {})));
  // No row will ever appear for this batch, so the request count is the sign that the worker has
  // handled it.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(metrics_.MetricsMu);
    return metrics_.metrics.BatchLogRequestCount == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return *s.QueueLength(std::string(kTok) + "/ingest-queue") == 0; }));
  EXPECT_EQ(RowCountOf(kTok), 0);
  std::lock_guard lock(metrics_.MetricsMu);
  EXPECT_EQ(metrics_.metrics.BatchLogIngestCount, 0);
}

TEST_F(LogServiceTest, ARecordTheStoreRejectsDoesNotStopTheOthers) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.GetLogDB(kTok));
  {
    // A second connection adds the trigger before Start(), so it is in place when the worker makes
    // its first insert.
    auto db = sql::Db::Open(StorePath(kTok));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "CREATE TRIGGER reject BEFORE INSERT ON logs WHEN new.msg = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'rejected'); END;"));
  }
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.AppendToQueue(std::string(kTok) + "/ingest-queue", Item(kTok, {"ok1", "bad", "ok2"})));
  // SQLite's ABORT undoes the failing statement but keeps the transaction open. If the three
  // records share one insert, ok1 and ok2 are undone with "bad" and must be written again for this
  // count to reach 2.
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 2; }));
  auto rows = Rows(kTok);
  EXPECT_EQ(rows[0].Text("msg"), "ok1");
  EXPECT_EQ(rows[1].Text("msg"), "ok2");
  // The item counts as done despite the rejected record; keeping it would bring ok1 and ok2 back
  // on the next attempt.
  ASSERT_TRUE(Eventually([&] { return *s.QueueLength(std::string(kTok) + "/ingest-queue") == 0; }));
}

// A batch leaves its queue only once its transaction committed: while another connection
// holds the store's write lock, the worker's attempts fail and the batch waits.
TEST_F(LogServiceTest, ABatchStaysQueuedUntilItsTransactionCommits) {
  AddSource(kTok);
  LogServiceOptions o = FastOptions();
  // A short busy timeout makes each attempt give up quickly, so two failures fit into the polling
  // below.
  o.store.busy_timeout_ms = 20;
  LogService& s = Service(o);
  ASSERT_TRUE(s.GetLogDB(kTok));
  auto locker = sql::Db::Open(StorePath(kTok));
  ASSERT_TRUE(locker);
  // BEGIN IMMEDIATE takes the write lock at once without writing anything, so the worker cannot
  // begin its own transaction until the COMMIT below.
  ASSERT_TRUE((*locker)->Exec("BEGIN IMMEDIATE"));

  ASSERT_TRUE(s.Start());
  const std::string q = std::string(kTok) + "/ingest-queue";
  ASSERT_TRUE(s.AppendToQueue(q, Item(kTok, {"kept"})));
  // Two attempts have failed (each counts the batch before examining it).
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(metrics_.MetricsMu);
    return metrics_.metrics.BatchLogRequestCount >= 2;
  }));
  EXPECT_EQ(*s.QueueLength(q), 1u);

  ASSERT_TRUE((*locker)->Exec("COMMIT"));
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 1; }));
  ASSERT_TRUE(Eventually([&] { return *s.QueueLength(q) == 0; }));
  EXPECT_EQ(Rows(kTok)[0].Text("msg"), "kept");
}

TEST_F(LogServiceTest, QueuesLeftByAnEarlierRunAreDrainedAtStart) {
  AddSource(kTok);
  const std::string q = std::string(kTok) + "/ingest-queue";
  {
    LogService& first = Service();  // never started: no worker takes anything
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.AppendToQueue(q, Item(kTok, {"a", "b"})));
    EXPECT_EQ(*first.QueueLength(q), 5u);
    // Closes the queue, so the second service opens the same directory from disk and finds the
    // five items there.
    first.Shutdown();
  }
  LogService& second = Service();
  // Nothing is appended to this service, so only the scan of existing queue directories in Start()
  // can bring up the worker.
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 10; }));
  ASSERT_TRUE(Eventually([&] { return *second.QueueLength(q) == 0; }));
  std::lock_guard lock(metrics_.MetricsMu);
  // Batches are counted one by one, so five items give 5 even when a single transaction takes
  // several of them.
  EXPECT_EQ(metrics_.metrics.BatchLogRequestCount, 5);
}

TEST_F(LogServiceTest, AFlushQueuesOneItemPerSourceWithOnlyItsLines) {
  AddSource(kTok);
  AddSource(kTok2, "other");
  LogService& s = Service();  // not started: the items stay in the queues
  // 999 lines stay one short of the flush threshold. Multiples of 3 from 0 to 996 go to kTok2,
  // which makes 333 lines, and the other 666 go to kTok.
  for (int i = 0; i < 999; ++i) {
    const char* tok = i % 3 == 0 ? kTok2 : kTok;
    ASSERT_EQ(s.AddSingleLog(tok, "line " + std::to_string(i), 1700000000 + i),
              LogService::SingleLogResult::kAccepted);
  }
  EXPECT_EQ(s.SingleLogBuffered(), 999u);
  {
    std::lock_guard lock(metrics_.MetricsMu);
    EXPECT_EQ(metrics_.metrics.SingleLogBufferCount, 999);
  }
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / kTok));  // nothing on disk before the flush
  s.flushSingleLogs();
  EXPECT_EQ(s.SingleLogBuffered(), 0u);
  {
    std::lock_guard lock(metrics_.MetricsMu);
    EXPECT_EQ(metrics_.metrics.SingleLogBufferCount, 0);  // the gauge follows the flush
  }
  for (const char* tok : {kTok, kTok2}) {
    auto q = s.GetQueue(std::string(tok) + "/ingest-queue");
    ASSERT_TRUE(q);
    ASSERT_EQ((*q)->Length(), 1u);
    // Peek gives a result holding an optional item, hence the two dereferences: the first for a
    // read error, the second for an empty queue.
    auto batch = DecodeBatch(**(*q)->Peek());
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), tok == kTok2 ? 333u : 666u);
    int last = -1;
    for (const Logg& l : *batch) {
      EXPECT_EQ(l.Source, tok);
      // "line " is five characters long, so the rest of the message is the number the line was
      // added with.
      int n = std::stoi(l.Msg.substr(5));
      EXPECT_EQ(n % 3 == 0, tok == kTok2);
      EXPECT_GT(n, last);  // arrival order
      EXPECT_EQ(l.Timestamp, 1700000000 + n);
      last = n;
    }
  }
}

TEST_F(LogServiceTest, AFailedTokenReadIsAnErrorAndQueuedBatchesWait) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  const std::string name = std::string(kTok) + "/ingest-queue";
  // The handle is taken while the token can still be checked; GetQueue would fail once the table
  // is gone.
  auto q = s.GetQueue(name);
  ASSERT_TRUE(q);
  // The token set cannot be read any more (a stand-in for a busy or failing database).
  ASSERT_TRUE(db_->Exec("ALTER TABLE log_sources RENAME TO log_sources_away"));
  // Without the drop the cached set would go on answering and the broken read would never be
  // reached.
  s.DropSourceTokens();
  // Tests for an error, not for a false value: false would mean the source is gone, and its lines
  // would then be dropped.
  EXPECT_FALSE(s.SourceTokenKnown(kTok).has_value());
  EXPECT_FALSE(s.GetLogDB(kTok).has_value());

  // A batch already queued is not dropped as if its source were gone...
  ASSERT_TRUE((*q)->Append(Item(kTok, {"kept while the read fails"})));
  // The append above goes straight to the queue because AppendToQueue would fail its token check.
  // That something does not happen cannot be polled for, hence the fixed sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several worker polls
  EXPECT_EQ((*q)->Length(), 1u);
  // ...and neither are buffered single lines.
  s.AddSingleLog(kTok, "single line", 1);
  s.flushSingleLogs();
  EXPECT_EQ(s.SingleLogBuffered(), 1u);

  // Once the read works again both arrive.
  ASSERT_TRUE(db_->Exec("ALTER TABLE log_sources_away RENAME TO log_sources"));
  s.DropSourceTokens();
  s.flushSingleLogs();
  EXPECT_EQ(s.SingleLogBuffered(), 0u);
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 2; }));
}

TEST_F(LogServiceTest, TheSingleLineBufferIsBoundedInBytesAndFlushesInItemsOfBoundedSize) {
  AddSource(kTok);
  LogServiceOptions o = FastOptions();
  o.single_buffer_byte_limit = 1000;
  o.single_flush_item_bytes = 450;
  LogService& s = Service(o);  // not started: the items stay in the queue
  // Each message is 190 letters and a digit, 191 bytes. Five make 955 and a sixth would make 1146,
  // over the limit of 1000. Two lines fit into an item of 450 bytes with 382, three would need
  // 573, so the flush makes items of 2, 2 and 1 lines.
  const std::string line(190, 'L');
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(s.AddSingleLog(kTok, line + std::to_string(i), 1), LogService::SingleLogResult::kAccepted)
        << i;
  }
  // 955 bytes buffered: another 191 do not fit.
  EXPECT_EQ(s.AddSingleLog(kTok, line + "5", 1), LogService::SingleLogResult::kBufferFull);
  s.flushSingleLogs();
  auto q = s.GetQueue(std::string(kTok) + "/ingest-queue");
  ASSERT_TRUE(q);
  // Two lines of ~200 bytes per item: three items, lines in arrival order.
  ASSERT_EQ((*q)->Length(), 3u);
  // Both limits lie well above the three small items, so one call returns them all, and peeking
  // leaves them in the queue.
  auto items = (*q)->PeekBatch(10, size_t{1} << 20);
  ASSERT_TRUE(items);
  std::vector<std::string> order;
  for (const auto& item : *items) {
    auto batch = DecodeBatch(item);
    ASSERT_TRUE(batch);
    EXPECT_LE(batch->size(), 2u);
    for (const Logg& l : *batch) order.push_back(l.Msg.substr(190));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // Emptied by the flush: room again.
  EXPECT_EQ(s.AddSingleLog(kTok, line, 1), LogService::SingleLogResult::kAccepted);
}

TEST_F(LogServiceTest, TheThousandthLineStartsAFlushWithoutWaitingForTheTick) {
  AddSource(kTok);
  LogService& s = Service();  // the tick is an hour away
  ASSERT_TRUE(s.Start());
  for (int i = 0; i < 999; ++i) s.AddSingleLog(kTok, "x", 1);
  // One line below the threshold nothing may have been flushed, so the next line alone must set
  // off the flush.
  EXPECT_EQ(s.SingleLogBuffered(), 999u);
  s.AddSingleLog(kTok, "the thousandth", 1);
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 1000; }));
  EXPECT_EQ(s.SingleLogBuffered(), 0u);
}

TEST_F(LogServiceTest, WaitingLinesAreOnDiskWhenAnsweredAndConcurrentOnesShareAFlush) {
  AddSource(kTok);
  LogService& s = Service();  // the tick is an hour away: only the waiters flush
  const std::string q = std::string(kTok) + "/ingest-queue";
  // Not started, so the worker does not take the items: the queue shows how lines were grouped.
  std::atomic<bool> done{false};
  std::thread flusher([&] {  // stands in for the flush task, which a started service runs
    while (!done) {
      s.flushSingleLogs();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // 640 lines in all. Each client waits for its line before adding the next, so at most 32 lines
  // are waiting at any time.
  constexpr int kThreads = 32, kEach = 20;
  std::vector<std::thread> clients;
  std::atomic<int> accepted{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t ticket = 0;
        // A failed ASSERT only leaves this thread's lambda, not the test; the total of accepted
        // lines checked below then comes out short.
        ASSERT_EQ(s.AddSingleLog(kTok, fmt::format("{}-{}", t, i), 1, &ticket),
                  LogService::SingleLogResult::kAccepted);
        if (s.WaitForSingleLog(ticket, std::chrono::seconds(10)) ==
            LogService::SingleLogResult::kAccepted) {
          ++accepted;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // Set only after the clients have joined, because their waits end only while something keeps
  // flushing.
  done = true;
  flusher.join();
  EXPECT_EQ(accepted, kThreads * kEach);
  EXPECT_EQ(s.SingleLogBuffered(), 0u);
  auto items = *s.QueueLength(q);
  uint64_t lines = 0;
  auto queue = s.GetQueue(q);
  ASSERT_TRUE(queue);
  auto peeked = (*queue)->PeekBatch(items, size_t{1} << 30);
  ASSERT_TRUE(peeked);
  for (const auto& item : *peeked) lines += DecodeBatch(item)->size();
  EXPECT_EQ(lines, static_cast<uint64_t>(kThreads * kEach));  // every answered line is queued
  // One item per line would give 640 items, so any smaller number means that some flush carried
  // several lines.
  EXPECT_LT(items, lines);  // and lines of concurrent requests shared items
}

TEST_F(LogServiceTest, ALineWhoseQueueFailsIsNotAnsweredAsStoredButKeptForLater) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(db_->Exec("ALTER TABLE log_sources RENAME TO log_sources_away"));
  s.DropSourceTokens();
  uint64_t ticket = 0;
  ASSERT_EQ(s.AddSingleLog(kTok, "waits for a working queue", 1, &ticket),
            LogService::SingleLogResult::kAccepted);
  // The flush cannot check the token and puts the line back in the buffer, so the wait runs to its
  // limit.
  EXPECT_EQ(s.WaitForSingleLog(ticket, std::chrono::milliseconds(300)),
            LogService::SingleLogResult::kNotStoredYet);
  EXPECT_EQ(s.SingleLogBuffered(), 1u);
  ASSERT_TRUE(db_->Exec("ALTER TABLE log_sources_away RENAME TO log_sources"));
  s.DropSourceTokens();
  // The same ticket can be waited for again, as a line keeps its number when it goes back to the
  // buffer.
  EXPECT_EQ(s.WaitForSingleLog(ticket, std::chrono::seconds(10)), LogService::SingleLogResult::kAccepted);
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 1; }));
}

TEST_F(LogServiceTest, ShutdownFlushesTheBufferIntoTheQueueAndRefusesLaterLines) {
  AddSource(kTok);
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  for (int i = 0; i < 5; ++i) s.AddSingleLog(kTok, "pending", 1);
  s.Shutdown();
  EXPECT_EQ(s.AddSingleLog(kTok, "late", 1), LogService::SingleLogResult::kShuttingDown);
  // Written by the workers before they stopped, or still queued on disk: never lost.
  int64_t stored = std::max<int64_t>(RowCountOf(kTok), 0);
  // Opened directly, since Shutdown closed the service's own handle.
  auto q = diskqueue::Queue::Open((fs::path(data_dir_) / kTok / "ingest-queue").string());
  ASSERT_TRUE(q) << q.error().message;
  uint64_t queued_lines = 0;
  while (auto item = (*q)->Peek()) {
    if (!*item) break;
    queued_lines += DecodeBatch(**item)->size();
    ASSERT_TRUE((*q)->Remove());
  }
  // Equality rules out both a lost line and one that is in the store and in the queue at once.
  EXPECT_EQ(stored + static_cast<int64_t>(queued_lines), 5);
}

TEST_F(LogServiceTest, RemovingASourceClosesEverythingAndRefusesItsToken) {
  AddSource(kTok);
  AddSource(kTok2, "other");
  LogService& s = Service();
  ASSERT_TRUE(s.Start());
  const std::string q = std::string(kTok) + "/ingest-queue";
  ASSERT_TRUE(s.GetLogDB(kTok));
  // Opens the second kind of queue too, so the removal has two workers to stop and two queues to
  // close.
  ASSERT_TRUE(s.GetQueue(std::string(kTok) + "/search-index-queue"));
  ASSERT_TRUE(s.AppendToQueue(q, Item(kTok, {"before"})));
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok) == 1; }));
  s.AddSingleLog(kTok, "buffered for a source about to go", 1);

  // The record is still live in the main database here: the removal alone refuses the token.
  ASSERT_TRUE(s.RemoveSource(kTok));
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / kTok));
  // The reloaded token set still contains kTok, so this answer comes from the removed-token set
  // alone.
  EXPECT_FALSE(s.IsSourceToken(kTok));
  EXPECT_FALSE(s.GetLogDB(kTok));
  EXPECT_FALSE(s.GetQueue(q));
  EXPECT_FALSE(s.AppendToQueue(q, Item(kTok, {"after"})));
  EXPECT_EQ(s.FindLogDB(kTok), nullptr);
  s.flushSingleLogs();  // its buffered line is dropped, not kept for ever
  EXPECT_EQ(s.SingleLogBuffered(), 0u);
  // Checked a second time because the refused calls and the flush in between could have created
  // the directory again.
  EXPECT_FALSE(fs::exists(fs::path(data_dir_) / kTok));

  // The other source is untouched.
  ASSERT_TRUE(s.AppendToQueue(std::string(kTok2) + "/ingest-queue", Item(kTok2, {"still here"})));
  ASSERT_TRUE(Eventually([&] { return RowCountOf(kTok2) == 1; }));
}

TEST_F(LogServiceTest, RemovalHooksRunBeforeTheDirectoryGoes) {
  AddSource(kTok);
  LogService& s = Service();
  // Opening the store creates the directory; without it the hook would have nothing to find.
  ASSERT_TRUE(s.GetLogDB(kTok));
  bool dir_present = false;
  // Capturing the local by reference works because RemoveSource runs the hooks on the calling
  // thread before it returns.
  s.AddSourceRemovalHook([&](const std::string& token) {
    EXPECT_EQ(token, kTok);
    dir_present = fs::exists(fs::path(data_dir_) / token);
  });
  ASSERT_TRUE(s.RemoveSource(kTok));
  EXPECT_TRUE(dir_present);
}

TEST_F(LogServiceTest, BatchInsertLogsSkipsWhatCannotBeWritten) {
  AddSource(kTok);
  LogService& s = Service();
  auto store = s.GetLogDB(kTok);
  ASSERT_TRUE(store);
  // Skipped input is reported as success, since an error would tell the caller to retry something
  // that can never be written.
  EXPECT_TRUE(batchInsertLogs(**store, "", Batch{{0, kTok, 1, "x"}}, metrics_));
  EXPECT_TRUE(batchInsertLogs(**store, kTok, Batch{}, metrics_));
  EXPECT_EQ(RowCountOf(kTok), 0);
  EXPECT_TRUE(batchInsertLogs(**store, kTok, Batch{{0, kTok, 7, "m1"}, {0, kTok, 8, "m2"}}, metrics_));
  EXPECT_EQ(RowCountOf(kTok), 2);
  std::lock_guard lock(metrics_.MetricsMu);
  // All three calls count as requests, the blank token and the empty batch included, but only m1
  // and m2 count as ingested.
  EXPECT_EQ(metrics_.metrics.BatchLogRequestCount, 3);
  EXPECT_EQ(metrics_.metrics.BatchLogIngestCount, 2);
}

}  // namespace
}  // namespace qm::logs
