// Matching rules on small route tables: precedence, catch-alls, decoding, pattern errors and
// the redirect rules that the server's own table cannot show.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "router/router.h"

namespace qm::router {
namespace {

using R = Router<std::string>;
using Params = std::map<std::string, std::string>;

R Build(std::initializer_list<std::pair<const char*, const char*>> routes) {
  R router;
  for (const auto& [method, pattern] : routes) {
    Status added = router.Add(method, pattern, std::string(method) + " " + pattern);
    EXPECT_TRUE(added.has_value()) << pattern << ": " << added.error().what();
  }
  return router;
}

// The handler name found for GET `path`, or "" when none.
std::string Get(const R& router, std::string_view path, Params* params = nullptr) {
  R::Match m = router.Lookup("GET", path, "");
  if (m.kind != R::Match::kFound) return "";
  if (params != nullptr) *params = m.params;
  return *m.handler;
}

TEST(RouterRulesTest, StaticBeatsParamBeatsCatchAllWithFallback) {
  R router = Build({{"GET", "/user/new"},
                    {"GET", "/user/:id"},
                    {"GET", "/user/:id/posts"},
                    {"GET", "/user/new/settings"},
                    {"GET", "/files/readme"},
                    {"GET", "/files/:name"},
                    {"GET", "/files/*path"}});
  Params p;
  EXPECT_EQ(Get(router, "/user/new", &p), "GET /user/new");
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(Get(router, "/user/42", &p), "GET /user/:id");
  EXPECT_EQ(p, (Params{{"id", "42"}}));
  // "new" is tried as the static segment first; that branch has no "posts", so the
  // parameter branch takes it.
  EXPECT_EQ(Get(router, "/user/new/posts", &p), "GET /user/:id/posts");
  EXPECT_EQ(p, (Params{{"id", "new"}}));
  EXPECT_EQ(Get(router, "/user/new/settings"), "GET /user/new/settings");
  EXPECT_EQ(Get(router, "/user/7/settings"), "");

  EXPECT_EQ(Get(router, "/files/readme"), "GET /files/readme");
  EXPECT_EQ(Get(router, "/files/notes", &p), "GET /files/:name");
  EXPECT_EQ(p, (Params{{"name", "notes"}}));
  EXPECT_EQ(Get(router, "/files/a/b", &p), "GET /files/*path");
  EXPECT_EQ(p, (Params{{"path", "/a/b"}}));
  // A parameter never matches an empty segment; the catch-all takes "/".
  EXPECT_EQ(Get(router, "/files/", &p), "GET /files/*path");
  EXPECT_EQ(p, (Params{{"path", "/"}}));
  // Backtracking leaves no parameter of an abandoned branch behind.
  EXPECT_EQ(Get(router, "/files/readme/x", &p), "GET /files/*path");
  EXPECT_EQ(p, (Params{{"path", "/readme/x"}}));
}

TEST(RouterRulesTest, CatchAllValues) {
  R router = Build({{"GET", "/static/*filepath"}, {"GET", "/*all"}});
  Params p;
  struct Case {
    const char* path;
    const char* handler;
    const char* value;
  };
  const Case cases[] = {
      {"/static/css/a.css", "GET /static/*filepath", "/css/a.css"},
      {"/static/", "GET /static/*filepath", "/"},
      {"/static//x/", "GET /static/*filepath", "//x/"},
      {"/static/a%20b%2Fc.js", "GET /static/*filepath", "/a b/c.js"},
      // Not cleaned: the static-file handler has to.
      {"/static/../etc/passwd", "GET /static/*filepath", "/../etc/passwd"},
      // Without the root catch-all "/static" would redirect; here "*all" takes it.
      {"/static", "GET /*all", "/static"},
      {"/", "GET /*all", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    p.clear();
    EXPECT_EQ(Get(router, c.path, &p), c.handler);
    EXPECT_EQ(p.begin()->second, c.value);
  }
}

TEST(RouterRulesTest, MatchesRawPathAndDecodesParams) {
  R router = Build({{"GET", "/p/:key/:job"}, {"GET", "/caf%C3%A9"}, {"GET", "/a b"}});
  Params p;
  // An encoded slash stays inside its segment and is decoded in the value.
  EXPECT_EQ(Get(router, "/p/a%2Fb/nightly%20backup", &p), "GET /p/:key/:job");
  EXPECT_EQ(p, (Params{{"key", "a/b"}, {"job", "nightly backup"}}));
  // Bad escapes are kept as sent, "+" is not a blank, case of hex digits does not matter.
  EXPECT_EQ(Get(router, "/p/100%/a+b%2f%zz%4", &p), "GET /p/:key/:job");
  EXPECT_EQ(p, (Params{{"key", "100%"}, {"job", "a+b/%zz%4"}}));
  // Static segments compare against the raw text: the encoded form registered is matched.
  EXPECT_EQ(Get(router, "/caf%C3%A9"), "GET /caf%C3%A9");
  EXPECT_EQ(Get(router, "/a b"), "GET /a b");
  EXPECT_EQ(router.Lookup("GET", "/a%20b", "").kind, R::Match::kNotFound);
}

TEST(RouterRulesTest, RedirectRules) {
  R router = Build({{"GET", "/"},
                    {"GET", "/docs/"},
                    {"GET", "/Mixed/Case"},
                    {"PUT", "/item/:id"},
                    {"CONNECT", "/tunnel"}});
  struct Case {
    const char* method;
    const char* path;
    R::Match::Kind kind;
    int status;
    const char* location;
  };
  const Case cases[] = {
      // A route registered with a trailing slash: the bare path redirects to it.
      {"GET", "/docs", R::Match::kRedirect, 301, "/docs/"},
      {"GET", "/DOCS", R::Match::kRedirect, 301, "/docs/"},
      // Case correction writes the registered case, whatever the request's case.
      {"GET", "/mixed/case", R::Match::kRedirect, 301, "/Mixed/Case"},
      {"GET", "/Mixed/Case/", R::Match::kRedirect, 301, "/Mixed/Case"},
      {"PUT", "/ITEM/Ab/", R::Match::kRedirect, 307, "/item/Ab"},
      // CONNECT is never redirected.
      {"CONNECT", "/tunnel/", R::Match::kNotFound, 0, ""},
      {"CONNECT", "/TUNNEL", R::Match::kNotFound, 0, ""},
      // Cleaning that would lead outside the root stays at the root; "/" never redirects.
      {"GET", "/..", R::Match::kRedirect, 301, "/"},
      {"GET", "//", R::Match::kRedirect, 301, "/"},
      // No protocol-relative location even when the path starts with "//".
      {"GET", "//docs", R::Match::kRedirect, 301, "/docs/"},
      // Methods without routes get no redirect (and here no 405 either).
      {"DELETE", "/docs", R::Match::kNotFound, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    R::Match m = router.Lookup(c.method, c.path, "");
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.redirect_status, c.status);
    EXPECT_EQ(m.location, c.location);
  }
  EXPECT_EQ(router.Lookup("CONNECT", "/tunnel", "").kind, R::Match::kFound);
}

TEST(RouterRulesTest, RejectsBadAndConflictingPatterns) {
  R router = Build({{"GET", "/a/:id"}, {"GET", "/b/*rest"}, {"GET", "/c"}});
  struct Case {
    const char* method;
    const char* pattern;
  };
  const Case bad[] = {
      {"", "/x"},            // no method
      {"GET", ""},           // no leading slash
      {"GET", "x"},          //
      {"GET", "/x//y"},      // empty segment
      {"GET", "/x/:"},       // wildcard without a name
      {"GET", "/x/*"},       //
      {"GET", "/x/a:b"},     // wildcard inside a segment
      {"GET", "/x/:a:b"},    //
      {"GET", "/x/*a/b"},    // catch-all not last
      {"GET", "/x/:a/:a"},   // one name twice
      {"GET", "/x?y"},       // query character
      {"GET", "/c"},         // registered twice
      {"GET", "/a/:id"},     //
      {"GET", "/a/:key"},    // same position, other name
      {"GET", "/a/:key/x"},  //
      {"GET", "/b/*tail"},   //
      {"GET", "/b/*rest"},   //
  };
  for (const Case& c : bad) {
    EXPECT_FALSE(router.Add(c.method, c.pattern, "bad").has_value())
        << c.method << " " << c.pattern;
  }
  // A rejected pattern leaves nothing behind: the conflicting "/a/:key/x" added no "/a/*/x".
  EXPECT_EQ(router.Lookup("GET", "/a/1/x", "").kind, R::Match::kNotFound);
  EXPECT_EQ(Get(router, "/a/1"), "GET /a/:id");

  // A parameter at a position where a static segment also starts a pattern is no conflict.
  EXPECT_TRUE(router.Add("GET", "/:slug", "slug").has_value());
  EXPECT_TRUE(router.Add("GET", "/new/:name", "new").has_value());
  // Other methods have their own patterns; the same names may differ there.
  EXPECT_TRUE(router.Add("POST", "/a/:key", "post").has_value());
  EXPECT_TRUE(router.Add("GET", "/a/:id/x", "ok").has_value());
  EXPECT_TRUE(router.Add("GET", "/c/", "slash").has_value());
  std::string too_many = "/m";
  for (int i = 0; i <= 16; ++i) too_many += "/:p" + std::to_string(i);
  EXPECT_FALSE(router.Add("GET", too_many, "x").has_value());
}

TEST(RouterRulesTest, RegisteredOptionsRouteWinsAndIsListedOnce) {
  R router = Build({{"GET", "/x"}, {"OPTIONS", "/x"}});
  R::Match options = router.Lookup("OPTIONS", "/x", "");
  ASSERT_EQ(options.kind, R::Match::kFound);
  EXPECT_EQ(*options.handler, "OPTIONS /x");
  R::Match del = router.Lookup("DELETE", "/x", "");
  EXPECT_EQ(del.kind, R::Match::kMethodNotAllowed);
  EXPECT_EQ(del.allow, "GET, OPTIONS");
}

TEST(RouterRulesTest, HandlerPointersSurviveLaterAdds) {
  R router;
  ASSERT_TRUE(router.Add("GET", "/first", "first").has_value());
  R::Match m = router.Lookup("GET", "/first", "");
  ASSERT_EQ(m.kind, R::Match::kFound);
  const std::string* first = m.handler;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(router.Add("GET", "/r" + std::to_string(i), "r").has_value());
  }
  EXPECT_EQ(router.Lookup("GET", "/first", "").handler, first);
  EXPECT_EQ(*first, "first");
}

}  // namespace
}  // namespace qm::router
