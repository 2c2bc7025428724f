/*
 * Runs SessionManager against a real store in a temporary directory. A session passes from one
 * request to the next as it would in a browser: the token is cut out of Set-Cookie and put into a
 * new Cookie header. The fixture opens an empty store for each test.
 */
#include "web/session.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace qm::web {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-session-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    store_ = std::move(sessions::SessionStore::Open(dir_.string()).value());
  }
  void TearDown() override {
    // The store is destroyed before the directory under it is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  static http::Request WithCookie(const std::string& cookie) {
    http::Request r;
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    return r;
  }
  static std::string TokenFrom(const http::Response& res) {
    std::string c = res.Header("Set-Cookie");
    auto eq = c.find('=');
    // For "session=abc; Path=/" the "=" is at 7 and the ";" at 11, so 11 - 7 - 1 = 3 characters
    // are taken.
    return c.substr(eq + 1, c.find(';') - eq - 1);
  }
  std::filesystem::path dir_;
  std::unique_ptr<sessions::SessionStore> store_;
};

TEST_F(SessionTest, UntouchedSessionSetsNoCookie) {
  SessionManager m(*store_);
  auto s = m.Load(WithCookie("")).value();
  http::Response res;
  ASSERT_TRUE(m.Save(s, res).has_value());
  EXPECT_EQ(res.Header("Set-Cookie"), "");
}

TEST_F(SessionTest, FlashIsStoredOnceAndPoppedOnce) {
  SessionManager m(*store_);
  auto s = m.Load(WithCookie("")).value();
  s.PutFlash({"success", "Successfully created source."});
  http::Response res;
  ASSERT_TRUE(m.Save(s, res).has_value());
  std::string cookie = res.Header("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // 30 days of 86400 seconds.
  EXPECT_NE(cookie.find("Max-Age=2592000"), std::string::npos) << cookie;
  std::string token = TokenFrom(res);

  // The other cookie comes first, so the lookup has to walk past it and the space after the
  // semicolon.
  auto again = m.Load(WithCookie("other=1; session=" + token)).value();
  auto flash = again.PopFlash();
  ASSERT_TRUE(flash.has_value());
  EXPECT_EQ(flash->Message, "Successfully created source.");
  http::Response res2;
  ASSERT_TRUE(m.Save(again, res2).has_value());
  EXPECT_EQ(TokenFrom(res2), token) << "popping changes the session, so the cookie is set again";

  // This passes because the second Save wrote the session back without the flash; popping alone
  // changes just the copy in memory.
  auto third = m.Load(WithCookie("session=" + token)).value();
  EXPECT_FALSE(third.PopFlash().has_value()) << "a flash is shown once";
}

TEST_F(SessionTest, CookieIsSecureOnlyWhenServedOverTLS) {
  SessionManager m(*store_);
  for (bool tls : {false, true}) {
    auto s = m.Load(WithCookie("")).value();
    s.PutFlash({"success", "x"});
    http::Response res;
    ASSERT_TRUE(m.Save(s, res, tls).has_value());
    // Save puts the attribute last, so checking the end of the header is enough.
    EXPECT_EQ(res.Header("Set-Cookie").ends_with("; Secure"), tls) << res.Header("Set-Cookie");
  }
}

TEST_F(SessionTest, UnknownOrExpiredTokensGiveANewSession) {
  SessionManager m(*store_);
  auto s = m.Load(WithCookie("session=madeup")).value();
  EXPECT_FALSE(s.Get("flash").has_value());
  // Committed straight to the store with an expiry one second ago. It holds a "flash" value, so
  // the check below would notice if Load returned the record.
  ASSERT_TRUE(store_->Commit("old", R"({"deadline":1,"values":{"flash":{}}})",
                             std::chrono::system_clock::now() - std::chrono::seconds(1))
                  .has_value());
  EXPECT_FALSE(m.Load(WithCookie("session=old")).value().Get("flash").has_value());
  // The expired record is the one row to delete; the made-up token must not have created another.
  EXPECT_EQ(store_->DeleteExpired(std::chrono::system_clock::now()).value(), 1u);
}

}  // namespace
}  // namespace qm::web
