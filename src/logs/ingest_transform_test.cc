// The ingest transform stage with a stand-in for the sandbox: what reaches the store, what is
// counted, and when a batch must stay queued.
#include "logs/ingest_transform.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qm::logs {
namespace {

BatchView Batch(std::initializer_list<std::string_view> msgs) {
  BatchView b{"tok", {}};
  int64_t id = 0;
  for (auto m : msgs) b.records.push_back({++id, 100, m});
  return b;
}

std::vector<std::string> Msgs(const BatchView& b) {
  std::vector<std::string> out;
  for (const auto& r : b.records) out.emplace_back(r.msg);
  return out;
}

// A runner that answers per input: "err:<text>" fails with <text>, "slow" times out, "drop"
// empties the line, anything else is upper-cased.
jsutil::TransformResult Fake(const std::string& input, const std::string&) {
  if (input.starts_with("err:")) return {input, "", input.substr(4)};
  if (input == "slow") return {input, "", "code took too long: 1.0s"};
  if (input == "drop") return {"  \n", "", ""};
  std::string out = input;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {out, "", ""};
}

TEST(IngestTransforms, RewritesDropsAndKeepsLinesAndCountsThem) {
  IngestTransforms t(Fake, [](const std::string&) -> Result<std::string> { return std::string("x"); });
  std::vector<BatchView> batches = {Batch({"a", "drop", "err:bad thing"}), Batch({"b"})};
  std::deque<std::string> storage;
  ASSERT_TRUE(t.Apply("tok", batches, storage));
  EXPECT_EQ(Msgs(batches[0]), (std::vector<std::string>{"A", "err:bad thing"}));
  EXPECT_EQ(Msgs(batches[1]), (std::vector<std::string>{"B"}));
  EXPECT_EQ(batches[0].records[1].id, 3);  // ids and times travel with their lines
  auto s = t.Stats("tok");
  EXPECT_EQ(s.lines, 4u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.last_error, "bad thing");
  EXPECT_EQ(t.Stats("other").lines, 0u);
}

TEST(IngestTransforms, RepeatedTimeOutsSkipTheScriptForTheRestOfTheCall) {
  std::atomic<int> calls = 0;
  IngestTransforms t(
      [&](const std::string& in, const std::string& js) { ++calls; return Fake(in, js); },
      [](const std::string&) -> Result<std::string> { return std::string("x"); });
  // An error between time-outs restarts the count; three in a row end the script's use.
  std::vector<BatchView> batches = {Batch({"slow", "slow", "err:e", "slow", "slow", "slow", "a", "b"})};
  std::deque<std::string> storage;
  ASSERT_TRUE(t.Apply("tok", batches, storage));
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(Msgs(batches[0]),
            (std::vector<std::string>{"slow", "slow", "err:e", "slow", "slow", "slow", "a", "b"}));
  EXPECT_EQ(t.Stats("tok").errors, 8u);
  EXPECT_NE(t.Stats("tok").last_error.find("skipped for the rest of this batch"), std::string::npos);
  // The next call tries the script again.
  std::vector<BatchView> next = {Batch({"c"})};
  ASSERT_TRUE(t.Apply("tok", next, storage));
  EXPECT_EQ(Msgs(next[0]), std::vector<std::string>{"C"});
}

TEST(IngestTransforms, NoScriptCostsNothingAndAFailedLookupOrAStopKeepsTheBatchQueued) {
  int runs = 0, lookups = 0;
  Result<std::string> script = std::string(" \t\n");
  IngestTransforms t([&](const std::string& in, const std::string& js) { ++runs; return Fake(in, js); },
                     [&](const std::string&) { ++lookups; return script; },
                     {.script_ttl = std::chrono::hours(1)});
  std::vector<BatchView> batches = {Batch({"a"})};
  std::deque<std::string> storage;
  ASSERT_TRUE(t.Apply("tok", batches, storage));
  ASSERT_TRUE(t.Apply("tok", batches, storage));
  EXPECT_EQ(runs, 0);     // white space only: no script
  EXPECT_EQ(lookups, 1);  // cached
  EXPECT_EQ(Msgs(batches[0]), std::vector<std::string>{"a"});

  // An edit drops the cache; a lookup that fails is an error (the worker retries later).
  script = Fail("database is locked");
  t.DropScript("tok");
  auto st = t.Apply("tok", batches, storage);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("database is locked"), std::string::npos);

  // A stop in the middle: an error, nothing counted.
  script = std::string("x");
  t.DropScript("tok");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(t.Apply("tok", batches, storage, stop.get_token()));
  EXPECT_EQ(t.Stats("tok").lines, 0u);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace qm::logs
