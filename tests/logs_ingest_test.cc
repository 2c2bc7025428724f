// The ingest endpoints as a log shipper sees them: bulk bodies (plain, gzip, bearer token),
// single lines, refused tokens, size caps, and the counters on /health.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "logs_test_support.h"

namespace qm::testing::logs {
namespace {

class IngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options o;
    // Small caps so the 413 answers are cheap to provoke.
    o.env["QM_MAX_BODY_BYTES"] = "200000";
    o.env["QM_MAX_DECOMPRESSED_BYTES"] = "300000";
    server_ = RunningServer::Start(o).release();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static RunningServer* server_;
};
RunningServer* IngestTest::server_ = nullptr;

TEST_F(IngestTest, PlainGzipAndBearerBodiesLandInTheStore) {
  Source src = CreateSource(*server_);
  // Plain: lines lose their surrounding white space; blank lines and CR before LF go.
  const std::string body = "  a  \n\n b\r\n";
  auto r = Post(*server_, "/api/v1/ingest_logs/" + src.token, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"logs_ingested": 2})");
  EXPECT_EQ(r.Header("content-type"), "");
  // The same body compressed keeps the spaces; the token comes from the header this time.
  r = Post(*server_, "/api/v1/ingest_logs", Gzip(server_->dir(), body),
           {"Authorization: Bearer " + src.token});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"logs_ingested": 2})");
  r = Post(*server_, "/api/v1/ingest_logs", "{\"level\":\"info\",\"n\":1}\nlast without newline",
           {"Authorization: bearer " + src.token});
  EXPECT_EQ(r.body, R"({"logs_ingested": 2})");

  auto msgs = WaitForMessages(*server_, src.token, 6);
  EXPECT_EQ(msgs, (std::vector<std::string>{"a", "b", "  a  ", " b", "{\"level\":\"info\",\"n\":1}",
                                            "last without newline"}));
}

TEST_F(IngestTest, AnOverLongLineIsCutAndTheRestOfTheBodyKept) {
  Source src = CreateSource(*server_);
  auto truncated = [&] {
    return nlohmann::json::parse(Get(server_->Url("/health")).body)["metrics"]["truncated_line_count"]
        .get<int64_t>();
  };
  int64_t before = truncated();
  // The limit falls inside a two-byte character: the cut keeps none of it.
  const std::string long_line = std::string(65534, 'x') + "\xC3\xA9" + std::string(5000, 'y');
  auto r = Post(*server_, "/api/v1/ingest_logs/" + src.token,
                "first\n" + long_line + "\nthird\n" + std::string(70000, 'z') + "\nlast");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"logs_ingested": 5})");
  r = Post(*server_, "/api/v1/ingest_logs/" + src.token, "\n   \n\t\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"logs_ingested": 0})");
  auto msgs = WaitForMessages(*server_, src.token, 5);
  EXPECT_EQ(msgs, (std::vector<std::string>{"first", std::string(65534, 'x'), "third",
                                            std::string(65535, 'z'), "last"}));
  EXPECT_EQ(truncated() - before, 2);
}

TEST_F(IngestTest, ACorruptOrCutGzipBodyStoresWhatDecodedAndSays400) {
  Source src = CreateSource(*server_);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + " of a cut body\n";
  std::string gz = Gzip(server_->dir(), lines);
  std::string cut = gz.substr(0, gz.size() - 8);  // the trailer is missing: all lines decode
  auto r = Post(*server_, "/api/v1/ingest_logs/" + src.token, cut);
  EXPECT_EQ(r.status, 400);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["logs_ingested"], 2000);
  EXPECT_EQ(j["error"], "unexpected end of gzip data");
  EXPECT_EQ(r.body.find("\"logs_ingested\""), 1u) << "logs_ingested comes first";
  EXPECT_EQ(WaitForMessages(*server_, src.token, 2000).size(), 2000u);

  std::string corrupt = gz;
  corrupt[corrupt.size() - 8] ^= 0x55;  // the CRC-32 no longer matches
  r = Post(*server_, "/api/v1/ingest_logs/" + src.token, corrupt);
  EXPECT_EQ(r.status, 400);
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["logs_ingested"], 2000);
  EXPECT_EQ(j["error"], "incorrect data check");
}

TEST_F(IngestTest, RefusedTokensAnswer400AndCreateNothing) {
  Source src = CreateSource(*server_);
  auto before = DataEntries(*server_);
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v1/ingest_logs/nosuchtokenatallxxxxxxxx", {}, 400, "invalid user token\n"},
           {"/api/v1/ingest_logs", {}, 400, "invalid user token\n"},
           {"/api/v1/ingest_logs", {"Authorization: Bearer  " + src.token}, 400, "invalid user token\n"},
           {"/api/v1/ingest_logs", {"Authorization: Basic " + src.token}, 400, "invalid user token\n"},
           {"/api/v1/ingest_logs", {"Authorization: Bearer ../../etc"}, 400, "invalid user token\n"},
           {"/api/v1/log/nosuchtokenatallxxxxxxxx", {}, 400, "{\"error\": \"invalid log source\"}\n"},
       }) {
    auto r = Post(*server_, c.path, "a line\n", c.headers);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (r.status == 400) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    }
  }
  EXPECT_EQ(DataEntries(*server_), before);
}

TEST_F(IngestTest, BodiesOverTheCapsAre413) {
  Source src = CreateSource(*server_);
  // Compressed cap (the route's body cap, answered by the HTTP server).
  auto r = Post(*server_, "/api/v1/ingest_logs/" + src.token, std::string(250000, 'y'));
  EXPECT_EQ(r.status, 413);
  // Decompressed cap: a small gzip body that inflates past it (answered by the handler).
  std::string bomb;
  for (int i = 0; i < 40000; ++i) bomb += "0123456789\n";
  std::string gz = Gzip(server_->dir(), bomb);
  ASSERT_LT(gz.size(), 200000u);
  r = Post(*server_, "/api/v1/ingest_logs/" + src.token, gz);
  EXPECT_EQ(r.status, 413) << r.body;
  // Under both caps: accepted.
  r = Post(*server_, "/api/v1/ingest_logs/" + src.token, Gzip(server_->dir(), "ok\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(WaitForMessages(*server_, src.token, 1), std::vector<std::string>{"ok"});
}

TEST_F(IngestTest, SingleLinesAreCountedAndReachTheQueueAtTheThousandth) {
  Source src = CreateSource(*server_);
  auto metrics = [&] {
    auto h = Get(server_->Url("/health"));
    return nlohmann::json::parse(h.body)["metrics"];
  };
  int64_t before = metrics()["single_log_ingest_count"];
  auto r = Post(*server_, "/api/v1/log/" + src.token, "two lines\nin one record");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"logs_ingested\": 1}\n");
  for (int i = 1; i < 1000; ++i) {
    ASSERT_EQ(Post(*server_, "/api/v1/log/" + src.token, "line " + std::to_string(i)).status, 200);
  }
  auto m = metrics();
  EXPECT_EQ(m["single_log_ingest_count"].get<int64_t>() - before, 1000);
  EXPECT_NE(m["most_recent_log_time"], "0001-01-01T00:00:00Z");
  // The thousandth line sends the buffer to the queue without waiting for the 10-second tick.
  auto msgs = WaitForMessages(*server_, src.token, 1000, 9s);
  ASSERT_EQ(msgs.size(), 1000u);
  EXPECT_EQ(msgs[0], "two lines\nin one record");
  EXPECT_EQ(msgs[999], "line 999");
}

TEST(IngestCounters, StartAtZeroAndBulkCountsOnlyOnceTheWorkerTookTheBatch) {
  auto server = RunningServer::Start();
  auto metrics = [&] { return nlohmann::json::parse(Get(server->Url("/health")).body)["metrics"]; };
  auto m = metrics();
  for (const char* k : {"batch_log_request_count", "batch_log_ingest_count", "single_log_ingest_count",
                        "single_log_buffer_count", "total_logs_stored"}) {
    EXPECT_EQ(m[k], 0) << k;
  }
  // runDBMetrics ran at start-up on an empty main-database logs table: the Unix epoch.
  EXPECT_EQ(m["most_recent_log_time"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(m["oldest_log_time"], "1970-01-01T00:00:00Z");

  Source src = CreateSource(*server);
  ASSERT_EQ(Post(*server, "/api/v1/ingest_logs/" + src.token, "x\ny\nz\n").status, 200);
  ASSERT_EQ(WaitForMessages(*server, src.token, 3).size(), 3u);
  m = metrics();
  EXPECT_EQ(m["batch_log_request_count"], 1);
  EXPECT_EQ(m["batch_log_ingest_count"], 3);
  EXPECT_EQ(m["single_log_ingest_count"], 0);

  ASSERT_EQ(Post(*server, "/api/v1/log/" + src.token, "one").status, 200);
  ASSERT_EQ(Post(*server, "/api/v1/log/" + src.token, "two").status, 200);
  m = metrics();
  EXPECT_EQ(m["single_log_ingest_count"], 2);
  // Each was answered once its line was on disk: nothing is left waiting in memory.
  EXPECT_EQ(m["single_log_buffer_count"], 0);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
