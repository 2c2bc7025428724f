#include "router/clean_path.h"

#include <gtest/gtest.h>

namespace qm::router {
namespace {

TEST(CleanPathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Already clean.
      {"/", "/"},
      {"/abc", "/abc"},
      {"/a/b/c/", "/a/b/c/"},
      // Missing root, empty input.
      {"", "/"},
      {"abc", "/abc"},
      {"abc/def/", "/abc/def/"},
      // Repeated slashes, trailing slash kept.
      {"//", "/"},
      {"//settings", "/settings"},
      {"/abc//def//", "/abc/def/"},
      // "." elements; a final "." keeps a directory slash.
      {".", "/"},
      {"./", "/"},
      {"/abc/./def", "/abc/def"},
      {"/./abc/def", "/abc/def"},
      {"/abc/.", "/abc/"},
      // ".." elements, never above the root; a final ".." leaves no slash.
      {"..", "/"},
      {"../../", "/"},
      {"../../abc", "/abc"},
      {"/a/../settings", "/settings"},
      {"/abc/def/ghi/../jkl", "/abc/def/jkl"},
      {"/abc/def/../ghi/../jkl", "/abc/jkl"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../../..", "/"},
      {"/abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"abc//./../def", "/def"},
      // Names that only look like dots, and encoded dots, are plain elements.
      {"/.../a", "/.../a"},
      {"/.a/b.", "/.a/b."},
      {"/x/%2e%2e/y", "/x/%2e%2e/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "input \"" << c.in << "\"";
  }
}

TEST(CleanPathTest, IsIdempotent) {
  for (const char* in : {"a/b/../c/./d//", "/../x/.", "//a//b//..//", "/abc/def/.."}) {
    std::string once = CleanPath(in);
    EXPECT_EQ(CleanPath(once), once) << "input \"" << in << "\"";
  }
}

}  // namespace
}  // namespace qm::router
