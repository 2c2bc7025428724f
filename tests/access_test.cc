// Access to the administrator's pages through the real binary: the first run's setup code,
// the sign-in page and its session, sign-out, password change and -reset-password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/running_server.h"
#include "support/sqlite_peek.h"

namespace qm::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// "session=<token>" from an answer's Set-Cookie, "" without one.
std::string SessionCookie(const HttpResponse& r) {
  for (const auto& c : r.Headers("set-cookie")) {
    if (c.starts_with("session=") && !c.starts_with("session=;")) return c.substr(0, c.find(';'));
  }
  return "";
}

HttpResponse Form(const std::string& url, const std::string& body,
                  std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  headers.push_back("Content-Type: application/x-www-form-urlencoded");
  r.headers = std::move(headers);
  return Send(r);
}

HttpResponse GetWith(const std::string& url, std::vector<std::string> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return Send(r);
}

std::string FailedAuthMessages(const RunningServer& s) {
  return PeekText(s.DbPath(), "SELECT count(*) FROM logs WHERE source = 'internal' AND "
                              "msg LIKE 'Failed auth%'");
}

TEST(SetupCode, OnlyWhoSawTheCodeSetsUpTheServer) {
  RunningServer::Options o;
  o.complete_setup = false;
  auto s = RunningServer::Start(o);
  const std::string code = s->SetupCode();
  ASSERT_EQ(code.size(), 14u) << s->process().Stdout();
  // Printed with the address to open, on standard output and in the log.
  EXPECT_THAT(s->process().Stdout(),
              HasSubstr("Open http://localhost:" + std::to_string(s->port()) + "/setup"));
  EXPECT_THAT(s->process().Stderr(), HasSubstr("Setup code: " + code));
  EXPECT_THAT(Get(s->Url("/setup")).body, HasSubstr("name=\"setup_code\""));

  const std::string fields = "&host=logs.example.com&email=admin%40example.com";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long status;
  } refused[] = {
      {"no code", fields, {}, 403},
      {"wrong code", "setup_code=AAAA-BBBB-CCCC" + fields, {}, 403},
      {"the code from another site's form", "setup_code=" + code + fields,
       {"Origin: https://evil.example"}, 403},
      {"the code, cross-site by Sec-Fetch-Site", "setup_code=" + code + fields,
       {"Sec-Fetch-Site: cross-site"}, 403},
  };
  for (const auto& c : refused) {
    auto r = Form(s->Url("/setup"), c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_THAT(Form(s->Url("/setup"), "setup_code=x" + fields).body, HasSubstr("wrong setup code"));
  // Still in setup: nothing was saved.
  EXPECT_EQ(Get(s->Url("/")).Header("location"), "/setup");
  // Wrong codes count as failed logins (one internal message per address and minute).
  EXPECT_EQ(FailedAuthMessages(*s), "1");

  // Lower case and without dashes is the same code.
  std::string typed;
  for (char c : code)
    if (c != '-') typed += static_cast<char>(std::tolower(c));
  auto saved = Form(s->Url("/setup"), "setup_code=" + typed + fields);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The finished page links to where this client reached the server (PORT: plain HTTP).
  EXPECT_THAT(saved.body, HasSubstr("href=\"" + s->Url("/password_reset") + "\""));
  EXPECT_THAT(saved.body, Not(HasSubstr("https://")));

  // The first-password page wants the code as well (this client keeps no cookie) ...
  const std::string pw = "&password=pw1&password_confirm=pw1";
  EXPECT_EQ(Form(s->Url("/password_reset"), "setup_code=nope" + pw).status, 403);
  EXPECT_EQ(Form(s->Url("/password_reset"), "setup_code=" + code + pw, {"Origin: https://evil.example"})
                .status,
            403);
  EXPECT_EQ(PeekText(s->DbPath(), "SELECT count(*) FROM users"), "0");
  // ... or the session of the browser that gave it on /setup.
  auto again = Form(s->Url("/password_reset"), "setup_code=" + code + pw);
  ASSERT_EQ(again.status, 302) << again.body;
  EXPECT_FALSE(SessionCookie(again).empty()) << "the browser that set the password is signed in";
  EXPECT_EQ(Get(s->Url("/settings"), "admin@example.com", "pw1").status, 200);
  // The code has ended with the password.
  EXPECT_EQ(Form(s->Url("/password_reset"), "setup_code=" + code + pw).status, 404);
  s->Stop();
  s->Restart();
  EXPECT_THAT(s->process().Stdout(), Not(HasSubstr("Setup code")));
  s->Stop();
}

TEST(SetupCode, TheBrowserThatGaveTheCodeIsNotAskedAgain) {
  RunningServer::Options o;
  o.complete_setup = false;
  auto s = RunningServer::Start(o);
  auto saved = Form(s->Url("/setup"),
                    "setup_code=" + s->SetupCode() + "&host=logs.example.com&email=a%40b.c");
  ASSERT_EQ(saved.status, 200);
  const std::string cookie = SessionCookie(saved);
  ASSERT_FALSE(cookie.empty());
  auto page = GetWith(s->Url("/password_reset"), {"Cookie: " + cookie});
  EXPECT_THAT(page.body, Not(HasSubstr("name=\"setup_code\"")));
  auto set = Form(s->Url("/password_reset"), "password=pw&password_confirm=pw",
                  {"Cookie: " + cookie});
  EXPECT_EQ(set.status, 302) << set.body;
  s->Stop();
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { s_ = RunningServer::Start(); }
  void TearDown() override { s_->Stop(); }

  // Signs in on the form; the session cookie, or "" when refused.
  std::string SignInAs(const std::string& email, const std::string& password,
                       std::vector<std::string> headers = {}) {
    auto r = Form(s_->Url("/signin"), "email=" + email + "&password=" + password, headers);
    last_ = r;
    return r.status == 303 ? SessionCookie(r) : "";
  }
  long GetStatus(const std::string& path, const std::string& cookie) {
    return GetWith(s_->Url(path), {"Cookie: " + cookie}).status;
  }

  std::unique_ptr<RunningServer> s_;
  HttpResponse last_;
};

TEST_F(SignIn, BrowsersAreSentToTheSignInPageAndScriptsKeepBasic) {
  // A page request without credentials: to the sign-in page, no Basic challenge.
  auto page = GetWith(s_->Url("/search?q=x"), {"Accept: text/html,application/xhtml+xml"});
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.Header("location"), "/signin?next=/search%3Fq%3Dx");
  EXPECT_EQ(page.Header("www-authenticate"), "");
  // htmx asks for a full-page move instead of swapping the sign-in page into a fragment.
  auto partial = GetWith(s_->Url("/_saved_queries"), {"Accept: text/html", "HX-Request: true"});
  EXPECT_EQ(partial.status, 401);
  EXPECT_THAT(partial.Header("hx-redirect"), HasSubstr("/signin"));
  EXPECT_EQ(partial.Header("www-authenticate"), "");
  // Scripts and curl -u: Basic, as before.
  auto script = Get(s_->Url("/settings"));
  EXPECT_EQ(script.status, 401);
  EXPECT_THAT(script.Header("www-authenticate"), HasSubstr("Basic realm="));
  EXPECT_EQ(s_->AdminGet("/settings").status, 200);

  auto form = Get(s_->Url("/signin?next=/crons"));
  EXPECT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("name=\"next\" value=\"/crons\""));
  // Only local paths are kept as the place to go after signing in.
  for (const char* next : {"//evil.example/x", "https://evil.example", "/%5Cevil", "x"}) {
    auto r = Form(s_->Url("/signin"), std::string("email=admin%40example.com&password=correct+"
                                                   "horse+battery&next=") + next);
    EXPECT_EQ(r.status, 303) << next;
    EXPECT_EQ(r.Header("location"), "/") << next;
  }
}

TEST_F(SignIn, TheSessionCookieOpensThePagesUntilSignOut) {
  const std::string before = FailedAuthMessages(*s_);
  EXPECT_EQ(SignInAs("admin%40example.com", "wrong"), "");
  EXPECT_EQ(last_.status, 401);
  EXPECT_THAT(last_.body, HasSubstr("Wrong email or password."));
  EXPECT_THAT(last_.body, HasSubstr("value=\"admin@example.com\""));
  EXPECT_EQ(SignInAs("nobody%40example.com", "correct+horse+battery"), "");
  EXPECT_NE(FailedAuthMessages(*s_), before) << "a failed sign-in is a failed login";

  // Another site cannot sign this browser in (or out).
  EXPECT_EQ(SignInAs("admin%40example.com", "correct+horse+battery",
                     {"Sec-Fetch-Site: cross-site"}),
            "");
  EXPECT_EQ(last_.status, 403);

  const std::string cookie = SignInAs("admin%40example.com", "correct+horse+battery");
  ASSERT_FALSE(cookie.empty()) << last_.status << last_.body;
  const std::string set = last_.Header("set-cookie");
  EXPECT_THAT(set, HasSubstr("HttpOnly"));
  EXPECT_THAT(set, HasSubstr("SameSite=Lax"));
  EXPECT_THAT(set, Not(HasSubstr("Secure"))) << "plain HTTP: a Secure cookie would be dropped";
  EXPECT_EQ(GetStatus("/settings", cookie), 200);
  EXPECT_THAT(GetWith(s_->Url("/settings"), {"Cookie: " + cookie}).body, HasSubstr("Sign out"));
  // The signed-in session still refuses state changes sent for another site.
  auto cross = Form(s_->Url("/api_keys/create"), "", {"Cookie: " + cookie, "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);

  auto out = Form(s_->Url("/signout"), "", {"Cookie: " + cookie});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("location"), "/signin");
  EXPECT_EQ(GetStatus("/settings", cookie), 401) << "the token is worth nothing after sign-out";
}

TEST_F(SignIn, PasswordChangeEndsOtherSessionsAndReplacesBasicCredentials) {
  const std::string mine = SignInAs("admin%40example.com", "correct+horse+battery");
  const std::string other = SignInAs("admin%40example.com", "correct+horse+battery");
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_NE(mine, other);

  auto change = [&](const std::string& body) {
    auto r = Form(s_->Url("/settings/password"), body, {"Cookie: " + mine});
    // The answer may carry this session under a new token.
    return r;
  };
  // Wrong current password, blank or differing new ones: nothing changes.
  for (const char* body : {"current_password=wrong&new_password=n1&new_password_confirm=n1",
                           "current_password=correct+horse+battery&new_password=&new_password_confirm=",
                           "current_password=correct+horse+battery&new_password=n1&new_password_confirm=n2"}) {
    auto r = change(body);
    EXPECT_EQ(r.status, 303) << body;
    EXPECT_EQ(s_->AdminGet("/settings").status, 200) << body;
    EXPECT_EQ(GetStatus("/settings", other), 200) << body;
  }
  auto r = change("current_password=correct+horse+battery&new_password=n1&new_password_confirm=n1");
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("location"), "/settings");
  std::string renewed = SessionCookie(r);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(GetStatus("/settings", renewed), 200) << "this session goes on";
  EXPECT_EQ(GetStatus("/settings", other), 401) << "other sessions end";
  EXPECT_EQ(s_->AdminGet("/settings").status, 401);
  EXPECT_EQ(Get(s_->Url("/settings"), RunningServer::kAdminEmail, "n1").status, 200);
}

TEST(ResetPassword, SetsTheHashFromStandardInputAndEndsEverySession) {
  auto s = RunningServer::Start();
  auto signin = Form(s->Url("/signin"), "email=admin%40example.com&password=correct+horse+battery");
  const std::string cookie = SessionCookie(signin);
  ASSERT_FALSE(cookie.empty());
  const std::string hash_before = PeekText(s->DbPath(), "SELECT password_hash FROM users");

  // While the server runs (its session store is locked): the change itself ends the sessions.
  std::ofstream(s->dir().Join("pw.txt")) << "brand new secret\n";
  const std::string cmd = "cd '" + s->dir().path() + "' && '" + BinaryPath() +
                          "' -reset-password < pw.txt > out.txt 2> err.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string out, line;
  for (std::ifstream f(s->dir().Join("out.txt")); std::getline(f, line);) out += line + "\n";
  EXPECT_THAT(out, HasSubstr("Password changed for admin@example.com"));
  EXPECT_THAT(out, Not(HasSubstr("brand new secret")));
  EXPECT_NE(PeekText(s->DbPath(), "SELECT password_hash FROM users"), hash_before);
  EXPECT_EQ(PeekText(s->DbPath(), "SELECT count(*) FROM users"), "1");

  // The server reads the record again within seconds.
  long with_new = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       std::chrono::steady_clock::now() < end;) {
    with_new = Get(s->Url("/settings"), RunningServer::kAdminEmail, "brand new secret").status;
    if (with_new == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(with_new, 200);
  EXPECT_EQ(s->AdminGet("/settings").status, 401);
  EXPECT_EQ(GetWith(s->Url("/settings"), {"Cookie: " + cookie}).status, 401);

  // Nothing on standard input: refused, nothing changed.
  const std::string hash_now = PeekText(s->DbPath(), "SELECT password_hash FROM users");
  const std::string empty = "cd '" + s->dir().path() + "' && '" + BinaryPath() +
                            "' -reset-password < /dev/null > /dev/null 2>&1";
  EXPECT_NE(std::system(empty.c_str()), 0);
  EXPECT_EQ(PeekText(s->DbPath(), "SELECT password_hash FROM users"), hash_now);
  s->Stop();
}

}  // namespace
}  // namespace qm::testing
