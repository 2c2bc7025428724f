// The administrator's console against a hostile world, through the real server: statements
// typed by the administrator end at their time limit and when the client goes away, results
// and exports are bounded, the CSV export runs on the chosen source, state changes that a
// browser marks as cross-site are refused, answers carry the framing and sniffing headers,
// failed saves say so, and the live tail neither skips nor repeats lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string E(const std::string& s) { return text::QueryEscape(s); }

// Endless statements: one that yields a row now and then, one that yields rows as fast as it
// can, one that never yields a row.
constexpr const char* kSlowRows =
    "with recursive c(x) as (select 1 union all select x + 1 from c) "
    "select x from c where x % 200000 = 0";
constexpr const char* kFastRows =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select x from c";
constexpr const char* kNoRows =
    "with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c";

class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = RunningServer::Start().release();
    source_ = CreateSource(*server_, "app");
    auto r = Post(*server_, "/api/v1/ingest_logs/" + source_.token, "line one\nline two\n");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(WaitForMessages(*server_, source_.token, 2).size(), 2u);
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static void SetTimeLimit(int seconds) {
    auto r =
        server_->AdminPostForm("/settings", "search.statement_timeout=" + std::to_string(seconds));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(PeekText(server_->DbPath(),
                       "select setting_value from settings where setting_name='statement_timeout'"),
              std::to_string(seconds));
  }
  static HttpResponse Timed(const std::string& path, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    auto r = server_->AdminGet(path);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }

  static RunningServer* server_;
  static Source source_;
};
RunningServer* ConsoleTest::server_ = nullptr;
Source ConsoleTest::source_;

TEST_F(ConsoleTest, EveryStatementEndsAtTheTimeLimitAndSaysSo) {
  SetTimeLimit(2);
  double took = 0;
  auto results =
      Timed("/search/_results?query_type=sql&source_token=" + source_.token + "&sql=" + E(kNoRows),
            &took);
  EXPECT_EQ(results.status, 200);
  EXPECT_THAT(results.body, HasSubstr("statement interrupted: time limit reached"));
  EXPECT_LT(took, 15);

  // The CSV export: rows already sent stay, the last record says why it ended.
  auto csv = Timed("/search/csv?sql=" + E(kSlowRows), &took);
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("content-length"), "");
  EXPECT_THAT(csv.body, StartsWith("x\n"));
  EXPECT_THAT(csv.body, EndsWith("error: statement interrupted: time limit reached\n"));
  EXPECT_LT(took, 15);

  // Rows as JSON (the same writer as the table dump): still a valid array, its last element
  // the reason.
  auto rows = Timed("/api/v1/jsonlogs?sql=" + E(kSlowRows), &took);
  EXPECT_EQ(rows.status, 200);
  auto parsed = nlohmann::json::parse(rows.body, nullptr, false);
  ASSERT_TRUE(parsed.is_array()) << rows.body.substr(0, 200);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.back().value("error", ""), "statement interrupted: time limit reached");
  EXPECT_LT(took, 15);
  SetTimeLimit(30);
}

TEST_F(ConsoleTest, ExportsStopWhenTheClientGoesAway) {
  SetTimeLimit(120);
  for (const char* sql : {kFastRows, kNoRows}) {
    HttpRequest req;
    req.url = "/search/csv?sql=" + E(sql);
    req.timeout_ms = 500;  // the client gives up and closes the connection
    auto r = server_->AdminSend(req);
    EXPECT_FALSE(r.error.empty()) << sql;
  }
  // Each export stops: rows in flight meet the closed connection, or the statement is
  // interrupted when the connection is seen closed before a write fails (which comes first
  // depends on how fast rows arrive, so either counts).
  auto stopped = [&] {
    const std::string err = server_->process().Stderr();
    size_t n = 0;
    for (std::string_view what : {"csv export stopped: the client went away",
                                  "csv export cut off: statement interrupted: cancelled"}) {
      for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    }
    return n;
  };
  for (auto end = std::chrono::steady_clock::now() + 10s;
       stopped() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(stopped(), 2u) << server_->process().Stderr();
  // The server is free for the next request at once.
  EXPECT_EQ(server_->AdminGet("/search/csv?sql=" + E("select 1 as a")).body, "a\n1\n");
  SetTimeLimit(30);
}

TEST_F(ConsoleTest, HugeValuesAreCutSoThatOneStatementCannotMakeAHugePage) {
  // Four values of 100 MB each from a statement of a few dozen bytes.
  auto page = server_->AdminGet(
      "/search/_results?query_type=sql&source_token=" + source_.token + "&sql=" +
      E("with recursive c(x) as (select 1 union all select x + 1 from c limit 4) "
        "select x, printf('%.100000000c', '<') as big from c"));
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 500);
  EXPECT_THAT(page.body, HasSubstr("4 events"));
  EXPECT_THAT(page.body, HasSubstr("…cut"));
  EXPECT_LT(page.body.size(), size_t{8} << 20);
  // The export is the place for whole values.
  auto csv = server_->AdminGet("/search/csv?sql=" + E("select printf('%.100000c', 'x') as v"));
  EXPECT_EQ(csv.body.size(), 2 + 100000 + 2u);
}

TEST_F(ConsoleTest, ResultsPageShowsAtMostAThousandRowsAndSaysWhenThereAreMore) {
  auto rows = [](int n) {
    return "/search/_results?query_type=sql&source_token=" + source_.token + "&sql=" +
           E("with recursive c(x) as (select 1 union all select x + 1 from c limit " +
             std::to_string(n) + ") select x from c");
  };
  auto many = server_->AdminGet(rows(1500));
  ASSERT_EQ(many.status, 200);
  EXPECT_THAT(many.body, HasSubstr("1000 events"));
  EXPECT_THAT(many.body, HasSubstr("Showing the first 1,000 rows: the statement has more."));
  auto exact = server_->AdminGet(rows(1000));
  EXPECT_THAT(exact.body, HasSubstr("1000 events"));
  EXPECT_THAT(exact.body, Not(HasSubstr("results-truncated")));
  // The export has them all.
  auto csv = server_->AdminGet("/search/csv?sql=" +
                               E("with recursive c(x) as (select 1 union all select x + 1 from c "
                                 "limit 1500) select x from c"));
  EXPECT_THAT(csv.body, EndsWith("\n1499\n1500\n"));
}

TEST_F(ConsoleTest, CSVExportRunsOnTheNamedSourceElseOnTheMainDatabase) {
  auto from_source = server_->AdminGet("/search/csv?source=" + source_.token +
                                       "&sql=" + E("select msg from logs order by id"));
  ASSERT_EQ(from_source.status, 200) << from_source.body;
  EXPECT_EQ(from_source.body, "msg\nline one\nline two\n");
  auto main = server_->AdminGet("/search/csv?sql=" + E("select name from log_sources"));
  EXPECT_EQ(main.body, "name\napp\n");
  EXPECT_EQ(server_->AdminGet("/search/csv?source=nosuch&sql=" + E("select 1")).status, 500);
}

TEST_F(ConsoleTest, StateChangesABrowserMarksAsCrossSiteAreRefused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->port());
  char letter = 'a';
  auto create = [&](std::vector<std::string> headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = "/sources/create";
    r.body = "name=xsite&token=xsite" + std::string(20, letter++) + "&retention_days=15";
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    r.headers = std::move(headers);
    return server_->AdminSend(r);
  };
  auto count = [&] {
    return PeekText(server_->DbPath(), "select count(*) from log_sources where name='xsite'");
  };
  for (std::vector<std::string> hostile : {
           std::vector<std::string>{"Sec-Fetch-Site: cross-site", "Origin: https://evil.example"},
           std::vector<std::string>{"Sec-Fetch-Site: same-site"},
           std::vector<std::string>{"Origin: https://evil.example"},
           std::vector<std::string>{"Origin: null"},
       }) {
    auto r = create(hostile);
    EXPECT_EQ(r.status, 403) << hostile[0];
    EXPECT_EQ(r.body, "cross-origin request refused\n");
  }
  EXPECT_EQ(count(), "0");
  HttpRequest settings;
  settings.method = "POST";
  settings.url = "/settings";
  settings.body = "global.admin_email=evil%40example.com";
  settings.headers = {"Sec-Fetch-Site: cross-site",
                      "Content-Type: application/x-www-form-urlencoded"};
  EXPECT_EQ(server_->AdminSend(settings).status, 403);
  EXPECT_EQ(PeekText(server_->DbPath(),
                     "select setting_value from settings where setting_name='admin_email'"),
            "admin@example.com");
  HttpRequest del;
  del.method = "DELETE";
  del.url = "/source/" + std::to_string(source_.id);
  del.headers = {"Origin: https://evil.example"};
  EXPECT_EQ(server_->AdminSend(del).status, 403);
  EXPECT_TRUE(fs::exists(server_->dir().Join("qm-data/" + source_.token)));

  // The same site, and clients that are no browser page, go on.
  EXPECT_EQ(create({"Sec-Fetch-Site: same-origin", "Origin: " + self}).status, 302);
  EXPECT_EQ(create({"Origin: " + self}).status, 302);
  EXPECT_EQ(create({}).status, 302);
  EXPECT_EQ(count(), "3");
  // Reads are never refused.
  HttpRequest read;
  read.url = "/search";
  read.headers = {"Sec-Fetch-Site: cross-site"};
  EXPECT_EQ(server_->AdminSend(read).status, 200);
}

TEST_F(ConsoleTest, SearchResultsStoreAStatementOnlyOnAnExplicitSave) {
  const std::string fields = "query_type=sql&source_token=" + source_.token +
                             "&name=kept&sql=" + E("select count(*) from logs");
  auto get = server_->AdminGet("/search/_results?" + fields);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(PeekText(server_->DbPath(), "select count(*) from saved_queries where name='kept'"),
            "0");
  auto save = server_->AdminForm("POST", "/search/_results", fields);
  EXPECT_EQ(save.status, 200) << save.body;
  EXPECT_THAT(save.body, HasSubstr("1 events"));
  EXPECT_EQ(text::Base64Decode(
                PeekText(server_->DbPath(), "select query from saved_queries where name='kept'"))
                .value_or(""),
            "select count(*) from logs");
  EXPECT_EQ(server_->AdminForm("POST", "/search/_results", "query_type=sql&sql=select+1").status,
            400);
}

TEST_F(ConsoleTest, AnswersCannotBeFramedOrSniffed) {
  for (std::string path : {"/", "/search", "/nope", "/static/robots.txt"}) {
    auto r = server_->AdminGet(path);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(r.Header("x-frame-options"), "DENY") << path;
    EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'") << path;
  }
  auto unauthorized = testing::Get(server_->Url("/search"));
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(unauthorized.Header("x-content-type-options"), "nosniff");
  // Served without TLS: the session cookie is not marked Secure (it would never come back).
  auto created = server_->AdminPostForm(
      "/sources/create", "name=cookie&token=" + std::string(24, 'c') + "&retention_days=15");
  ASSERT_EQ(created.status, 302);
  EXPECT_THAT(created.Header("set-cookie"), HasSubstr("HttpOnly"));
  EXPECT_THAT(created.Header("set-cookie"), Not(HasSubstr("Secure")));
}

TEST_F(ConsoleTest, TailGoesOnFromTheHighestIdWithoutSkippingAndListIsBounded) {
  Source src = CreateSource(*server_, "tail");
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "a\nb\nc\n").status, 200);
  ASSERT_EQ(WaitForMessages(*server_, src.token, 3).size(), 3u);
  auto first = server_->AdminGet("/source/" + src.token + "/tail/0");
  EXPECT_THAT(first.body, HasSubstr("/tail/3\" hx-trigger=\"load delay:2s\""));

  std::string burst;
  for (int i = 1; i <= 1200; ++i) burst += "burst common " + std::to_string(i) + "\n";
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, burst).status, 200);
  ASSERT_EQ(WaitForMessages(*server_, src.token, 1203).size(), 1203u);

  // 1200 new lines: three polls of at most 500, each going on where the last ended.
  std::vector<std::string> seen;
  std::string last = "3";
  for (int poll = 0; poll < 4 && seen.size() < 1200; ++poll) {
    auto r = server_->AdminGet("/source/" + src.token + "/tail/" + last);
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.body, m, std::regex(R"(/tail/(\d+)\" hx-trigger=\"load delay:([0-9a-z]+)\")")));
    std::string next = m[1], delay = m[2];
    std::vector<std::string> batch;
    static const std::regex kLine(R"(>(burst common \d+)<)");
    for (std::sregex_iterator it(r.body.begin(), r.body.end(), kLine), end; it != end; ++it)
      batch.push_back((*it)[1]);
    EXPECT_LE(batch.size(), 500u);
    // Newest first within a poll.
    std::reverse(batch.begin(), batch.end());
    seen.insert(seen.end(), batch.begin(), batch.end());
    EXPECT_EQ(delay, batch.size() == 500 ? "100ms" : "2s") << poll;
    last = next;
  }
  ASSERT_EQ(seen.size(), 1200u);
  for (int i = 0; i < 1200; ++i) EXPECT_EQ(seen[i], "burst common " + std::to_string(i + 1));
  EXPECT_EQ(last, "1203");

  auto list = server_->AdminGet("/api/v1/logs/" + src.token + "?q=common");
  auto parsed = nlohmann::json::parse(list.body, nullptr, false);
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed.size(), 1000u);
}

// Failures of the main database are shown, not reported as success. A trigger put into the
// live database by the test makes the writes fail.
class FailingWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = RunningServer::Start();
    source_ = CreateSource(*server_, "kept");
    ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + source_.token, "still here\n").status, 200);
    ASSERT_EQ(WaitForMessages(*server_, source_.token, 1).size(), 1u);
    auto db = sql::Db::Open(server_->DbPath());
    ASSERT_TRUE(db);
    (void)(*db)->Exec("PRAGMA busy_timeout=5000");
    for (const char* table : {"log_sources", "settings"}) {
      const std::string t = table;
      ASSERT_TRUE((*db)->Exec("CREATE TRIGGER refuse_" + t + " BEFORE UPDATE ON " + t +
                              " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    }
  }
  void TearDown() override { server_->Stop(); }
  HttpResponse Follow(const HttpResponse& r, const std::string& to) {
    HttpRequest next;
    next.url = to;
    std::string cookie = r.Header("set-cookie");
    if (!cookie.empty()) next.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
    return server_->AdminSend(next);
  }
  std::unique_ptr<RunningServer> server_;
  Source source_;
};

TEST_F(FailingWrites, SourceUpdateAndDeleteAndSettingsSaveShowTheError) {
  const std::string path = "/source/" + std::to_string(source_.id);
  auto update = server_->AdminForm("PUT", path, "name=renamed&js=");
  EXPECT_EQ(update.Header("hx-redirect"), path + "/edit");
  auto page = Follow(update, path + "/edit");
  EXPECT_THAT(page.body, HasSubstr("Error saving changes: refused by the test"));
  EXPECT_THAT(page.body, Not(HasSubstr("Successfully saved changes.")));

  auto del = server_->AdminForm("DELETE", path);
  EXPECT_EQ(del.Header("hx-redirect"), path + "/edit");
  EXPECT_THAT(Follow(del, path + "/edit").body,
              HasSubstr("Error removing log source: refused by the test"));
  // Nothing of the source was removed: its store and its token still work.
  EXPECT_TRUE(fs::exists(StorePath(*server_, source_.token)));
  EXPECT_EQ(Post(*server_, "/api/v1/ingest_logs/" + source_.token, "after\n").status, 200);
  EXPECT_EQ(WaitForMessages(*server_, source_.token, 2).size(), 2u);

  auto settings = server_->AdminPostForm("/settings", "global.admin_email=new%40example.com");
  EXPECT_EQ(settings.status, 200);
  EXPECT_THAT(settings.body, HasSubstr("There is a problem saving the settings."));
  EXPECT_THAT(settings.body, HasSubstr("not saved: refused by the test"));
}

}  // namespace
}  // namespace qm::testing::logs
