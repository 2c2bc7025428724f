/*
 * Pins the exact output of the JSON and plain-text renderings by comparing whole strings. Most
 * tests walk a table of inputs and expected texts, with values chosen on both sides of the limits
 * where the format changes. The failure cases check that one unencodable value, however deep,
 * empties the entire result.
 */
#include "tmplfuncs/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::tmplfuncs {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(ToJsonTest, CompactWithSortedOrOrderedKeys) {
  // In a nlohmann initializer list, a list made up only of pairs starting with a string becomes an
  // object; the inner list starts with true, so it becomes an array.
  json v = {{"b", 1}, {"a", {true, nullptr, "x", -2}}, {"c", json::object()}};
  EXPECT_EQ(toJSON(v), R"({"a":[true,null,"x",-2],"b":1,"c":{}})");
  ordered_json o = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(toJSON(o), R"({"z":1,"a":2})");
  EXPECT_EQ(toJSON(json::array()), "[]");
  // This value exceeds int64, so it proves that unsigned numbers are not forced through the signed
  // branch.
  EXPECT_EQ(toJSON(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(toJSON(json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

TEST(ToJsonTest, StringsAreSafeInsideHtml) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"quote \" back \\ slash /", R"("quote \" back \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJSON(json(c.in)), c.want) << c.in;
  // Keys are escaped the same way.
  EXPECT_EQ(toJSON(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

// The pairs 1e20 and 1e21, and 1e-6 and 1e-7, straddle the switch to exponent form. Negative zero
// counts as zero there, so it stays in fixed form and keeps its sign.
TEST(ToJsonTest, FloatsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100.0, "100"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJSON(json(c.in)), c.want) << c.in;
}

TEST(ToJsonTest, UnencodableValuesGiveEmptyText) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(toJSON(json(nan)), "");
  // The walk has already written the key and the 1 when it meets the infinity, so this checks that
  // partial text is dropped.
  EXPECT_EQ(toJSON(json{{"a", {1, inf}}}), "");
  EXPECT_EQ(toJSON(json(json::value_t::discarded)), "");
  EXPECT_EQ(JSONAsValueInJSON(json(nan)), "");
}

// Lengths 3, 1 and 2 cover no padding, two '=' and one '='.
TEST(ToJsonTest, BinaryAsBase64) {
  EXPECT_EQ(toJSON(json::binary({1, 2, 3})), R"("AQID")");
  EXPECT_EQ(toJSON(json::binary({0xff})), R"("/w==")");
  EXPECT_EQ(toJSON(json::binary({0xfb, 0xff})), R"("+/8=")");
}

TEST(JsonAsValueInJsonTest, WrapsUnderData) {
  EXPECT_EQ(JSONAsValueInJSON(json(42)), R"({"data":42})");
  EXPECT_EQ(JSONAsValueInJSON(json{{"a", "<"}}), R"({"data":{"a":"\u003c"}})");
  // A null value is a valid payload and must not be confused with the empty text of a failure.
  EXPECT_EQ(JSONAsValueInJSON(json(nullptr)), R"({"data":null})");
  EXPECT_EQ(JSONAsValueInJSON(ordered_json{{"z", 1}, {"a", 2}}), R"({"data":{"z":1,"a":2}})");
}

TEST(DefaultTextTest, PlainForms) {
  struct Case {
    json in;
    const char* want;
  } cases[] = {
      {json(nullptr), "<nil>"},
      {json(false), "false"},
      {json(-7), "-7"},
      {json("text <as is>"), "text <as is>"},
      {json(1.5), "1.5"},
      {json(123456.0), "123456"},
      {json(1e6), "1e+06"},
      {json(123456789.0), "1.23456789e+08"},
      {json(0.0001), "0.0001"},
      {json(0.00001), "1e-05"},
      {json(std::numeric_limits<double>::infinity()), "+Inf"},
      {json::parse(R"([1, "a", [true]])"), "[1 a [true]]"},
      {json::parse(R"({"b": [1, 2], "a": "x"})"), "map[a:x b:[1 2]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DefaultText(c.in), c.want) << c.in.dump();
  // Unlike toJSON, the plain form ignores insertion order.
  EXPECT_EQ(DefaultText(ordered_json{{"z", 1}, {"a", 2}}), "map[a:2 z:1]");
}

}  // namespace
}  // namespace qm::tmplfuncs
