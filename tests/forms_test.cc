// Form inputs through the real server: a source's name, retention and pause; API keys listed
// and revoked; metric sources and saved transformers removed; and the empty list pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/raw_client.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RunningServer::Start().release(); }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  // The page a redirect leads to, in the session the redirecting answer set (for its flash).
  static HttpResponse Follow(const HttpResponse& r, const std::string& to) {
    HttpRequest next;
    next.url = server_->Url(to);
    std::string cookie = r.Header("set-cookie");
    if (!cookie.empty()) next.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
    return server_->AdminSend(next);
  }
  static std::string Peek(const std::string& query, const std::vector<sql::Value>& args = {}) {
    return PeekText(server_->DbPath(), query, args);
  }
  static RunningServer* server_;
};
RunningServer* FormsTest::server_ = nullptr;

HttpResponse PostWith(const RunningServer& s, const std::string& path, const std::string& body,
                      std::vector<std::string> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = s.Url(path);
  r.body = body;
  r.headers = std::move(headers);
  return Send(r);
}

TEST_F(FormsTest, ASourcesNameAndRetentionAreEditableAndCheckedOnSave) {
  Source src = CreateSource(*server_, "before");
  const std::string path = "/source/" + std::to_string(src.id);
  auto page = server_->AdminGet(path + "/edit");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("name=\"retention_days\" value=\"15\""));
  EXPECT_THAT(page.body, Not(HasSubstr("readonly class=\"w-32")));  // no longer read-only
  EXPECT_THAT(page.body, HasSubstr("name=\"is_paused\""));

  auto r = server_->AdminForm("PUT", path, "name=after&retention_days=45&js=");
  EXPECT_EQ(r.Header("hx-redirect"), path + "/edit");
  EXPECT_EQ(Peek("select name || '|' || retention_days from log_sources where id = ?",
                 {static_cast<int64_t>(src.id)}),
            "after|45");
  EXPECT_THAT(server_->AdminGet("/sources").body, HasSubstr(">45<"));

  struct Bad {
    std::string body, message;
  } bad[] = {
      {"name=&retention_days=30", "Name must not be empty."},
      {"name=x&retention_days=0", "from 1 to 3650"},
      {"name=x&retention_days=3651", "from 1 to 3650"},
      {"name=x&retention_days=ten", "from 1 to 3650"},
  };
  for (const auto& b : bad) {
    r = server_->AdminForm("PUT", path, b.body);
    EXPECT_EQ(r.Header("hx-redirect"), path + "/edit") << b.body;
    EXPECT_THAT(Follow(r, path + "/edit").body, HasSubstr(b.message)) << b.body;
    EXPECT_EQ(Peek("select name || '|' || retention_days from log_sources where id = ?",
                   {static_cast<int64_t>(src.id)}),
              "after|45")
        << b.body;
  }
}

TEST_F(FormsTest, APausedSourceRefusesEveryIngestRouteWith503UntilResumed) {
  Source src = CreateSource(*server_, "pausable");
  const std::string path = "/source/" + std::to_string(src.id);
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "before pause\n").status, 200);
  ASSERT_EQ(WaitForMessages(*server_, src.token, 1).size(), 1u);

  server_->AdminForm("PUT", path, "name=pausable&retention_days=15&is_paused=on&js=");
  EXPECT_EQ(Peek("select is_paused from log_sources where id = ?", {static_cast<int64_t>(src.id)}), "1");
  auto page = server_->AdminGet(path + "/edit");
  EXPECT_THAT(page.body, HasSubstr("id=\"source-paused\""));
  EXPECT_THAT(page.body, HasSubstr("name=\"is_paused\" checked"));
  EXPECT_THAT(server_->AdminGet("/sources").body, HasSubstr("paused</span>"));

  const std::string bearer = "Authorization: Bearer " + src.token;
  const std::string json = "Content-Type: application/json";
  struct Route {
    std::string path, body;
    std::vector<std::string> headers;
  } routes[] = {
      {"/api/v1/log/" + src.token, "one line", {}},
      {"/api/v1/ingest_logs/" + src.token, "a\nb\n", {}},
      {"/api/v1/ingest_logs", "a\nb\n", {bearer}},
      {"/api/v1/ingest_json/" + src.token, R"({"msg":"x"})", {json}},
      {"/api/v1/ingest_json", R"({"msg":"x"})", {json, bearer}},
      {"/_bulk", "{\"index\":{}}\n{\"msg\":\"x\"}\n", {json, bearer}},
      {"/t/" + src.token + "/_bulk", "{\"index\":{}}\n{\"msg\":\"x\"}\n", {json}},
      {"/t/" + src.token + "/loki/api/v1/push",
       R"({"streams":[{"stream":{"a":"b"},"values":[["1700000000000000000","x"]]}]})", {json}},
      {"/t/" + src.token + "/v1/logs", R"({"resourceLogs":[]})", {json}},
      {"/api/v1/batch_log/" + src.token + "/transform/none", "x", {}},
  };
  for (const auto& route : routes) {
    auto r = PostWith(*server_, route.path, route.body, route.headers);
    EXPECT_EQ(r.status, 503) << route.path << " " << r.body;
    EXPECT_EQ(r.Header("retry-after"), "60") << route.path;
    EXPECT_THAT(r.body, HasSubstr("log source is paused")) << route.path;
  }
  // Refused from the header alone: a promised body that never comes is not waited for.
  RawConnection c(server_->port());
  ASSERT_TRUE(c.ok());
  c.Send("POST /api/v1/ingest_logs/" + src.token +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  EXPECT_EQ(StatusOf(c.Read(5s, "paused")), 503);
  // Another source is not affected; a bulk document that names the paused source as its index
  // is answered 503 on its own, for the shipper to retry, and the others are stored.
  Source other = CreateSource(*server_, "running");
  EXPECT_EQ(Post(*server_, "/api/v1/ingest_logs/" + other.token, "still in\n").status, 200);
  auto bulk = PostWith(*server_, "/t/" + other.token + "/_bulk",
                       "{\"index\":{\"_index\":\"" + src.token + "\"}}\n{\"msg\":\"to paused\"}\n"
                       "{\"index\":{}}\n{\"msg\":\"to running\"}\n",
                       {json});
  EXPECT_EQ(bulk.status, 200);
  EXPECT_THAT(bulk.body, HasSubstr("\"status\":503"));
  EXPECT_THAT(bulk.body, HasSubstr("\"status\":201"));
  EXPECT_EQ(WaitForMessages(*server_, other.token, 2).size(), 2u);

  server_->AdminForm("PUT", path, "name=pausable&retention_days=15&js=");
  EXPECT_THAT(server_->AdminGet(path + "/edit").body, Not(HasSubstr("id=\"source-paused\"")));
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "after resume\n").status, 200);
  EXPECT_THAT(WaitForMessages(*server_, src.token, 2),
              ::testing::ElementsAre("before pause", "after resume"));
}

// Runs the curl program and returns what it printed, with the status code after a space.
std::string Curl(const std::string& url) {
  std::string cmd = "curl -sS -w ' %{http_code}' '" + url + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST_F(FormsTest, APIKeysAreListedWithTheirUseAndARevokedKeyIsAWrongKey) {
  auto r = server_->AdminPostForm("/api_keys/create", "next=%2Fapi_keys");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/api_keys");
  // Only the key page is a destination; anything else goes to the cron page as before.
  EXPECT_EQ(server_->AdminPostForm("/api_keys/create", "next=https%3A%2F%2Fevil.example").Header("location"),
            "/crons");
  auto rows = qm::testing::Peek(server_->DbPath(), "select id, key from api_keys order by id");
  ASSERT_EQ(rows.size(), 2u);
  const std::string id = rows[0].Text("id"), key = rows[0].Text("key"), spare = rows[1].Text("key");

  auto page = server_->AdminGet("/api_keys");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>API Keys"));
  EXPECT_THAT(page.body, HasSubstr(key));
  EXPECT_THAT(page.body, HasSubstr("hx-delete=\"/api_key/" + id + "\""));
  EXPECT_THAT(page.body, HasSubstr(">never<"));
  EXPECT_THAT(server_->AdminGet("/crons").body, HasSubstr("href=\"/api_keys\""));

  const std::string wrong = Curl(server_->Url("/p/00000000-0000-4000-8000-000000000000/job?state=complete"));
  EXPECT_EQ(wrong, "{\"error\": \"invalid API Key\"}\n 200");
  EXPECT_EQ(Curl(server_->Url("/p/" + key + "/job?state=complete")), "{\"error\": \"\"}\n 200");
  EXPECT_NE(Peek("select last_used from api_keys where key = ?", {key}), "0");
  auto nevers = [&] {
    std::string body = server_->AdminGet("/api_keys").body;
    size_t n = 0;
    for (size_t at = body.find(">never<"); at != std::string::npos; at = body.find(">never<", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(nevers(), 1u);  // the spare key only

  r = server_->AdminForm("DELETE", "/api_key/" + id);
  EXPECT_EQ(r.Header("hx-redirect"), "/api_keys");
  // Exactly the wrong key's answer, and nothing stored.
  const std::string before = Peek("select count(*) from cron_logs");
  EXPECT_EQ(Curl(server_->Url("/p/" + key + "/job?state=complete")), wrong);
  EXPECT_EQ(Peek("select count(*) from cron_logs"), before);
  EXPECT_EQ(Curl(server_->Url("/p/" + spare + "/job?state=complete")), "{\"error\": \"\"}\n 200");
  page = server_->AdminGet("/api_keys");
  EXPECT_THAT(page.body, Not(HasSubstr(key)));
  EXPECT_THAT(page.body, HasSubstr(spare));
  // The cron page now shows the remaining key.
  EXPECT_THAT(server_->AdminGet("/crons").body, HasSubstr(spare));
  EXPECT_EQ(server_->AdminForm("DELETE", "/api_key/" + id).status, 404);
  EXPECT_EQ(server_->AdminForm("DELETE", "/api_key/abc").status, 404);
}

TEST_F(FormsTest, AMetricSourceIsRemovedWithItsStoreAndHasNoArchiveSwitch) {
  const std::string token = "removableMetricSource123";
  ASSERT_EQ(server_->AdminPostForm("/metric_sources/create", "name=gone&token=" + token).status, 302);
  const std::string id = Peek("select id from metric_sources where token = ?", {token});
  auto edit = server_->AdminGet("/metric_source/" + id + "/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, Not(HasSubstr("archive_enabled")));
  EXPECT_THAT(edit.body, Not(HasSubstr("Archive Enabled")));
  EXPECT_THAT(edit.body, HasSubstr("hx-delete=\"/metric_source/" + id + "\""));
  ASSERT_EQ(server_->AdminGet("/metric/" + token).status, 200);  // opens (creates) the store
  const std::string store = server_->dir().Join("qm-data/metrics/" + token);
  ASSERT_TRUE(fs::exists(store));

  auto r = server_->AdminForm("DELETE", "/metric_source/" + id);
  EXPECT_EQ(r.Header("hx-redirect"), "/metric_sources");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_EQ(Peek("select count(*) from metric_sources where token = ? and deleted_at is null", {token}), "0");
  EXPECT_THAT(server_->AdminGet("/metric_sources").body, Not(HasSubstr(">gone<")));
  EXPECT_EQ(server_->AdminGet("/metric/" + token).status, 404);
  EXPECT_EQ(server_->AdminForm("DELETE", "/metric_source/" + id).status, 404);
}

TEST_F(FormsTest, SavedTransformersAreListedOnScratchAndRemovable) {
  Source src = CreateSource(*server_, "dry");
  auto saved = server_->AdminPostForm("/log/transform",
                                      "name=upper&js=" + text::QueryEscape("output = input.toUpperCase();"));
  EXPECT_THAT(saved.body, HasSubstr("Successfully Saved."));
  EXPECT_EQ(saved.Header("hx-trigger"), "transformers-changed");
  const std::string id = Peek("select id from transformers where name = 'upper'");
  auto page = server_->AdminGet("/scratch");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("data-transformer-id=\"" + id + "\""));
  EXPECT_THAT(page.body, HasSubstr("output = input.toUpperCase();"));
  EXPECT_THAT(page.body, Not(HasSubstr("No saved transformers yet.")));
  EXPECT_EQ(Post(*server_, "/api/v1/batch_log/" + src.token + "/transform/upper", "a\n").status, 200);

  auto r = server_->AdminForm("DELETE", "/transformer/" + id);
  EXPECT_EQ(r.Header("hx-redirect"), "/scratch");
  page = server_->AdminGet("/scratch");
  EXPECT_THAT(page.body, Not(HasSubstr("data-transformer-id=\"" + id + "\"")));
  EXPECT_THAT(page.body, HasSubstr("No saved transformers yet."));
  // The removed name no longer runs.
  EXPECT_EQ(Post(*server_, "/api/v1/batch_log/" + src.token + "/transform/upper", "a\n").status, 500);
  EXPECT_EQ(server_->AdminForm("DELETE", "/transformer/" + id).status, 404);
}

TEST(EmptyLists, EachPageSaysWhatItIsForAndHowToAddTheFirstItem) {
  auto server = RunningServer::Start();
  struct Page {
    std::string path, purpose, how;
  } pages[] = {
      {"/sources", "one stream of log lines", "href=\"/sources/new\""},
      {"/website_monitors", "fetches a URL", "Create Web Monitor"},
      {"/crons", "watches scheduled jobs", "Create API Key"},
      {"/hosts", "machines running the host agent", "how to install the host agent"},
      {"/metric_sources", "Prometheus text format", "New Metric Source"},
      {"/metrics", "gauges and counters", "href=\"/metric_sources/new\""},
      {"/_saved_queries", "keeps a search or SQL query under a name", "New Query"},
      {"/scratch", "named script that rewrites log lines", "Save"},
      {"/api_keys", "Cron jobs need a key", "Create API Key"},
  };
  for (const auto& p : pages) {
    auto r = server->AdminGet(p.path);
    ASSERT_EQ(r.status, 200) << p.path;
    EXPECT_THAT(r.body, HasSubstr(p.purpose)) << p.path;
    EXPECT_THAT(r.body, HasSubstr(p.how)) << p.path;
  }
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
