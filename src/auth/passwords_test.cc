/*
 * Checks when Passwords derives and when it answers from its cache, by counting calls to a fake
 * hash function. The fixture also supplies the clock, so cache expiry is tested without waiting.
 * Each test stores a password with Set or builds a record by hand, verifies logins against it and
 * compares the derivation count. The last test uses the real Argon2 default instead.
 */
#include "auth/passwords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace qm::auth {
namespace {

using std::chrono::minutes;

// Passwords over a cheap stand-in for Argon2 that counts derivations and checks that each
// one runs holding a derivation permit.
class PasswordsTest : public testing::Test {
 protected:
  PasswordsOptions Options() {
    PasswordsOptions options;
    // Reads the fixture's clock at each call, so moving now_ in a test takes effect at once.
    options.cache.now = [this] { return now_; };
    options.hash = [this](std::string_view password, std::string_view salt) -> Result<std::string> {
      ++derivations_;
      // These tests call from a single thread, so a derivation that holds its permit sees exactly
      // one active. Violations are counted here and reported in TearDown.
      if (passwords_->limiter().active() != 1) ++unguarded_derivations_;
      // This salt stands for a derivation that fails.
      if (salt == "broken") return Fail("derivation failed");
      // Readable and distinct for these inputs: password "pw" with salt "abc" gives "H(pw|abc)".
      return "H(" + std::string(password) + "|" + std::string(salt) + ")";
    };
    return options;
  }
  void SetUp() override { passwords_ = std::make_unique<Passwords>(Options()); }
  void TearDown() override { EXPECT_EQ(unguarded_derivations_.load(), 0); }

  Credentials Login(std::string_view user, std::string_view password, const StoredPassword& s) {
    return {.user = user, .password = password, .salt = s.salt, .hash = s.hash};
  }

  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
  std::atomic<int> derivations_ = 0, unguarded_derivations_ = 0;
  std::unique_ptr<Passwords> passwords_;
};

TEST_F(PasswordsTest, ASecondRequestWithWorkingCredentialsSkipsTheDerivation) {
  auto stored = passwords_->Set("right");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->salt.size(), kSaltLength);
  EXPECT_EQ(derivations_, 1);

  EXPECT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  // Set does not fill the cache, so the first Verify derives again: one for Set, one here. The
  // five repeats below add none.
  EXPECT_EQ(derivations_, 2);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  }
  EXPECT_EQ(derivations_, 2);

  // Another user name with the same stored fields is a different login and derives again.
  EXPECT_TRUE(passwords_->Verify(Login("other@example.com", "right", *stored)));
  EXPECT_EQ(derivations_, 3);
}

TEST_F(PasswordsTest, AWrongPasswordIsNeverAnsweredFromTheCache) {
  auto stored = passwords_->Set("right");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  const int before = derivations_;
  for (const char* wrong : {"wrong", "wrong", "", "right "}) {
    EXPECT_FALSE(passwords_->Verify(Login("admin@example.com", wrong, *stored))) << wrong;
  }
  // Four attempts, four derivations, even though "wrong" appears twice.
  EXPECT_EQ(derivations_, before + 4);  // failures are not remembered
}

TEST_F(PasswordsTest, ANewPasswordMakesTheOldOneFail) {
  auto old_password = passwords_->Set("old");
  ASSERT_TRUE(old_password);
  ASSERT_TRUE(passwords_->Verify(Login("admin@example.com", "old", *old_password)));

  auto new_password = passwords_->Set("new");
  ASSERT_TRUE(new_password);
  EXPECT_NE(new_password->salt, old_password->salt);
  // The cached success belongs to the old salt and hash, so this lookup misses, and deriving "old"
  // under the new salt gives a different text.
  EXPECT_FALSE(passwords_->Verify(Login("admin@example.com", "old", *new_password)));
  EXPECT_TRUE(passwords_->Verify(Login("admin@example.com", "new", *new_password)));
}

TEST_F(PasswordsTest, RemembersASuccessForTheCacheLifetimeOnly) {
  auto stored = passwords_->Set("right");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  const int before = derivations_;
  // Still within the lifetime, so this is a hit.
  now_ += minutes(4);
  EXPECT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  EXPECT_EQ(derivations_, before);
  // Five minutes after the success was remembered the entry has expired. The hit at four minutes
  // did not extend it, or the count would stay the same.
  now_ += minutes(1);
  EXPECT_TRUE(passwords_->Verify(Login("admin@example.com", "right", *stored)));
  EXPECT_EQ(derivations_, before + 1);
}

TEST_F(PasswordsTest, EmptyHashOrFailedDerivationNeverVerifies) {
  const StoredPassword no_password{.salt = "abcdefghIJKL", .hash = ""};
  for (const char* password : {"", "anything"}) {
    EXPECT_FALSE(passwords_->Verify(Login("admin@example.com", password, no_password)));
  }
  // The empty hash is refused before any derivation.
  EXPECT_EQ(derivations_, 0);

  // A derivation error is a refusal, and is not remembered.
  const StoredPassword broken{.salt = "broken", .hash = "H(pw|broken)"};
  // The stored hash is just what the fake would return for "pw" if it succeeded, so only the error
  // can cause the refusal.
  EXPECT_FALSE(passwords_->Verify(Login("admin@example.com", "pw", broken)));
  EXPECT_FALSE(passwords_->Verify(Login("admin@example.com", "pw", broken)));
  EXPECT_EQ(derivations_, 2);
}

TEST(PasswordsArgon2Test, DefaultsToTheStoredScheme) {
  // With no options given, the hash function falls back to HashPassword, so the known Argon2id
  // record below must verify.
  Passwords passwords;
  EXPECT_TRUE(passwords.Verify({.user = "admin@example.com",
                                .password = "correct horse battery staple",
                                .salt = "abcdefghIJKL",
                                .hash = "hUQqpPM1Vv6J6+ea6bm22YjZy9kzCkfdKQtcfdUwmz0="}));
  // The successful check was remembered as one entry.
  EXPECT_EQ(passwords.cache().size(), 1u);
  EXPECT_EQ(passwords.limiter().max_concurrent(), 2u);
}

}  // namespace
}  // namespace qm::auth
