// The log source pages: creating, listing, editing, updating and deleting sources, and what
// deletion does to the source's data and token.
#include <gtest/gtest.h>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

// Runs the source pages against one server shared by the whole suite. Rows made by one test stay
// for the next, so tests look up their own source by id, token or name and never rely on how many
// exist. A fixed token may be used by one test only, because a repeated one breaks the database's
// UNIQUE rule.
class SourcesTest : public ::testing::Test {
 protected:
  // release() hands the server to the raw static pointer, so TearDownTestSuite has to stop and
  // delete it.
  static void SetUpTestSuite() { server_ = RunningServer::Start().release(); }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static HttpResponse AdminSend(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    return server_->AdminForm(method, path, body);
  }
  // The page a redirect leads to, in the session the redirecting answer set (for its flash).
  static HttpResponse Follow(const HttpResponse& r, const std::string& to) {
    HttpRequest next;
    next.url = to;
    std::string cookie = r.Header("set-cookie");
    // Only the part before the first semicolon goes back: "name=value; Path=/" is sent as
    // "name=value". The attributes after it are meant for the browser. Without a Set-Cookie header
    // the request goes out with no cookie, and a flash check would fail.
    if (!cookie.empty()) next.headers = {"Cookie: " + cookie.substr(0, cookie.find(';'))};
    return server_->AdminSend(next);
  }
  // Reads the column straight from the database, so a test sees what was stored rather than what a
  // page shows. The value comes back as text, hence comparisons such as "15". A column name can't
  // be a bound parameter, so it is pasted into the SQL: pass literals only.
  static std::string Col(uint64_t id, const std::string& col) {
    return PeekText(server_->DbPath(), "SELECT " + col + " FROM log_sources WHERE id = ?",
                    {static_cast<int64_t>(id)});
  }
  static RunningServer* server_;
};
RunningServer* SourcesTest::server_ = nullptr;

TEST_F(SourcesTest, NewPageOffersA24LetterTokenAndCreateStoresTheSource) {
  auto page = server_->AdminGet("/sources/new");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>New Source"), std::string::npos);
  // The closing quote straight after {24} makes the length exact; without it a longer token would
  // match too.
  EXPECT_TRUE(std::regex_search(page.body, std::regex(R"re(name="token" value="[A-Za-z]{24}")re")));
  EXPECT_NE(page.body.find("action=\"/sources/create\""), std::string::npos);

  std::string token = "abcdefghijklmnopqrstuvwx";
  // In a form body "+" stands for a space, so the stored name is "web app".
  auto r = server_->AdminPostForm("/sources/create",
                                  "name=web+app&token=" + token + "&retention_days=seven");
  ASSERT_EQ(r.status, 302) << r.body;
  std::smatch m;
  // The match keeps iterators into the string it searched, so the header is held in a named
  // variable that is still alive when m[1] is read.
  std::string loc = r.Header("location");
  ASSERT_TRUE(std::regex_match(loc, m, std::regex(R"(/source/(\d+)/edit)"))) << loc;
  uint64_t id = std::stoull(m[1]);
  EXPECT_EQ(Col(id, "name"), "web app");
  EXPECT_EQ(Col(id, "token"), token);
  EXPECT_EQ(Col(id, "retention_days"), "15");  // not a decimal integer
  // The flash shows on the page the redirect leads to.
  auto edit = Follow(r, loc);
  EXPECT_EQ(edit.status, 200);
  EXPECT_NE(edit.body.find("Successfully created source."), std::string::npos);
}

TEST_F(SourcesTest, CreateRefusesAMissingNameAndUnusableTokens) {
  // The token is well formed here, so the empty name alone causes the refusal.
  auto r = server_->AdminPostForm("/sources/create", "name=&token=zzzzzzzzzzzzzzzzzzzzzzzz");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "must provide name\n");
  // The escapes decode to "a/b" and "../etc". As each of these is also shorter than 16 characters,
  // the check on characters alone is made with longer tokens in
  // CreateTakesOnlyTokensOfSixteenTo128SafeCharacters.
  for (const char* token : {"", ".", "..", "a%2Fb", "..%2Fetc"}) {
    r = server_->AdminPostForm("/sources/create", std::string("name=x&token=") + token);
    EXPECT_EQ(r.status, 400) << token;
  }
  // A token used before (even by a removed source) fails in the database.
  auto a = CreateSource(*server_, "first");
  // This token passes the form's checks, so it gets as far as the INSERT, and the answer is 500
  // with the database's message instead of 400.
  r = server_->AdminPostForm("/sources/create", "name=dup&token=" + a.token);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("UNIQUE"), std::string::npos) << r.body;
}

TEST_F(SourcesTest, ANewTokenIsAcceptedAtOnceEvenWithTheSetCached) {
  // An ingest request caches the token set...
  EXPECT_EQ(Post(*server_, "/api/v1/ingest_logs/unknownunknownunknownunk", "x").status, 400);
  // ...and a source created right after is still accepted.
  Source src = CreateSource(*server_);
  EXPECT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "x").status, 200);
  EXPECT_EQ(Post(*server_, "/api/v1/log/" + src.token, "x").status, 200);
}

TEST_F(SourcesTest, ListShowsSourcesWithCountsAndLinks) {
  Source src = CreateSource(*server_, "listed");
  auto page = server_->AdminGet("/sources");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Sources"), std::string::npos);
  EXPECT_NE(page.body.find("Log Sources"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/sources/new\""), std::string::npos);
  std::string id = std::to_string(src.id);
  EXPECT_NE(page.body.find("href=\"/source/" + id + "/edit\">listed</a>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/source/" + id + "/tail\">tail logs</a>"), std::string::npos);
  // Listing opened the store of every source.
  EXPECT_TRUE(fs::exists(StorePath(*server_, src.token)));
}

TEST_F(SourcesTest, EditPageCountsLiveAndCreatesBothQueues) {
  Source src = CreateSource(*server_, "counted");
  std::string body;
  // More than a thousand lines, so that the page has to print a thousands separator.
  for (int i = 0; i < 1003; ++i) body += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, body).status, 200);
  // A 200 doesn't mean the lines are in the store yet; reading the page before all 1003 arrive
  // could show a smaller count.
  ASSERT_EQ(WaitForMessages(*server_, src.token, 1003).size(), 1003u);
  auto page = server_->AdminGet("/source/" + std::to_string(src.id) + "/edit");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">1,003<"), std::string::npos);
  EXPECT_NE(page.body.find("Authorization: Bearer " + src.token), std::string::npos);
  // The address the client used (plain HTTP here), not an https:// it was never served on.
  EXPECT_NE(page.body.find(server_->Url("/api/v1/ingest_logs/" + src.token)), std::string::npos);
  EXPECT_NE(page.body.find("hx-delete=\"/source/" + std::to_string(src.id) + "\""), std::string::npos);
  EXPECT_NE(page.body.find("Are you sure you wish to delete?"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(server_->dir().Join("qm-data/" + src.token + "/ingest-queue")));
  EXPECT_TRUE(fs::is_directory(server_->dir().Join("qm-data/" + src.token + "/search-index-queue")));

  // An unknown id and one that isn't a number both answer 500 here, while DELETE answers 404 for
  // an unknown id.
  EXPECT_EQ(server_->AdminGet("/source/999999/edit").status, 500);
  EXPECT_EQ(server_->AdminGet("/source/abc/edit").status, 500);
}

TEST_F(SourcesTest, UpdateChangesNameRetentionAndScriptButNotTheToken) {
  Source src = CreateSource(*server_, "before");
  std::string path = "/source/" + std::to_string(src.id);
  // The script is escaped because a bare "+" would arrive as a space. The token field is sent on
  // purpose, to show that it is ignored.
  auto r = AdminSend("PUT", path,
                     "name=after&js=" + text::QueryEscape("output = input + \"!\";") +
                         "&retention_days=99&token=changed");
  EXPECT_EQ(r.status, 200);
  // The answer is a 200 with an hx-redirect header, not a 302 with a location, so Follow below is
  // given the path directly.
  EXPECT_EQ(r.Header("hx-redirect"), path + "/edit");
  EXPECT_EQ(Col(src.id, "name"), "after");
  EXPECT_EQ(Col(src.id, "retention_days"), "99");
  EXPECT_EQ(Col(src.id, "token"), src.token);
  EXPECT_EQ(Col(src.id, "transform_script"), text::Base64Encode("output = input + \"!\";"));
  auto page = Follow(r, path + "/edit");
  EXPECT_NE(page.body.find("Successfully saved changes."), std::string::npos);
  // The script is stored as Base64 but shown decoded, with its quotes escaped for HTML.
  EXPECT_NE(page.body.find("output = input + &quot;!&quot;;"), std::string::npos);

  // An empty script clears the stored one; it does not leave the old one in place.
  r = AdminSend("PUT", path, "name=after&js=");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Col(src.id, "transform_script"), "");
  EXPECT_EQ(AdminSend("PUT", "/source/999999", "name=x").status, 500);
}

TEST_F(SourcesTest, DeleteRemovesTheDirectoryAndRefusesTheTokenAtOnce) {
  Source src = CreateSource(*server_, "doomed");
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "keep me?\n").status, 200);
  ASSERT_EQ(WaitForMessages(*server_, src.token, 1).size(), 1u);
  // Opening the edit page creates both queue directories, so the deletion has to remove them along
  // with the store.
  ASSERT_EQ(server_->AdminGet("/source/" + std::to_string(src.id) + "/edit").status, 200);
  // An alert rule of the source goes with it.
  {
    // The server is running on this database, so the timeout lets the insert wait up to five
    // seconds for a lock instead of failing at once.
    auto db = sql::Db::Open(server_->DbPath());
    ASSERT_TRUE(db);
    (void)(*db)->Exec("PRAGMA busy_timeout=5000");
    ASSERT_TRUE((*db)->Run(
        "INSERT INTO alert_rules (created_at, updated_at, name, log_source_id) VALUES "
        "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 'r', ?)",
        {static_cast<int64_t>(src.id)}));
  }

  auto r = AdminSend("DELETE", "/source/" + std::to_string(src.id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("hx-redirect"), "/sources");
  EXPECT_FALSE(fs::exists(server_->dir().Join("qm-data/" + src.token)));
  EXPECT_EQ(Post(*server_, "/api/v1/ingest_logs/" + src.token, "x").status, 400);
  EXPECT_EQ(Post(*server_, "/api/v1/log/" + src.token, "x").status, 400);
  // Checked again after the two refused requests: neither may bring the directory back.
  EXPECT_FALSE(fs::exists(server_->dir().Join("qm-data/" + src.token)));
  EXPECT_NE(Col(src.id, "deleted_at"), "");  // the row stays, soft-deleted
  EXPECT_NE(PeekText(server_->DbPath(), "SELECT deleted_at FROM alert_rules WHERE log_source_id = ?",
                     {static_cast<int64_t>(src.id)}),
            "");
  auto list = Follow(r, "/sources");
  EXPECT_NE(list.body.find("Successfully removed log source."), std::string::npos);
  // The closing tag limits the search to the source's link in the list.
  EXPECT_EQ(list.body.find(">doomed</a>"), std::string::npos);

  // The row is still in the table, but a soft-deleted source counts as not found.
  EXPECT_EQ(AdminSend("DELETE", "/source/" + std::to_string(src.id)).status, 404);
  EXPECT_EQ(AdminSend("DELETE", "/source/999999").status, 404);
}

TEST_F(SourcesTest, CreateTakesOnlyTokensOfSixteenTo128SafeCharacters) {
  // Exactly 16 characters, and the next one is 120 + 8 = 128, so both ends of the range are
  // accepted. Between them they use letters of both cases, digits, "-" and "_".
  const std::string ok16 = "abcDEF0123-_wxyz";
  const std::string ok128 = std::string(120, 'k') + "Z9-_aaaa";
  for (const std::string& token : {ok16, ok128}) {
    auto r = server_->AdminPostForm("/sources/create", "name=ok&token=" + token);
    EXPECT_EQ(r.status, 302) << token << ": " << r.body;
  }
  // The first five are too short and the sixth, at 129, is one too long. The last three are long
  // enough (18, 17 and 18 bytes once decoded), so only the dot, the space and the non-ASCII letter
  // can get them refused. The message is the same in every case.
  for (const std::string& token :
       {std::string("db.db"), std::string("sessions.db"), std::string("metrics"),
        std::string("db.db-wal"), std::string(15, 'a'), std::string(129, 'a'),
        std::string("abcdefghijklmnop.q"), std::string("abcdefghijklmnop%20"),
        std::string("abcdefghijklmnop%C3%A9")}) {
    auto r = server_->AdminPostForm("/sources/create", "name=bad&token=" + token);
    EXPECT_EQ(r.status, 400) << token;
    EXPECT_NE(r.body.find("16 to 128"), std::string::npos) << r.body;
  }
}

TEST_F(SourcesTest, DeletingAnOldRowNamedLikeTheServersFilesRemovesNoneOfThem) {
  // Rows stored before tokens were checked: one named like the main database, one like the
  // session store, one short but harmless.
  uint64_t ids[3];
  // The create form would refuse all three for their length, so they are inserted straight into
  // the table.
  const char* tokens[3] = {"db.db", "sessions.db", "legacy"};
  {
    auto db = sql::Db::Open(server_->DbPath());
    ASSERT_TRUE(db);
    (void)(*db)->Exec("PRAGMA busy_timeout=5000");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*db)->Run(
          "INSERT INTO log_sources (created_at, updated_at, name, token, retention_days) VALUES "
          "('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 'old', ?, 15)",
          {std::string(tokens[i])}));
      ids[i] = static_cast<uint64_t>(std::stoull(
          PeekText(server_->DbPath(), "SELECT id FROM log_sources WHERE token = ?",
                   {std::string(tokens[i])})));
    }
  }
  // The rows above were written without the server's knowledge, so a token set it has cached may
  // lack them. Creating a source through the server comes first, so that the request for "legacy"
  // below is accepted.
  CreateSource(*server_, "refreshes the token set");
  // The short old token keeps working.
  ASSERT_EQ(Post(*server_, "/api/v1/ingest_logs/legacy", "still works\n").status, 200);
  ASSERT_EQ(WaitForMessages(*server_, "legacy", 1).size(), 1u);

  for (uint64_t id : ids) {
    auto r = AdminSend("DELETE", "/source/" + std::to_string(id));
    // Deletion succeeds for all three rows, including those whose names belong to the server's own
    // files; only what happens on disk differs.
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_TRUE(fs::is_regular_file(server_->DbPath()));
  EXPECT_TRUE(fs::is_directory(server_->dir().Join("qm-data/sessions.db")));
  // "legacy" breaks the 16-character rule as well, yet its directory must go. Deletion therefore
  // can't simply skip every token that the create form would refuse.
  EXPECT_FALSE(fs::exists(server_->dir().Join("qm-data/legacy")));
  // The server still has its database and sessions.
  EXPECT_EQ(server_->AdminGet("/sources").status, 200);
}

TEST_F(SourcesTest, PagesNeedTheAdministrator) {
  // Source 1 need not exist: the administrator gets 500 for an unknown id, so a 401 shows that the
  // login is checked before the lookup.
  for (const char* path : {"/sources", "/sources/new", "/source/1/edit"}) {
    EXPECT_EQ(Get(server_->Url(path)).status, 401) << path;
  }
}

}  // namespace
}  // namespace qm::testing::logs
