// Log search through the real server: the full-text and SQL paths, the read-only rule for
// every statement the administrator types, CSV export, saved queries, the viewing API and
// the live tail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts one real server, ingests five log lines into a single source, and then checks what the
// search, export, saved-query, viewing and tail endpoints answer. Tests send requests through the
// fixture's helpers and compare the response text; some also read the SQLite files directly, to
// see what was really stored. The five lines are shared state with ids 1 to 5, and several tests
// expect exactly that count or that last id, so a test must not add lines to this source. This
// line is the third one and carries markup, which pages must show escaped.
constexpr const char* kHostile = "<img src=x onerror=alert(1)> boom <script>evil()</script>";

// GoogleTest makes a new fixture object for each test but runs SetUpTestSuite once, so the server
// and source are static. What one test saves is still there for the next, so checks on saved
// queries filter by name or compare with a count taken first.
class SearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = RunningServer::Start().release();
    source_ = CreateSource(*server_, "app");
    std::string lines = std::string("disk error on sda\nall good here\n") + kHostile + "\n" +
                        "{\"level\":\"warn\",\"msg\":\"{\\\"inner\\\":{\\\"code\\\":7}}\",\"tags\":[\"a\",\"b\"]}\n" +
                        "error twice error\n";
    auto r = Post(*server_, "/api/v1/ingest_logs/" + source_.token, lines);
    ASSERT_EQ(r.status, 200) << r.body;
    // Tests read the lines at once, so setup goes on only when all five can be seen in the store.
    ASSERT_EQ(WaitForMessages(*server_, source_.token, 5).size(), 5u);
  }
  static void TearDownTestSuite() {
    server_->Stop();
    // The pointer was released from its owner in SetUpTestSuite, so it has to be deleted by hand,
    // after the server has stopped.
    delete server_;
  }
  // Inside the fixture this name hides the free function testing::Get, which takes a full URL and
  // is given no login. Tests that want that one must qualify it.
  static HttpResponse Get(const std::string& path) { return server_->AdminGet(path); }
  static HttpResponse Send(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return server_->AdminForm(method, path, body);
  }
  // Without escaping, a character such as & or + in a statement would end the parameter or turn
  // into a space.
  static std::string E(const std::string& s) { return text::QueryEscape(s); }
  // An empty token means the shared source, so this helper cannot send a blank one. The extra text
  // is appended as it is: it must begin with & and have its values escaped already.
  static HttpResponse SQLResults(const std::string& sql, const std::string& token = "",
                                 const std::string& extra = "") {
    return Get("/search/_results?query_type=sql&source_token=" +
               E(token.empty() ? source_.token : token) + "&sql=" + E(sql) + extra);
  }
  static HttpResponse FTS(const std::string& q, const std::string& extra = "") {
    return Get("/search/_results?query_type=fts&source_token=" + E(source_.token) + "&q=" + E(q) +
               extra);
  }
  // Reads the database file itself rather than asking the server, so a wrong answer from an
  // endpoint cannot hide a change. The table name goes into the SQL unquoted.
  static int64_t Count(const std::string& path, const std::string& table) {
    return std::stoll(PeekText(path, "select count(*) from " + table));
  }

  static RunningServer* server_;
  static Source source_;
};
RunningServer* SearchTest::server_ = nullptr;
Source SearchTest::source_;

TEST_F(SearchTest, FullTextPathHighlightsMatchesInTheRangeAndShowsLogTextAsText) {
  auto r = FTS("error", "&from=now-1h&to=now");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("2 events"));
  EXPECT_THAT(r.body, HasSubstr("disk <mark>error</mark> on sda"));
  EXPECT_THAT(r.body, HasSubstr("<mark>error</mark> twice <mark>error</mark>"));

  // The highlight tags must reach the page as real markup while the tags inside the log text are
  // escaped, so escaping the finished snippet as a whole, or not at all, would fail here.
  auto hostile = FTS("boom");
  ASSERT_EQ(hostile.status, 200);
  EXPECT_THAT(hostile.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt; <mark>boom</mark> "
                                      "&lt;script&gt;evil()&lt;/script&gt;"));
  EXPECT_THAT(hostile.body, Not(HasSubstr("<img")));
  EXPECT_THAT(hostile.body, Not(HasSubstr("<script>evil")));

  // Empty words and "*": the newest lines of the last 48 hours, all columns.
  for (std::string q : {"", "*"}) {
    auto all = FTS(q);
    ASSERT_EQ(all.status, 200);
    EXPECT_THAT(all.body, HasSubstr("5 events"));
    EXPECT_THAT(all.body, HasSubstr(">Source<"));
  }
  // `to` other than "now": nothing.
  for (std::string to : {"now-1h", "2030-01-01", "yesterday"}) {
    auto none = FTS("error", "&to=" + E(to));
    ASSERT_EQ(none.status, 200);
    EXPECT_THAT(none.body, HasSubstr("No results")) << to;
  }
  // A lone double quote opens a string in the full-text query syntax. The parser's message is
  // passed on with status 500, unlike errors on the SQL path, which come back with status 200.
  auto bad = FTS("\"unbalanced");
  EXPECT_EQ(bad.status, 500);
  EXPECT_THAT(bad.body, HasSubstr("unterminated string"));
}

TEST_F(SearchTest, SQLPathRunsOnTheSourceStoreAndSavesUnderAName) {
  auto r = SQLResults("select timestamp, * from logs order by timestamp desc limit 50;");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("5 events"));
  // The statement selects timestamp by name and again through the star. Both columns must appear,
  // so results cannot be keyed by column name, which would merge the two.
  size_t ts_headers = 0;
  for (size_t p = r.body.find(">timestamp</th>"); p != std::string::npos;
       p = r.body.find(">timestamp</th>", p + 1))
    ++ts_headers;
  EXPECT_EQ(ts_headers, 2u);
  EXPECT_THAT(r.body, HasSubstr("expand-row"));
  EXPECT_THAT(r.body, HasSubstr("&lt;img src=x"));
  EXPECT_THAT(r.body, Not(HasSubstr("<img")));

  // A failing statement still answers 200, with the SQLite message in the page and no table.
  auto failing = SQLResults("select nope from logs");
  ASSERT_EQ(failing.status, 200);
  EXPECT_THAT(failing.body, HasSubstr("no such column: nope"));
  EXPECT_THAT(failing.body, Not(HasSubstr("<table")));

  auto nothing = Get("/search/_results?query_type=sql&source_token=" + source_.token);
  EXPECT_THAT(nothing.body, HasSubstr("No results"));

  // Saving is an explicit POST of the same fields; a GET never stores anything.
  auto saved = Send("POST", "/search/_results",
                    "query_type=sql&source_token=" + source_.token + "&name=my-count&sql=" +
                        E("select count(*) from logs"));
  ASSERT_EQ(saved.status, 200);
  // The query text is stored as Base64. If it does not decode, the comparison sees an empty string
  // and fails.
  EXPECT_EQ(text::Base64Decode(PeekText(server_->DbPath(),
                                        "select query from saved_queries where name='my-count'"))
                .value_or(""),
            "select count(*) from logs");
  auto side = Get("/search");
  // The closing quote right after the equals sign is part of the match: a query saved this way has
  // an empty query_type in its link.
  EXPECT_THAT(side.body, HasSubstr("href=\"/search?name=my-count&amp;query_type=\""));
  EXPECT_THAT(side.body, HasSubstr("Manage Queries"));

  // Row expansion flattens JSON kept as a string inside JSON under the same prefix.
  auto expand = Get("/search/_results/_expand_row?data=" +
                    E(R"({"id":"4","msg":"{\"level\":\"warn\",\"msg\":\"{\\\"inner\\\":{\\\"code\\\":7}}\",\"tags\":[\"a\",\"b\"]}"})"));
  ASSERT_EQ(expand.status, 200);
  EXPECT_THAT(expand.body, HasSubstr("colspan=\"2\""));
  // Each path joins object keys and array positions with dots. The outer msg is parsed as JSON,
  // then the msg inside it, which leads to .msg.msg.inner.code; the two tags become 0 and 1.
  for (std::string path : {".id", ".msg.level", ".msg.msg.inner.code", ".msg.tags.0", ".msg.tags.1"})
    EXPECT_THAT(expand.body, HasSubstr(">" + path + "</span>")) << path;
}

// Every statement the administrator types runs read-only, on every endpoint that takes one.
TEST_F(SearchTest, StatementsThatWouldChangeADatabaseAreRefusedEverywhere) {
  const std::string store = StorePath(*server_, source_.token);
  const std::string evil = server_->dir().Join("evil.db");
  const std::string copy = server_->dir().Join("copy.db");
  // Baselines are taken before any statement runs, since earlier tests may have left saved queries
  // behind.
  const int64_t store_lines = Count(store, "logs");
  const int64_t main_lines = Count(server_->DbPath(), "saved_queries");
  // Besides plain writes and schema changes, the list has statements that would create files,
  // change a connection setting or load a library, and one that hides a delete behind a harmless
  // select. The last names a table of the server's main database, as the CSV and JSON endpoints
  // are called without a source.
  const std::vector<std::string> statements = {
      "INSERT INTO logs (msg, timestamp) VALUES ('x', 1)",
      "UPDATE logs SET msg = 'x'",
      "DELETE FROM logs",
      "CREATE TABLE t (a)",
      "DROP TABLE logs",
      "ATTACH DATABASE '" + evil + "' AS evil",
      "VACUUM INTO '" + copy + "'",
      "PRAGMA writable_schema=ON",
      "SELECT load_extension('/usr/lib/x86_64-linux-gnu/libsqlite3.so.0')",
      "select 1; delete from logs",
      "DELETE FROM saved_queries",
  };
  for (const auto& sql : statements) {
    auto search = SQLResults(sql);
    // The search page reports a refusal as an alert with status 200; the CSV and JSON endpoints
    // answer 500.
    EXPECT_EQ(search.status, 200) << sql;
    EXPECT_THAT(search.body, HasSubstr("role=\"alert\"")) << sql;
    auto csv = Get("/search/csv?sql=" + E(sql));
    EXPECT_EQ(csv.status, 500) << sql << ": " << csv.body;
    auto json = Get("/api/v1/jsonlogs?sql=" + E(sql));
    EXPECT_EQ(json.status, 500) << sql << ": " << json.body;
  }
  // An error reply alone does not prove that nothing ran, so the row counts, the schema and the
  // two file names are checked as well.
  EXPECT_EQ(Count(store, "logs"), store_lines);
  EXPECT_EQ(Count(server_->DbPath(), "saved_queries"), main_lines);
  EXPECT_EQ(PeekText(store, "select count(*) from sqlite_master where name = 't'"), "0");
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_FALSE(fs::exists(copy));

  // A text with no SQL in it gives no rows, not an error, and runs nothing.
  for (std::string blank : {"   ", "-- only a comment", "/* c */ ;"}) {
    EXPECT_THAT(SQLResults(blank).body, HasSubstr("No results")) << blank;
    auto csv = Get("/search/csv?sql=" + E(blank));
    EXPECT_EQ(csv.status, 200);
    // With no columns the header record is empty, which leaves just its line end. A select that
    // yields no rows gives the same output.
    EXPECT_EQ(csv.body, "\n");
    EXPECT_EQ(Get("/api/v1/jsonlogs?sql=" + E(blank)).body, "[]");
  }
}

TEST_F(SearchTest, EmptyOrUnknownSourceTokensNeverCreateAStore) {
  auto before = DataEntries(*server_);
  // The last two would point outside the data directory or into a subdirectory if a token were
  // used as a file name unchecked.
  for (std::string token : {"", "nosuchsource", "..", "a/b"}) {
    auto fts = Get("/search/_results?query_type=fts&q=error&source_token=" + E(token));
    EXPECT_EQ(fts.status, 500) << token;
    if (token.empty()) {
      EXPECT_THAT(fts.body, HasSubstr("sourceID was blank"));
    }
    // The statement is valid on its own, so the alert can only come from the token.
    auto sql = Get("/search/_results?query_type=sql&sql=select+1&source_token=" + E(token));
    EXPECT_EQ(sql.status, 200);
    EXPECT_THAT(sql.body, HasSubstr("role=\"alert\""));
    // An empty token would leave an empty path segment and so ask for a different address; x
    // stands in as another unknown source.
    EXPECT_NE(Get("/api/v1/logs/" + E(token.empty() ? "x" : token)).status, 200);
  }
  EXPECT_EQ(Get("/source/nosuchsource/tail/0").status, 500);
  EXPECT_EQ(DataEntries(*server_), before);
}

TEST_F(SearchTest, CSVExportQuotesFieldsAndNeedsAStatement) {
  auto missing = Get("/search/csv");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "must provide sql param\n");
  auto r = Get("/search/csv?sql=" +
               E("select 'a,b' as x, 'say \"hi\"' as y, ' lead' as z, 'two\nlines' as w, 7 as n"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=out.csv");
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_FALSE(r.Header("last-modified").empty());
  // Fields with a comma, a quote, a leading space or a line break are quoted, and inner quotes are
  // doubled. The plain number 7 stays bare.
  EXPECT_EQ(r.body, "x,y,z,w,n\n\"a,b\",\"say \"\"hi\"\"\",\" lead\",\"two\nlines\",7\n");
  auto none = Get("/search/csv?sql=" + E("select 1 as a where 0"));
  EXPECT_EQ(none.body, "\n");
  // The whole export is x, a line end, then abcdef. Counting from 0, bytes 2 to 4 are therefore
  // abc.
  HttpRequest ranged;
  ranged.url = "/search/csv?sql=" + E("select 'abcdef' as x");
  ranged.headers = {"Range: bytes=2-4"};
  auto part = server_->AdminSend(ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "abc");
}

TEST_F(SearchTest, SQLPrettyAndTableDump) {
  auto pretty = testing::Get(server_->Url("/_sql_pretty?sql=" + E("select id,msg from logs where id>3")));
  ASSERT_EQ(pretty.status, 200);
  EXPECT_THAT(pretty.body, HasSubstr("<textarea id=\"sql\" name=\"sql\""));
  // Formatting adds the spaces after the comma and around the comparison, and the result is then
  // escaped for the page. The update below comes back with its spacing unchanged.
  EXPECT_THAT(pretty.body, HasSubstr("select id, msg from logs where id &gt; 3"));
  auto update = testing::Get(server_->Url("/_sql_pretty?sql=" + E("update logs set msg='<b>'")));
  EXPECT_THAT(update.body, HasSubstr(">update logs set msg=&#39;&lt;b&gt;&#39;</textarea>"));
  auto junk = testing::Get(server_->Url("/_sql_pretty?sql=" + E("selec <b>")));
  // Text that does not parse as SQL comes back escaped but without the textarea, hence the
  // comparison of the whole body.
  EXPECT_EQ(junk.body, "selec &lt;b&gt;");

  EXPECT_EQ(Get("/api/v1/show/api_keys").body, "[]");
  EXPECT_EQ(Get("/api/v1/show/nope").status, 500);
  // The double quote would close a quoted table name, so this checks that the rest cannot become
  // SQL.
  EXPECT_EQ(Get("/api/v1/show/" + E("logs\"; drop table x; --")).status, 500);
  auto settings = Get("/api/v1/show/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_THAT(settings.body, HasSubstr("\n  {\n    \""));
}

TEST_F(SearchTest, SavedQueriesLifecycle) {
  // On creation the name is trimmed, put in lower case and its space turned into a hyphen: "
  // Error Count " becomes error-count.
  auto created = Send("POST", "/saved_queries/create",
                      "name=" + E("  Error Count ") + "&query=" + E("select count(*) from logs") +
                          "&querytype=fts&logsourceid=" + std::to_string(source_.id));
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.Header("location"), "/saved_queries");
  auto list = Get("/_saved_queries");
  EXPECT_THAT(list.body, HasSubstr("href=\"/search?name=error-count\""));
  EXPECT_THAT(list.body, HasSubstr("select count(*) from logs"));
  EXPECT_THAT(list.body, HasSubstr("/saved_query/error-count/edit"));
  EXPECT_EQ(Send("POST", "/saved_queries/create", "name=x&query=").status, 400);

  // Creating an existing name replaces only its text.
  Send("POST", "/saved_queries/create", "name=error-count&query=error&querytype=sql");
  // The second POST said sql, so finding fts shows that the stored type was kept.
  EXPECT_EQ(PeekText(server_->DbPath(), "select query_type from saved_queries where name='error-count'"),
            "fts");
  // Opening it fills the full-text box and selects its source.
  auto page = Get("/search?name=error-count&query_type=fts");
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("name=\"q\" id=\"q\" value=\"error\""));
  // The second POST sent no source either, so the selection shows that the first one survived.
  EXPECT_THAT(page.body, HasSubstr("value=\"" + source_.token + "\" selected"));
  EXPECT_EQ(Get("/search?name=none").status, 404);

  auto edit = Get("/saved_query/error-count/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("action=\"/saved_query/error-count/update\""));
  EXPECT_THAT(edit.body, HasSubstr("id=\"sql\""));
  EXPECT_THAT(edit.body, HasSubstr("<option selected=\"selected\" value=\"fts\">Full Text Search</option>"));
  EXPECT_EQ(Get("/saved_query/none/edit").status, 404);

  Send("POST", "/saved_queries/create", "name=other&query=select+1");
  // Renaming onto a name already in use fails with 500, while an empty name is answered with 404.
  EXPECT_EQ(Send("POST", "/saved_query/error-count/update", "name=other&query=x").status, 500);
  EXPECT_EQ(Send("POST", "/saved_query/error-count/update", "name=&query=x").status, 404);
  auto renamed = Send("POST", "/saved_query/error-count/update",
                      "name=Renamed&query=" + E("select 2") + "&querytype=sql&logsourceid=");
  EXPECT_EQ(renamed.status, 302);
  // An update keeps the name as typed, capital letter included, unlike creation.
  EXPECT_EQ(PeekText(server_->DbPath(), "select count(*) from saved_queries where name='Renamed'"), "1");

  auto del = Send("DELETE", "/saved_query/Renamed");
  EXPECT_EQ(del.status, 200);
  // htmx reads this header and moves the whole page there. Deleting a name that does not exist
  // gives the same redirect.
  EXPECT_EQ(del.Header("hx-redirect"), "/saved_queries");
  EXPECT_EQ(Send("DELETE", "/saved_query/never-was").Header("hx-redirect"), "/saved_queries");
  EXPECT_EQ(PeekText(server_->DbPath(), "select count(*) from saved_queries where name='Renamed'"), "0");
}

TEST_F(SearchTest, ViewingAPIAndTail) {
  auto one = Get("/api/v1/log/" + source_.token + "/1");
  ASSERT_EQ(one.status, 200) << one.body;
  // The body is compared byte for byte, so the timestamp, which differs on each run, is read from
  // the store.
  EXPECT_EQ(one.body, "{\n  \"id\": 1,\n  \"source\": \"" + source_.token + "\",\n  \"timestamp\": " +
                          std::to_string(std::stoll(PeekText(StorePath(*server_, source_.token),
                                                             "select timestamp from logs where id=1"))) +
                          ",\n  \"msg\": \"disk error on sda\"\n}");
  EXPECT_EQ(Get("/api/v1/log/" + source_.token + "/abc").status, 500);
  EXPECT_EQ(Get("/api/v1/log/" + source_.token + "/999").status, 500);

  auto list = Get("/api/v1/logs/" + source_.token);
  EXPECT_EQ(list.Header("content-type"), "application/json");
  EXPECT_THAT(list.body, HasSubstr("\"id\": 5"));
  // No match gives the JSON value null here, not the empty array that jsonlogs returns for a blank
  // statement.
  EXPECT_EQ(Get("/api/v1/logs/" + source_.token + "?q=nomatchatall").body, "null");
  EXPECT_EQ(Get("/api/v1/logs/" + source_.token + "?q=%22open").status, 500);

  auto tail_page = Get("/source/" + std::to_string(source_.id) + "/tail");
  ASSERT_EQ(tail_page.status, 200);
  EXPECT_THAT(tail_page.body, HasSubstr("hx-get=\"/source/" + source_.token + "/tail/0\""));
  auto rows = Get("/source/" + source_.token + "/tail/0");
  // The number in the tail address is the last id already shown. Starting from 0 returns all
  // lines, and the next poll, two seconds later, asks from 5.
  EXPECT_THAT(rows.body, HasSubstr("/tail/5\" hx-trigger=\"load delay:2s\""));
  EXPECT_THAT(rows.body, HasSubstr("&lt;script&gt;evil()&lt;/script&gt;"));
  EXPECT_THAT(rows.body, Not(HasSubstr("<script>evil")));
  auto newest = Get("/source/" + source_.token + "/tail/5");
  // With nothing newer the number stays at 5 and no rows are sent, but the reply still carries the
  // next address, so polling goes on.
  EXPECT_THAT(newest.body, HasSubstr("/tail/5\""));
  EXPECT_THAT(newest.body, Not(HasSubstr("tail-row")));
}

}  // namespace
}  // namespace qm::testing::logs
