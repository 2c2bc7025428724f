#include "jsonutil/nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::jsonutil {
namespace {

std::string Nested(int levels, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(levels), open) + std::string(static_cast<size_t>(levels), close);
}

TEST(JsonNestingTest, CountsArraysAndObjectsButNotBracketsInStrings) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  } cases[] = {
      {"", 1, true},
      {"42", 0, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":{"b":[1]}})", 3, true},
      {R"({"a":{"b":[1]}})", 2, false},
      {R"(["[[[[[[[[", "{{{{{{"])", 1, true},    // brackets inside strings
      {R"(["a\"[[[[", "\\"])", 1, true},        // an escaped quote does not end the string
      {R"(["\\", [[[]]]])", 3, false},            // an escaped backslash does end it
      {"]]]]]][[[", 3, true},                   // stray closers buy no extra depth
      {"]]]]]][[[[", 3, false},
      {Nested(256), kMaxJsonNesting, true},
      {Nested(257), kMaxJsonNesting, false},
      {Nested(53000).substr(0, 53000), kMaxJsonNesting, false},  // unclosed, as an attacker sends it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNestingWithin(c.text, c.limit), c.within) << c.text.substr(0, 40) << " limit " << c.limit;
  }
}

}  // namespace
}  // namespace qm::jsonutil
