// The request pipeline as a client sees it: setup redirect, router answers, credentials.
#include <gtest/gtest.h>

#include "support/running_server.h"
#include "support/sqlite_peek.h"

namespace qm::testing {
namespace {

// All tests of this suite share one server that has not been through setup. None of them may
// complete it: once a host is stored, /setup answers 404 and the redirects checked here are gone.
// That is why the form posts below each carry at least one invalid or blank field, and why tests
// that need a half-finished setup start a server of their own.
class FreshServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunningServer::Options o;
    o.complete_setup = false;
    // The suite owns the server through a raw static pointer, since gtest builds a new fixture
    // object for each test. TearDownTestSuite has to delete it.
    server_ = RunningServer::Start(o).release();
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static RunningServer* server_;
};
RunningServer* FreshServer::server_ = nullptr;

TEST_F(FreshServer, EverythingButSetupAndStaticIsSentToSetup) {
  struct Case {
    const char* method;
    const char* path;
    long status;
  };
  // The setup exemption matches the whole request target: /setup is served, while /setup?x=1 is
  // redirected like any other path. The missing stylesheet gets 404 rather than 302, so everything
  // under /static/ is answered by the static handler even when there is no such file.
  for (const Case& c : {Case{"GET", "/", 302}, Case{"GET", "/health", 302},
                        Case{"POST", "/api/v1/ingest_logs", 302}, Case{"GET", "/setup?x=1", 302},
                        Case{"GET", "/nowhere", 302}, Case{"GET", "/setup", 200},
                        Case{"GET", "/static/style.css", 200}, Case{"GET", "/static/nope.css", 404}}) {
    HttpRequest r;
    r.method = c.method;
    r.url = server_->Url(c.path);
    // Send has to hand back the redirect itself; if it followed it, the status seen here would be
    // that of /setup, 200.
    auto res = Send(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.status == 302) {
      EXPECT_EQ(res.Header("location"), "/setup") << c.path;
    }
  }
}

TEST_F(FreshServer, StaticFilesCarryTheirContentTypeAndTheLibrariesAreLocal) {
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/static/style.css", "text/css; charset=utf-8"},
           {"/static/tailwind.css", "text/css; charset=utf-8"},
           {"/static/vendor/htmx.min.js", "text/javascript; charset=utf-8"},
           {"/static/vendor/alpine.min.js", "text/javascript; charset=utf-8"},
           {"/static/vendor/codemirror/codemirror.js", "text/javascript; charset=utf-8"},
           {"/static/vendor/highlight.min.js", "text/javascript; charset=utf-8"},
           {"/static/vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
           {"/static/favicon.svg", "image/svg+xml"},
           {"/static/robots.txt", "text/plain; charset=utf-8"}}) {
    auto res = Get(server_->Url(path));
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.Header("content-type"), type) << path;
    EXPECT_FALSE(res.body.empty()) << path;
  }
  // A directory path ending in a slash answers with a listing of its files, which is checked by
  // looking for one known name.
  auto listing = Get(server_->Url("/static/vendor/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("htmx.min.js"), std::string::npos);
  // An escaped ".." cannot climb out of the static directory.
  EXPECT_EQ(Get(server_->Url("/static/%2E%2E/migrations/0_init.up.sql")).status, 404);
}

TEST_F(FreshServer, SetupFormValidation) {
  // The code is printed by the running server and goes first in each form; the trailing "&" lets
  // further fields be appended directly.
  const std::string code = "setup_code=" + server_->SetupCode() + "&";
  auto empty = PostForm(server_->Url("/setup"), code);
  // A rejected form is a normal page with status 200, so the messages in the body are what show
  // the rejection. Both blank fields are reported at once, with the apostrophe escaped as &#39;.
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("host can&#39;t be blank"), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("email can&#39;t be blank"), std::string::npos);
  EXPECT_NE(empty.body.find("There was a problem saving the settings."), std::string::npos);
  // %2F decodes to a slash, giving "logs.example.com/" and "example.com/logs": a trailing slash
  // and a real path. The e-mail address is valid, so the host is the only field at fault.
  for (const char* host : {"logs.example.com%2F", "example.com%2Flogs"}) {
    auto r = PostForm(server_->Url("/setup"), code + "host=" + host + "&email=a%40b.c");
    EXPECT_NE(r.body.find("host shouldn&#39;t include path or end in /"), std::string::npos)
        << host;
  }
  // Values come back escaped into the form.
  auto hostile =
      PostForm(server_->Url("/setup"), code + "host=%22%3E%3Cscript%3Ex%3C%2Fscript%3E&email=");
  // The posted host decodes to "><script>x</script>. Unescaped, its quote would end the value
  // attribute and the tag would become part of the page. The blank email keeps the form from being
  // accepted, so it is shown again with the host filled in.
  EXPECT_EQ(hostile.body.find("<script>x"), std::string::npos);
  EXPECT_NE(hostile.body.find("&quot;&gt;&lt;script&gt;"), std::string::npos) << hostile.body;
}

// These tests share one server with setup completed, and so its database, log and settings. A test
// that changes a setting has to put it back, because later ones log in with the original
// administrator address and expect the original host.
class SetUpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = RunningServer::Start().release(); }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
  }
  static RunningServer* server_;
};
RunningServer* SetUpServer::server_ = nullptr;

TEST_F(SetUpServer, RouterAnswersRedirectsAndMethodErrors) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* header;
    const char* value;
  };
  // A GET with a trailing slash is redirected with 301, but a POST gets 307, which obliges the
  // client to repeat the same method and body; after a 301 many clients would switch to GET.
  // Upper-case paths are redirected to the lower-case route. A known path with an unsupported
  // method gives 405 and lists the methods in Allow, an unknown path gives 404.
  for (const Case& c : {
           Case{"GET", "/settings/", 301, "location", "/settings"},
           Case{"POST", "/settings/", 307, "location", "/settings"},
           Case{"GET", "/SETTINGS", 301, "location", "/settings"},
           Case{"PUT", "/settings", 405, "allow", "GET, OPTIONS, POST"},
           Case{"OPTIONS", "/settings", 200, "allow", "GET, OPTIONS, POST"},
           Case{"GET", "/no/such/page", 404, "content-type", "text/plain; charset=utf-8"},
       }) {
    HttpRequest r;
    r.method = c.method;
    r.url = server_->Url(c.path);
    auto res = Send(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.Header(c.header), c.value) << c.method << " " << c.path;
  }
  auto nf = Get(server_->Url("/no/such/page"));
  EXPECT_EQ(nf.body, "404 page not found\n");
  HttpRequest put;
  put.method = "PUT";
  put.url = server_->Url("/settings");
  EXPECT_EQ(Send(put).body, "Method Not Allowed\n");
}

TEST_F(SetUpServer, AdministratorRoutesNeedTheAdministratorsCredentials) {
  struct Case {
    std::string user, password;
    long status;
  };
  // The order matters: the case without credentials comes first because the log check below
  // expects the first refusal to be the one recorded. Four of the five cases are refused, yet only
  // one row may appear.
  for (const Case& c : {Case{"", "", 401}, Case{RunningServer::kAdminEmail, "wrong", 401},
                        Case{"someone@example.com", RunningServer::kAdminPassword, 401},
                        Case{RunningServer::kAdminEmail, "", 401},
                        Case{RunningServer::kAdminEmail, RunningServer::kAdminPassword, 200}}) {
    auto res = Get(server_->Url("/settings"), c.user, c.password);
    EXPECT_EQ(res.status, c.status) << c.user << ":" << c.password;
    if (c.status == 401) {
      EXPECT_EQ(res.Header("www-authenticate"), "Basic realm=\"restricted\", charset=\"UTF-8\"");
      EXPECT_EQ(res.body, "Unauthorized\n");
    }
  }
  // A refusal is an internal message, one per client address and minute (the first here is
  // the one without credentials, which names an empty user); the others are counted.
  auto rows = Peek(server_->DbPath(),
                   "SELECT msg FROM logs WHERE source = 'internal' AND msg LIKE 'Failed auth%' "
                   "ORDER BY id");
  // Fatal on a mismatch, since rows[0] must not be read from an empty result. The count also
  // relies on no earlier test having been refused on this shared server; the test that logs in
  // with an outdated address comes later in the file.
  ASSERT_EQ(rows.size(), 1u);
  std::string first = rows[0].Text("msg");
  // The address is followed by a colon and the client's port, which differs from run to run, so
  // only the two ends of the message are compared.
  EXPECT_TRUE(first.starts_with("Failed auth from 127.0.0.1:")) << first;
  EXPECT_TRUE(first.ends_with(" for user \"\" to /settings ")) << first;
}

TEST_F(SetUpServer, SetupAndPasswordPagesCloseOnceDone) {
  EXPECT_EQ(Get(server_->Url("/setup")).status, 404);
  EXPECT_EQ(Get(server_->Url("/setup")).body, "not found\n");
  // No setup code is sent, and the answer is still 404, not the 403 that a wrong code gets on an
  // open password page: once setup is done the page is gone for posts too.
  EXPECT_EQ(PostForm(server_->Url("/setup"), "host=x.com&email=a%40b.c").status, 404);
  EXPECT_EQ(Get(server_->Url("/password_reset")).status, 404);
  auto settings = server_->AdminGet("/settings");
  // These are the values stored during the shared server's setup, shown in the settings form.
  EXPECT_NE(settings.body.find("value=\"logs.example.com\""), std::string::npos);
  EXPECT_NE(settings.body.find("value=\"admin@example.com\""), std::string::npos);
}

TEST_F(SetUpServer, HealthIsIndentedJsonInKeyOrder) {
  auto res = Get(server_->Url("/health"));
  EXPECT_EQ(res.status, 200);
  // Comparing the raw start of the body pins the two-space indentation as well as the key order,
  // which a parsed comparison would miss. The request carries no credentials.
  EXPECT_TRUE(res.body.starts_with("{\n  \"app\": \"\",\n  \"client_ip\": \"\",\n  \"metrics\": {"))
      << res.body;
  EXPECT_NE(res.body.find("\"most_recent_log_time\": \"1970-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(res.body.find("\"region\": \"\""), std::string::npos);
}

TEST_F(SetUpServer, SettingsSaveValidatesEachFieldOnItsOwn) {
  // One form mixes a host with a scheme, a valid new address and an unknown field name. The
  // address must be saved although the host is refused.
  auto bad = server_->AdminPostForm(
      "/settings", "global.host=https%3A%2F%2Fexample.com&global.admin_email=new%40example.com&"
                   "bogus.name=1");
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("There is a problem saving the settings."), std::string::npos);
  EXPECT_NE(bad.body.find("just the domain, no HTTP"), std::string::npos);
  // The form shows the refused host as it was typed, while the database, checked below, still
  // holds the old one.
  EXPECT_NE(bad.body.find("value=\"https://example.com\""), std::string::npos);
  EXPECT_EQ(PeekText(server_->DbPath(),
                     "SELECT setting_value FROM settings WHERE setting_name = 'admin_email'"),
            "new@example.com");
  EXPECT_EQ(PeekText(server_->DbPath(),
                     "SELECT setting_value FROM settings WHERE setting_name = 'host'"),
            "logs.example.com");
  // The e-mail address is the login name: the old one no longer signs in, the new one does.
  EXPECT_EQ(server_->AdminGet("/settings").status, 401);
  // The new address has to be passed explicitly, because AdminPostForm still logs in with the
  // original one. The mixed-case host is accepted and shown unchanged.
  auto good = PostForm(server_->Url("/settings"), "global.host=Logs.Example.COM", "new@example.com",
                       RunningServer::kAdminPassword);
  EXPECT_EQ(good.body.find("There is a problem"), std::string::npos);
  EXPECT_NE(good.body.find("value=\"Logs.Example.COM\""), std::string::npos);
  // Restores both settings for the tests that follow. The request itself must still log in with
  // the new address, as the old one becomes valid again only when this save has taken effect.
  auto back = PostForm(server_->Url("/settings"),
                       "global.host=logs.example.com&global.admin_email=admin%40example.com",
                       "new@example.com", RunningServer::kAdminPassword);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(server_->AdminGet("/settings").status, 200);
}

TEST_F(SetUpServer, HomePageShowsIngestCommandsForTheAddressTheBrowserUsed) {
  auto res = server_->AdminGet("/");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Home | Quillmere</title>"), std::string::npos);
  // Served over plain HTTP: the examples say so, with the host and port the client used.
  const std::string base = server_->Url("");
  EXPECT_NE(res.body.find(base + "/api/v1/log/{log-source-token}"), std::string::npos) << base;
  EXPECT_NE(res.body.find(base + "/api/v1/ingest_logs/{log-source-token}"), std::string::npos);
  // Holds only while no public address is set, so it has to be checked before the next post.
  EXPECT_EQ(res.body.find("https://"), std::string::npos);
  // The public address setting overrides it.
  server_->AdminPostForm("/settings", "global.public_url=https%3A%2F%2Flogs.example.org");
  auto with = server_->AdminGet("/");
  EXPECT_NE(with.body.find("https://logs.example.org/api/v1/log/{log-source-token}"),
            std::string::npos);
  auto bad = server_->AdminPostForm("/settings", "global.public_url=ftp%3A%2F%2Fx");
  EXPECT_NE(bad.body.find("must begin with https:// or http://"), std::string::npos);
  // An empty value clears the setting, so that the shared server goes back to building addresses
  // from the request.
  server_->AdminPostForm("/settings", "global.public_url=");
}

TEST_F(SetUpServer, ApiKeyCreationAddsAKeyAndRedirects) {
  // Counted first and compared as a difference, so the test does not depend on how many keys the
  // shared database already holds.
  auto before = PeekText(server_->DbPath(), "SELECT count(*) FROM api_keys");
  auto res = server_->AdminPostForm("/api_keys/create", "");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.Header("location"), "/crons");
  EXPECT_EQ(std::stoi(PeekText(server_->DbPath(), "SELECT count(*) FROM api_keys")),
            std::stoi(before) + 1);
  auto key = PeekText(server_->DbPath(), "SELECT key FROM api_keys ORDER BY id DESC LIMIT 1");
  // The key has the text form of a version 4 UUID: 36 characters with hyphens. The version digit
  // follows two groups and their hyphens, 8 + 1 + 4 + 1 = 14, hence index 14.
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(key[14], '4');
}

// Uses its own server, because storing the host would close /setup for the FreshServer suite.
TEST(FirstPassword, MismatchStoresNothing) {
  RunningServer::Options o;
  o.complete_setup = false;
  auto s = RunningServer::Start(o);
  const std::string code = "setup_code=" + s->SetupCode() + "&";
  // Completes the first step only: host and address are stored, and the password is still to be
  // chosen.
  PostForm(s->Url("/setup"), code + "host=logs.example.com&email=admin%40example.com");
  auto r = PostForm(s->Url("/password_reset"), code + "password=a&password_confirm=b");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("password must match password confirm"), std::string::npos);
  // Two blank fields match each other, so this passes the comparison and reaches the separate
  // check for a blank password.
  auto blank = PostForm(s->Url("/password_reset"), code + "password=&password_confirm=");
  EXPECT_NE(blank.body.find("password can&#39;t be blank"), std::string::npos);
  EXPECT_EQ(PeekText(s->DbPath(), "SELECT count(*) FROM users"), "0");
  // Before the password is set, no login works.
  EXPECT_EQ(Get(s->Url("/"), "admin@example.com", "anything").status, 401);
  s->Stop();
}

TEST(DevMode, TitlesNameTheDevelopmentBuild) {
  RunningServer::Options o;
  // Set in the environment the server starts with, which adds "(dev)" to the page titles.
  o.env["DEV"] = "1";
  auto s = RunningServer::Start(o);
  auto res = s->AdminGet("/settings");
  EXPECT_NE(res.body.find("<title>Settings | Quillmere (dev)</title>"), std::string::npos);
  s->Stop();
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

// Stop must report exit status 0 before the same server is started again. That /setup is closed,
// /health is not redirected and the administrator can log in then shows that the state was read
// back from storage.
TEST(Restart, ASetUpServerStaysSetUpAndKeepsItsAdministrator) {
  auto s = RunningServer::Start();
  ASSERT_EQ(s->Stop(), 0);
  s->Restart();
  EXPECT_EQ(Get(s->Url("/setup")).status, 404);
  EXPECT_EQ(Get(s->Url("/health")).status, 200);
  EXPECT_EQ(s->AdminGet("/settings").status, 200);
  s->Stop();
}

TEST(Restart, HostSetButNoPasswordKeepsLoginsRefused) {
  RunningServer::Options o;
  o.complete_setup = false;
  auto s = RunningServer::Start(o);
  // Copied before the restart, since SetupCode later returns the code of the new run.
  const std::string first_code = s->SetupCode();
  EXPECT_EQ(PostForm(s->Url("/setup"), "setup_code=" + first_code +
                                           "&host=logs.example.com&email=admin%40example.com")
                .status,
            200);
  ASSERT_EQ(s->Stop(), 0);
  s->Restart();
  // The two steps close separately: the stored host closes /setup, while the password page stays
  // open until there is a password.
  EXPECT_EQ(Get(s->Url("/setup")).status, 404);
  EXPECT_EQ(Get(s->Url("/password_reset")).status, 200);
  // With no password stored, an empty one must not count as a match, neither for the
  // administrator's address nor for an empty user name.
  EXPECT_EQ(Get(s->Url("/"), "admin@example.com", "").status, 401);
  EXPECT_EQ(Get(s->Url("/"), "", "").status, 401);
  // Still no password: the new run has a new code, and asks for it on the password page.
  EXPECT_FALSE(s->SetupCode().empty());
  EXPECT_NE(s->SetupCode(), first_code);
  EXPECT_NE(s->process().Stdout().find("/password_reset and enter it there"), std::string::npos);
  // The two password fields agree and are not blank, so the outdated code is the only reason left
  // for the 403. A code is valid for one run only.
  EXPECT_EQ(PostForm(s->Url("/password_reset"), "setup_code=" + first_code +
                                                    "&password=p&password_confirm=p")
                .status,
            403);
  s->Stop();
}

}  // namespace
}  // namespace qm::testing
