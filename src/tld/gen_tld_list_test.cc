// Runs the build-time generator on a small Public Suffix List and checks what it keeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::tld {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory that is created before it and removed after it. Generate
// writes the input there, runs the CMake script and reads back the result.
class GenTldListTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("qm_gen_tld_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script on `list`; returns its exit status and leaves the output in `generated`.
  int Generate(const std::string& list, std::string& generated) {
    const fs::path in = dir_ / "list.dat", out = dir_ / "out.cc";
    // The temporary stream closes at the end of this statement, so the list is fully written
    // before the script starts.
    std::ofstream(in) << list;
    const std::string command = std::string("'") + QM_CMAKE_COMMAND + "' -DINPUT='" + in.string() +
                                "' -DOUTPUT='" + out.string() + "' -P '" + QM_SOURCE_DIR +
                                "/src/tld/gen_tld_list.cmake' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ostringstream text;
    // If there is no output file the text stays empty. A file left by an earlier call in the same
    // test is not removed first, so judge a failing call by its status.
    text << std::ifstream(out).rdbuf();
    generated = text.str();
    return status;
  }

  fs::path dir_;
};

// The whole generated line, with indent, quotes and comma, so a search for one entry cannot match
// part of a longer one.
std::string Entry(const std::string& tld) { return "    \"" + tld + "\",\n"; }

TEST_F(GenTldListTest, KeepsSingleLabelAsciiIcannRulesUpperCasedAndSorted) {
  // Mixes lines to keep (a CRLF ending, leading spaces, trailing words, a repeated "com") with
  // lines to drop (multi-label, wildcard, exception and non-ASCII rules).
  std::string list =
      "// header; with [brackets]\nbefore\n"
      "// ===BEGIN ICANN DOMAINS===\n"
      "// comment; [x]\n"
      "zw\n"
      "com\r\n"
      "  io   trailing words\n"
      "co.uk\n*.ck\n!www.ck\n\xd1\x80\xd1\x84\nuk\ncom\n";
  for (int i = 0; i < 200; ++i) list += "t" + std::to_string(1000 + i) + "\n";  // enough rules
  list +=
      "// ===END ICANN DOMAINS===\n"
      "// ===BEGIN PRIVATE DOMAINS===\nprivate\n// ===END PRIVATE DOMAINS===\n";
  std::string out;
  ASSERT_EQ(Generate(list, out), 0);

  for (const char* kept : {".COM", ".IO", ".UK", ".ZW", ".T1000", ".T1199"}) {
    EXPECT_NE(out.find(Entry(kept)), std::string::npos) << kept;
  }
  // Searched as bare words, so they must not appear anywhere in the output.
  for (const char* dropped : {"BEFORE", "PRIVATE", "CO.UK", "CK", "WWW", "TRAILING", "COMMENT"}) {
    EXPECT_EQ(out.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_EQ(out.find(Entry(".COM")), out.rfind(Entry(".COM")));  // no duplicate
  EXPECT_LT(out.find(Entry(".COM")), out.find(Entry(".IO")));
  // The input has "uk" before the "t" rules, so this order can only come from sorting.
  EXPECT_LT(out.find(Entry(".T1199")), out.find(Entry(".UK")));
}

// The first list has no section markers; the second has them but holds a single rule.
TEST_F(GenTldListTest, FailsWithoutAnIcannSectionOrWithTooFewRules) {
  std::string out;
  EXPECT_NE(Generate("com\nio\n", out), 0);
  EXPECT_NE(Generate("// ===BEGIN ICANN DOMAINS===\ncom\n// ===END ICANN DOMAINS===\n", out), 0);
}

}  // namespace
}  // namespace qm::tld
