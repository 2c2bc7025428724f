/*
 * Pins the password scheme against a known value and checks how hashing, setting and verifying fit
 * together. SetPassword's output is fed back into VerifyPassword, with the right password and with
 * wrong ones. Inputs that must fail, such as a short salt or an empty stored hash, are expected to
 * give an error or false.
 */
#include "auth/password.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::auth {
namespace {

bool AllLetters(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Stored hashes depend on the scheme, so pin it: this value was computed with Debian's
// argon2 command (argon2 abcdefghIJKL -id -t 1 -k 65536 -p 4 -l 32), re-padded.
TEST(HashPasswordTest, MatchesTheArgon2idReferenceValue) {
  auto hash = HashPassword("correct horse battery staple", "abcdefghIJKL");
  ASSERT_TRUE(hash) << hash.error().message;
  EXPECT_EQ(*hash, "hUQqpPM1Vv6J6+ea6bm22YjZy9kzCkfdKQtcfdUwmz0=");
}

TEST(HashPasswordTest, RefusesASaltLibargon2CannotTake) {
  // Five bytes, under the 8 that libargon2 requires.
  EXPECT_FALSE(HashPassword("secret", "short"));
  // The stored hash is not empty, so this gets past the early return and is refused because the
  // derivation fails.
  EXPECT_FALSE(VerifyPassword({.salt = "", .hash = "x"}, "secret"));
}

TEST(SetPasswordTest, StoresA44CharacterHashAndA12LetterSaltThatVerify) {
  auto first = SetPassword("s3cret pässword");
  auto second = SetPassword("s3cret pässword");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;

  for (const StoredPassword* stored : {&*first, &*second}) {
    EXPECT_EQ(stored->hash.size(), kEncodedHashLength);
    // 32 key bytes make ten groups of three with two left over: 40 characters, then three more and
    // a single "=", 44 in all.
    EXPECT_TRUE(stored->hash.ends_with("=") && !stored->hash.ends_with("==")) << stored->hash;
    EXPECT_EQ(stored->salt.size(), kSaltLength);
    EXPECT_TRUE(AllLetters(stored->salt)) << stored->salt;
    EXPECT_TRUE(VerifyPassword(*stored, "s3cret pässword"));
  }
  // The same password gets a fresh random salt each time, so the hashes differ too.
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->hash, second->hash);

  EXPECT_FALSE(VerifyPassword(*first, "s3cret passsword"));
  EXPECT_FALSE(VerifyPassword(*first, ""));
}

TEST(VerifyPasswordTest, EmptyStoredHashNeverVerifies) {
  for (const char* password : {"", "secret"}) {
    EXPECT_FALSE(VerifyPassword({.salt = "abcdefghIJKL", .hash = ""}, password)) << password;
  }
}

TEST(ConstantTimeEqualsTest, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc=", "abc="));
  EXPECT_FALSE(ConstantTimeEquals("abc=", "abd="));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abc="));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
  // The explicit length keeps the embedded NUL; a comparison that stopped there would call these
  // equal.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace qm::auth
