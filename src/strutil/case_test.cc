/*
 * Checks the splitting, title-case and lower-case helpers on tables of names, including non-ASCII
 * letters, empty text and bytes that are not valid UTF-8.
 */
#include "strutil/case.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::strutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "Ab" shows the edge of the hand-over rule: the upper-case run gives its single letter to the
// lower-case run, becomes empty and must be dropped. In "GL11Version" the digits part GL from V,
// so GL stays whole.
TEST(CamelToTitleTest, SplitsNamesIntoWords) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"TelegramChatID", "Telegram Chat ID"},
      {"MaxFrequency", "Max Frequency"},
      {"FTSQuery", "FTS Query"},
      {"ID", "ID"},
      {"URL", "URL"},
      {"Name", "Name"},
      {"GL11Version", "GL 11 Version"},
      {"PDFLoader", "PDF Loader"},
      {"lowercase", "lowercase"},
      {"camelCase", "camel Case"},
      {"BadHTTPRequest42", "Bad HTTP Request 42"},
      {"Retention_days", "Retention _ days"},
      {"HTML5Parser", "HTML 5 Parser"},
      {"A", "A"},
      {"AB", "AB"},
      {"Ab", "Ab"},
      {"aB", "a B"},
      {"", ""},
      // Non-ASCII letters follow their own case classes.
      {"ÉtatCivil", "État Civil"},
      {"ÜBERGröße", "ÜBER Größe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CamelToTitle(c.name), c.want) << "name: " << c.name;
  }
}

TEST(CamelToTitleTest, InvalidUtf8StaysOneWord) {
  std::string bad = "Bad\xffName";
  EXPECT_THAT(CamelCaseSplit(bad), ElementsAre(bad));
  EXPECT_EQ(CamelToTitle(bad), bad);
  EXPECT_THAT(CamelCaseSplit(""), IsEmpty());
}

TEST(CamelCaseSplitTest, KeepsNonLetterRunsAsWords) {
  EXPECT_THAT(CamelCaseSplit("Dashed-Name2x"), ElementsAre("Dashed", "-", "Name", "2", "x"));
  EXPECT_THAT(CamelCaseSplit("two  Spaces"), ElementsAre("two", "  ", "Spaces"));
}

// A digit starts a word too, so "9lives" keeps its small l; the underscore and the apostrophe do
// not end a word, the hyphen and the dot do.
TEST(TitleCaseTest, UpperCasesFirstLetterOfEachWord) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"slackwebhook", "Slackwebhook"},   {"slack webhook", "Slack Webhook"},
      {"mAX fREQUENCY", "Max Frequency"}, {"retention_days", "Retention_days"},
      {"don't stop", "Don't Stop"},       {"a-b.c", "A-B.C"},
      {"  leading", "  Leading"},         {"9lives cat", "9lives Cat"},
      {"élan vital", "Élan Vital"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TitleCase(c.in), c.want) << "in: " << c.in;
}

TEST(ToLowerTest, LowersEveryCodePointAndRepairsBadBytes) {
  EXPECT_EQ(ToLower("Ubuntu 22.04 LTS"), "ubuntu 22.04 lts");
  // The mapping ignores position, so the last sigma becomes σ, not the word-final ς.
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑΣ"), "äöü σασ");
  // The literal is split because B is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToLower(""), "");
}

}  // namespace
}  // namespace qm::strutil
