// The router with the server's own route table: every route, and the answers the web front
// relies on for paths that match no route of the request's method.
#include "router/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm::router {
namespace {

// The number is registered as the route's handler value, so a lookup result names the exact row
// that matched. Rows count from 1, which leaves 0 free for cases that expect no route.
struct Route {
  int number;
  const char* method;
  const char* pattern;
};

// The server's route table, in its registration order.
constexpr Route kRoutes[] = {
    {1, "GET", "/"},
    {2, "GET", "/health"},
    {3, "GET", "/settings"},
    {4, "POST", "/settings"},
    {5, "GET", "/search"},
    {6, "GET", "/search/csv"},
    {7, "GET", "/search/_results"},
    {8, "GET", "/search/_results/_expand_row"},
    {9, "GET", "/saved_queries"},
    {10, "GET", "/saved_queries/new"},
    {11, "POST", "/saved_queries/create"},
    {12, "GET", "/saved_query/:name/edit"},
    {13, "POST", "/saved_query/:name/update"},
    {14, "DELETE", "/saved_query/:name"},
    {15, "GET", "/_saved_queries"},
    {16, "GET", "/alerts"},
    {17, "GET", "/alert_rules/new"},
    {18, "POST", "/alert_rules/create"},
    {19, "GET", "/alert_rule/:id"},
    {20, "POST", "/alert_rule/:id/update"},
    {21, "DELETE", "/alert_rule/:id"},
    {22, "GET", "/notification_channels/new"},
    {23, "POST", "/notification_channels/create"},
    {24, "POST", "/notification_channel/:id/test"},
    {25, "GET", "/notification_channel/:id"},
    {26, "DELETE", "/notification_channel/:id"},
    {27, "POST", "/notification_channel/:id/update"},
    {28, "GET", "/crons"},
    {29, "GET", "/cron/:job_name"},
    {30, "DELETE", "/cron/:job_name"},
    {31, "POST", "/api_keys/create"},
    {32, "GET", "/website_monitors"},
    {33, "GET", "/website_monitors/new"},
    {34, "POST", "/website_monitors/create"},
    {35, "DELETE", "/website_monitor/:id"},
    {36, "GET", "/website_monitor/:id"},
    {37, "GET", "/website_monitor/:id/edit"},
    {38, "POST", "/website_monitor/:id/update"},
    {39, "GET", "/website_monitor_log/:id"},
    {40, "GET", "/_sql_pretty"},
    {41, "GET", "/hosts"},
    {42, "GET", "/host/:id"},
    {43, "PUT", "/host/:id"},
    {44, "DELETE", "/host/:id"},
    {45, "GET", "/host/:id/procs"},
    {46, "GET", "/setup"},
    {47, "POST", "/setup"},
    {48, "GET", "/password_reset"},
    {49, "POST", "/password_reset"},
    {50, "GET", "/log/transform"},
    {51, "POST", "/log/transform"},
    {52, "GET", "/scratch"},
    {53, "GET", "/sources"},
    {54, "GET", "/sources/new"},
    {55, "POST", "/sources/create"},
    {56, "GET", "/source/:id/edit"},
    {57, "DELETE", "/source/:id"},
    {58, "PUT", "/source/:id"},
    {59, "GET", "/source/:id/tail"},
    {60, "GET", "/source/:id/tail/:last_log_id"},
    {61, "GET", "/metric_sources"},
    {62, "GET", "/metric_sources/new"},
    {63, "GET", "/metric_source/:id/edit"},
    {64, "POST", "/metric_source/:id/update"},
    {65, "POST", "/metric_sources/create"},
    {66, "GET", "/metric/:source_token/:name"},
    {67, "GET", "/metric/:source_token"},
    {68, "GET", "/metrics"},
    {69, "GET", "/metric_plot/:source_token/:name"},
    {70, "POST", "/api/v1/log/:source"},
    {71, "POST", "/api/v1/host"},
    {72, "POST", "/api/v1/proc/:host"},
    {73, "GET", "/api/v1/log/:source/:id"},
    {74, "POST", "/api/v1/batch_log/:source/transform/:name"},
    {75, "GET", "/api/v1/logs/:source"},
    {76, "GET", "/api/v1/jsonlogs"},
    {77, "GET", "/p/:api_key/:job_name"},
    {78, "POST", "/api/v1/ingest_logs"},
    {79, "POST", "/api/v1/ingest_logs/:token"},
    {80, "GET", "/api/v1/show/:table_name"},
    {81, "GET", "/restart"},
    {82, "GET", "/static/*filepath"},
};

using R = Router<int>;
using Params = std::map<std::string, std::string>;
using K = R::Match::Kind;

// GoogleTest builds a new fixture object for each test, so every test starts with its own router,
// filled from the whole table before the body runs.
class ServerRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows go in one by one in table order, so a pattern is added while only the rows above it are
    // present; a conflict is reported at the later of the two rows.
    for (const Route& r : kRoutes) {
      Status added = router_.Add(r.method, r.pattern, r.number);
      // A fatal failure in SetUp keeps the test body from running, so no lookup is made against a
      // half-filled table. The error text is read only on failure, when there is an error to read.
      ASSERT_TRUE(added.has_value()) << r.pattern << ": " << added.error().what();
    }
  }
  R router_;
};

// A request path for `pattern`: each ":name" becomes "v-name", "*name" becomes "css/a.css".
std::string SamplePath(std::string_view pattern, Params* params) {
  std::string path;
  std::size_t i = 0;
  // At the top of each pass `i` stands on a "/", so patterns must start with one. For
  // "/cron/:job_name" the first pass has end 5 and segment "cron", the second has end 15 and
  // segment ":job_name", and the result is "/cron/v-job_name".
  while (i < pattern.size()) {
    std::size_t end = pattern.find('/', i + 1);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view seg = pattern.substr(i + 1, end - i - 1);  // after the "/"
    path += '/';
    // The empty check comes first because the pattern "/" yields one empty segment, which has no
    // first character to look at; its path is just the slash added above.
    if (!seg.empty() && seg[0] == ':') {
      // The value is built from the parameter's name, so two parameters in one route differ:
      // "/metric/:source_token/:name" gives "v-source_token" and "v-name", and a router that
      // swapped them would fail the comparison.
      std::string value = "v-" + std::string(seg.substr(1));
      (*params)[std::string(seg.substr(1))] = value;
      path += value;
    } else if (!seg.empty() && seg[0] == '*') {
      (*params)[std::string(seg.substr(1))] = "/css/a.css";
      // The slash before this text was already added, yet the expected value includes it: a
      // catch-all parameter starts at the slash, so "/static/css/a.css" gives "/css/a.css". The
      // text has a slash of its own to show that a catch-all spans several segments.
      path += "css/a.css";
    } else {
      path += seg;
    }
    i = end;
  }
  return path;
}

TEST_F(ServerRoutesTest, EveryRouteMatchesItsOwnPathAndListsItsMethods) {
  // Pins the table's size, so a row added or dropped by accident fails here. Change the number
  // together with the table.
  ASSERT_EQ(std::size(kRoutes), 82u);
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.pattern);
    Params want;
    std::string path = SamplePath(r.pattern, &want);
    R::Match m = router_.Lookup(r.method, path, "");
    // Fatal, because the next check dereferences the handler, and a lookup that finds nothing
    // leaves it null.
    ASSERT_EQ(m.kind, K::kFound);
    EXPECT_EQ(*m.handler, r.number);
    // The whole map is compared, so a route without parameters must yield an empty one, and an
    // extra or misnamed entry fails as well.
    EXPECT_EQ(m.params, want);

    // Every method registered for the same pattern, plus OPTIONS, sorted.
    std::set<std::string> methods = {"OPTIONS"};
    // Patterns are compared as text, not as pointers. This finds all methods of a path because
    // rows of the same shape spell their parameters alike; "/host/:id" and "/host/:key" would
    // count as two patterns here.
    for (const Route& other : kRoutes) {
      if (std::string_view(other.pattern) == r.pattern) methods.insert(other.method);
    }
    std::string allow;
    // The set has already sorted the names and dropped duplicates, so joining them gives the exact
    // header text: "/host/:id" has GET, PUT and DELETE rows and yields "DELETE, GET, OPTIONS,
    // PUT".
    for (const std::string& method : methods) allow += (allow.empty() ? "" : ", ") + method;

    // No row registers OPTIONS, so this answer comes from the router itself, built from the
    // methods of the matching routes.
    R::Match options = router_.Lookup("OPTIONS", path, "");
    EXPECT_EQ(options.kind, K::kOptions);
    EXPECT_EQ(options.allow, allow);
    // PATCH stands for a method that no row uses, so every path in the table must refuse it. A
    // PATCH route added to the table would need another method here.
    R::Match patch = router_.Lookup("PATCH", path, "");
    EXPECT_EQ(patch.kind, K::kMethodNotAllowed);
    EXPECT_EQ(patch.allow, allow);
  }
}

TEST_F(ServerRoutesTest, AnswersByTable) {
  // `kind` decides which of the later fields are compared; the others hold 0, {} or "" as fillers.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    K kind;
    int route;         // kFound
    Params params;     // kFound
    int status;        // kRedirect
    const char* text;  // kRedirect: location; kMethodNotAllowed, kOptions: allow
  };
  // clang-format off
  const Case cases[] = {
      // Exact matches and parameters.
      {"GET", "/", "", K::kFound, 1, {}, 0, ""},
      {"GET", "/settings", "tab=1", K::kFound, 3, {}, 0, ""},
      {"POST", "/settings", "", K::kFound, 4, {}, 0, ""},
      {"GET", "/search/_results/_expand_row", "", K::kFound, 8, {}, 0, ""},
      {"GET", "/saved_query/daily%20errors/edit", "", K::kFound, 12,
       {{"name", "daily errors"}}, 0, ""},
      {"POST", "/saved_query/a%2Fb/update", "", K::kFound, 13, {{"name", "a/b"}}, 0, ""},
      {"DELETE", "/saved_query/x", "", K::kFound, 14, {{"name", "x"}}, 0, ""},
      {"GET", "/metric/tok/cpu_seconds", "", K::kFound, 66,
       {{"source_token", "tok"}, {"name", "cpu_seconds"}}, 0, ""},
      {"GET", "/metric/tok", "", K::kFound, 67, {{"source_token", "tok"}}, 0, ""},
      {"POST", "/api/v1/log/app", "", K::kFound, 70, {{"source", "app"}}, 0, ""},
      {"GET", "/api/v1/log/app/42", "", K::kFound, 73, {{"source", "app"}, {"id", "42"}}, 0, ""},
      {"POST", "/api/v1/ingest_logs", "", K::kFound, 78, {}, 0, ""},
      {"POST", "/api/v1/ingest_logs/tok", "", K::kFound, 79, {{"token", "tok"}}, 0, ""},
      {"GET", "/source/3/tail/1200", "", K::kFound, 60, {{"id", "3"}, {"last_log_id", "1200"}},
       0, ""},
      {"GET", "/p/key1/nightly%20backup", "", K::kFound, 77,
       {{"api_key", "key1"}, {"job_name", "nightly backup"}}, 0, ""},
      // Static segments that share a prefix with a parameter route.
      {"GET", "/sources/new", "", K::kFound, 54, {}, 0, ""},
      {"GET", "/metric_sources/new", "", K::kFound, 62, {}, 0, ""},
      {"GET", "/metrics", "", K::kFound, 68, {}, 0, ""},
      {"GET", "/hosts", "", K::kFound, 41, {}, 0, ""},
      // Catch-all.
      {"GET", "/static/css/a.css", "", K::kFound, 82, {{"filepath", "/css/a.css"}}, 0, ""},
      {"GET", "/static/", "", K::kFound, 82, {{"filepath", "/"}}, 0, ""},
      {"GET", "/static", "v=2", K::kRedirect, 0, {}, 301, "/static/?v=2"},

      // Trailing slash: 301 for GET, 307 otherwise, query kept.
      {"GET", "/settings/", "", K::kRedirect, 0, {}, 301, "/settings"},
      {"POST", "/settings/", "", K::kRedirect, 0, {}, 307, "/settings"},
      {"GET", "/settings/", "tab=mail&x=%20y", K::kRedirect, 0, {}, 301,
       "/settings?tab=mail&x=%20y"},
      {"GET", "/metric/tok/", "", K::kRedirect, 0, {}, 301, "/metric/tok"},
      {"POST", "/api/v1/ingest_logs/", "", K::kRedirect, 0, {}, 307, "/api/v1/ingest_logs"},
      {"PUT", "/host/5/", "", K::kRedirect, 0, {}, 307, "/host/5"},
      {"DELETE", "/cron/job/", "", K::kRedirect, 0, {}, 307, "/cron/job"},
      // Case correction and cleaning; parameter text keeps its case.
      {"GET", "/SETTINGS", "", K::kRedirect, 0, {}, 301, "/settings"},
      {"POST", "/Settings", "", K::kRedirect, 0, {}, 307, "/settings"},
      {"GET", "/Source/AbC/EDIT", "", K::kRedirect, 0, {}, 301, "/source/AbC/edit"},
      {"GET", "/a/../settings", "", K::kRedirect, 0, {}, 301, "/settings"},
      {"GET", "//settings", "", K::kRedirect, 0, {}, 301, "/settings"},
      {"GET", "/search/./csv", "q=err", K::kRedirect, 0, {}, 301, "/search/csv?q=err"},
      {"GET", "/Search//_Results/", "", K::kRedirect, 0, {}, 301, "/search/_results"},
      {"GET", "/SEARCH", "q=a%26b&n=1", K::kRedirect, 0, {}, 301, "/search?q=a%26b&n=1"},
      {"POST", "/API/V1/Log/MyApp", "", K::kRedirect, 0, {}, 307, "/api/v1/log/MyApp"},

      // Known path, other method: 405 with Allow; OPTIONS: Allow.
      {"PUT", "/settings", "", K::kMethodNotAllowed, 0, {}, 0, "GET, OPTIONS, POST"},
      {"HEAD", "/settings", "", K::kMethodNotAllowed, 0, {}, 0, "GET, OPTIONS, POST"},
      {"OPTIONS", "/settings", "", K::kOptions, 0, {}, 0, "GET, OPTIONS, POST"},
      {"POST", "/", "", K::kMethodNotAllowed, 0, {}, 0, "GET, OPTIONS"},
      {"GET", "/api/v1/log/app", "", K::kMethodNotAllowed, 0, {}, 0, "OPTIONS, POST"},
      {"POST", "/api/v1/log/app/42", "", K::kMethodNotAllowed, 0, {}, 0, "GET, OPTIONS"},
      {"GET", "/source/5", "", K::kMethodNotAllowed, 0, {}, 0, "DELETE, OPTIONS, PUT"},
      {"OPTIONS", "/host/5", "", K::kOptions, 0, {}, 0, "DELETE, GET, OPTIONS, PUT"},
      {"OPTIONS", "*", "", K::kOptions, 0, {}, 0, "DELETE, GET, OPTIONS, POST, PUT"},
      {"get", "/settings", "", K::kMethodNotAllowed, 0, {}, 0, "GET, OPTIONS, POST"},

      // Not found. 405 needs the exact path; redirects need routes of the request's method.
      {"GET", "/nope", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "/settings/nope", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "/source/5/", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "/metric/a/b/c", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "/saved_query//edit", "", K::kNotFound, 0, {}, 0, ""},
      {"DELETE", "/Settings", "", K::kNotFound, 0, {}, 0, ""},
      {"PATCH", "/settings/", "", K::kNotFound, 0, {}, 0, ""},
      {"OPTIONS", "/settings/", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "/settings%2F", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "", "", K::kNotFound, 0, {}, 0, ""},
      {"GET", "settings", "", K::kNotFound, 0, {}, 0, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the failing request in the output, such as "GET /static?v=2"; a request without a
    // query shows a bare "?" at the end.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    // The query is passed apart from the path: it plays no part in matching, but a redirect has to
    // carry it over unchanged, escapes included.
    R::Match m = router_.Lookup(c.method, c.path, c.query);
    // Fatal, since the kind tells which fields of the result mean anything. The first wrong kind
    // therefore ends the test, and the cases after it are not run.
    ASSERT_EQ(m.kind, c.kind);
    // There is no default branch, so a compiler that warns about unhandled enum values points here
    // when a kind is added.
    switch (c.kind) {
      case K::kFound:
        EXPECT_EQ(*m.handler, c.route);
        // Values are expected percent-decoded, but an escaped slash must not split a segment:
        // "/saved_query/a%2Fb/update" matches with name "a/b", while "/settings%2F" is not taken
        // for "/settings/".
        EXPECT_EQ(m.params, c.params);
        break;
      case K::kRedirect:
        // The two codes differ in what clients do next: after a 307 they repeat the same method
        // and body, which a POST or PUT needs, while after a 301 many turn a POST into a GET.
        EXPECT_EQ(m.redirect_status, c.status);
        EXPECT_EQ(m.location, c.text);
        break;
      case K::kMethodNotAllowed:
      case K::kOptions:
        // Both kinds carry the same sorted list, so "/settings" gives "GET, OPTIONS, POST" for a
        // refused PUT and for an OPTIONS request alike.
        EXPECT_EQ(m.allow, c.text);
        break;
      case K::kNotFound:
        break;
    }
    // A result that is not a match must not expose a handler or parameters picked up along the
    // way, for instance from a route tried before the redirect was chosen.
    if (c.kind != K::kFound) {
      EXPECT_EQ(m.handler, nullptr);
      EXPECT_TRUE(m.params.empty());
    }
    // The reverse of the redirect check: a location on any other kind would be a leftover that a
    // caller could mistake for a target.
    if (c.kind != K::kRedirect) {
      EXPECT_TRUE(m.location.empty());
    }
  }
}

}  // namespace
}  // namespace qm::router
