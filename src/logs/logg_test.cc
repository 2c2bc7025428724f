/*
 * Pins down the text and JSON forms of a log line, the encoded form of a batch, and the checks on
 * bearer tokens, scripts and source tokens. The batch tests run encoder and decoder against each
 * other, then cut and alter a good item to show that the decoder refuses it. Where a test
 * dereferences a result, an ASSERT before it ends the test on failure.
 */
#include "logs/logg.h"

#include <gtest/gtest.h>

#include <set>

#include "logs/bearer_token.h"
#include "logs/log_builder.h"
#include "logs/sources.h"

namespace qm::logs {
namespace {

// The pairs of String(), whose order is not fixed.
std::multiset<std::string> Pairs(const std::string& s) {
  std::multiset<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that the piece after a last space is kept: "" gives one empty piece,
  // and "a " gives "a" and "", so a stray space fails the comparison.
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string::npos) sp = s.size();
    out.insert(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

TEST(LoggString, PlainTextIsUnchangedAndJsonIsFlattened) {
  auto text = [](const char* msg) { return Logg{0, "", 0, msg}.String(); };
  EXPECT_EQ(text("user 42 signed in"), "user 42 signed in");
  EXPECT_EQ(text("{broken"), "{broken");
  // Only Msg feeds the text form: id, source and timestamp do not show up, and "d" goes because
  // its value is empty.
  Logg l{9, "tok", 1700000000, R"({"a":1,"b":{"c":"x"},"d":""})"};
  EXPECT_EQ(Pairs(l.String()), (std::multiset<std::string>{".a=1", ".b.c=x"}));
  EXPECT_EQ(Pairs(text(R"({"t":[1,2]})")),
            (std::multiset<std::string>{".t.0=1", ".t.1=2"}));
}

TEST(LoggJson, LeavesOutZeroIdAndEmptyMsg) {
  EXPECT_EQ(nlohmann::json(Logg{0, "tok", 5, ""}).dump(), R"({"source":"tok","timestamp":5})");
  EXPECT_EQ(nlohmann::json(Logg{3, "tok", 5, "m"}).dump(),
            R"({"id":3,"msg":"m","source":"tok","timestamp":5})");
}

TEST(LogBuilder, RoundTripsBatches) {
  std::string big(70000, 'x');
  // The lines share one source, since Encode refuses a mix. The NUL needs the explicit length 10
  // (3 + 1 + 6), and 70000 bytes is more than a 16-bit length could hold.
  Batch batch = {{0, "tok", 1700000000, "first line"},
                 {0, "tok", -5, ""},
                 {42, "tok", 1700000001, std::string("nul\0inside", 10)},
                 {-7, "tok", INT64_MAX, "ünïcødé ✓"},
                 {0, "tok", INT64_MIN, big}};
  auto item = LogBuilder::Encode(batch);
  ASSERT_TRUE(item) << item.error().message;
  auto back = DecodeBatch(*item);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, batch);

  // With no line to take the source from, it is passed separately.
  auto empty = LogBuilder::Encode({}, "tok");
  ASSERT_TRUE(empty);
  auto view = DecodeBatchView(*empty);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->source, "tok");
  EXPECT_TRUE(view->records.empty());
}

TEST(LogBuilder, RefusesMixedSourcesAndDamagedItems) {
  EXPECT_FALSE(LogBuilder::Encode({{0, "a", 1, "x"}, {0, "b", 1, "y"}}));

  LogBuilder b("tok");
  b.Add(1, "hello");
  b.Add(2, "world");
  std::string item = b.Finish();
  ASSERT_TRUE(DecodeBatchView(item));
  // Every cut is refused, and so are trailing bytes, a wrong version and a huge count.
  for (size_t n = 0; n < item.size(); ++n) {
    EXPECT_FALSE(DecodeBatchView(item.substr(0, n))) << "cut at " << n;
  }
  EXPECT_FALSE(DecodeBatchView(item + "z"));
  std::string v2 = item;
  v2[0] = 2;
  EXPECT_FALSE(DecodeBatchView(v2));
  std::string huge = item;
  // Index 8 follows the version byte, one byte before the name, three for "tok" and the three
  // lower count bytes.
  huge[1 + 1 + 3 + 3] = '\x7f';  // top byte of the record count
  EXPECT_FALSE(DecodeBatchView(huge));
}

TEST(GetBearerToken, AcceptsOnlyTheWordAndOneToken) {
  struct Case {
    const char* header;
    const char* token;
  };
  // An empty result stands for a refusal. The scheme's case is ignored, but a second space is not.
  for (auto c : {Case{"Bearer abc", "abc"}, Case{"bearer abc", "abc"}, Case{"BEARER abc", "abc"},
                 Case{"Bearer  abc", ""}, Case{"Bearer", ""}, Case{"Bearer ", ""},
                 Case{"Basic abc", ""}, Case{"Bearer abc def", ""}, Case{"", ""},
                 Case{"Bearerx abc", ""}}) {
    EXPECT_EQ(GetBearerToken(c.header), c.token) << "header: " << c.header;
  }
}

TEST(Sources, ScriptDecodesBase64OrKeepsTheText) {
  models::LogSource s;
  s.TransformScript = "b3V0cHV0ID0gaW5wdXQ7";  // "output = input;"
  EXPECT_EQ(Script(s), "output = input;");
  s.TransformScript = "output = input; // not base64";
  EXPECT_EQ(Script(s), "output = input; // not base64");
  s.TransformScript = "";
  EXPECT_EQ(Script(s), "");
}

TEST(Sources, UsableTokenIsOnePathComponent) {
  for (const char* ok : {"abcDEF", "a.b", "...", "x-y_z"}) EXPECT_TRUE(UsableToken(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x", "a\\b"}) {
    EXPECT_FALSE(UsableToken(bad)) << bad;
  }
  // The length is explicit because a plain literal would end at the NUL and pass as "a".
  EXPECT_FALSE(UsableToken(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace qm::logs
