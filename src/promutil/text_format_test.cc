#include "promutil/text_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::promutil {
namespace {

using ::testing::HasSubstr;

// A compact rendering of what was parsed: "family:type[series=value,...]" per family.
std::string Summary(const Families& fs) {
  std::string out;
  for (const auto& [name, f] : fs) {
    if (!out.empty()) out += " ";
    out += name + ":" + std::string(TypeName(f.type)) + "[";
    for (size_t i = 0; i < f.samples.size(); ++i) {
      if (i) out += ",";
      out += SeriesName(f.samples[i]) + "=" + fmt::format("{}", f.samples[i].value);
    }
    out += "]";
  }
  return out;
}

struct ValidCase {
  const char* what;
  const char* text;
  const char* summary;
};

TEST(ParseTextTest, ValidTexts) {
  const ValidCase cases[] = {
      {"empty body", "", ""},
      {"blank lines and comments", "\n  \n# just a comment\n#\n", ""},
      {"gauge with help",
       "# HELP temp Temperature in \\\\ degrees\\nC.\n# TYPE temp gauge\ntemp 21.5\n",
       "temp:gauge[temp=21.5]"},
      {"counter with labels, sorted in the series name",
       "# TYPE http_requests_total counter\n"
       "http_requests_total{method=\"post\",code=\"200\"} 1027 1395066363000\n"
       "http_requests_total{code=\"400\", method=\"post\",} 3\n",
       "http_requests_total:counter[http_requests_total{code=\"200\",method=\"post\"}=1027,"
       "http_requests_total{code=\"400\",method=\"post\"}=3]"},
      {"label escapes kept escaped in the series name",
       "# TYPE m gauge\nm{path=\"C:\\\\dir\\\\\",msg=\"say \\\"hi\\\"\\n\"} 1\n",
       "m:gauge[m{msg=\"say \\\"hi\\\"\\n\",path=\"C:\\\\dir\\\\\"}=1]"},
      {"no TYPE line: untyped", "some_metric 4\n", "some_metric:untyped[some_metric=4]"},
      {"special values", "# TYPE g gauge\ng{a=\"1\"} +Inf\ng{a=\"2\"} -Inf\ng{a=\"3\"} 1e3\n",
       "g:gauge[g{a=\"1\"}=inf,g{a=\"2\"}=-inf,g{a=\"3\"}=1000]"},
      {"histogram samples join their family",
       "# TYPE rpc histogram\nrpc_bucket{le=\"0.1\"} 5\nrpc_bucket{le=\"+Inf\"} 7\n"
       "rpc_sum 3.5\nrpc_count 7\n",
       "rpc:histogram[rpc_bucket{le=\"0.1\"}=5,rpc_bucket{le=\"+Inf\"}=7,rpc_sum=3.5,rpc_count=7]"},
      {"summary samples join their family",
       "# TYPE lat summary\nlat{quantile=\"0.5\"} 0.2\nlat_sum 10\nlat_count 40\n",
       "lat:summary[lat{quantile=\"0.5\"}=0.2,lat_sum=10,lat_count=40]"},
      {"a _sum of a counter is a family of its own",
       "# TYPE c counter\nc 1\nc_sum 2\n", "c:counter[c=1] c_sum:untyped[c_sum=2]"},
      {"samples of a family split by another are merged",
       "# TYPE a gauge\na{x=\"1\"} 1\nb 2\na{x=\"2\"} 3\n",
       "a:gauge[a{x=\"1\"}=1,a{x=\"2\"}=3] b:untyped[b=2]"},
      {"tabs, colons in names, no final line feed", "a:b:c\t\t7", "a:b:c:untyped[a:b:c=7]"},
      {"TYPE before HELP, help without text", "# TYPE x gauge\n# HELP x\nx 1\n",
       "x:gauge[x=1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseText(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(Summary(*parsed), c.summary);
  }
}

TEST(ParseTextTest, NaNAndTimestampsAreRead) {
  auto parsed = ParseText("# TYPE g gauge\ng NaN 1700000000000\n");
  ASSERT_TRUE(parsed);
  const Sample& s = parsed->at("g").samples.at(0);
  EXPECT_TRUE(std::isnan(s.value));
  EXPECT_EQ(s.timestamp_ms, 1700000000000);
}

struct InvalidCase {
  const char* what;
  const char* text;
  const char* error;
};

TEST(ParseTextTest, InvalidTextsNameTheLine) {
  const InvalidCase cases[] = {
      {"an HTML page", "<html><body>401 Unauthorized</body></html>\n",
       "line 1: invalid metric name"},
      {"second TYPE line (duplicate family)", "# TYPE a gauge\na 1\n# TYPE a gauge\n",
       "line 3: second TYPE line for metric name \"a\""},
      {"TYPE after samples", "a 1\n# TYPE a counter\n", "line 2: second TYPE line"},
      {"second HELP line", "# HELP a one\n# HELP a two\n", "line 2: second HELP line"},
      {"unknown type", "# TYPE a meter\n", "line 1: unknown metric type \"meter\""},
      {"missing value", "\n\nup\n", "line 3: missing value"},
      {"value not a number", "up one\n", "expected float as value"},
      {"value with two signs", "up +-1\n", "expected float as value"},
      {"bad timestamp", "up 1 soon\n", "expected integer as timestamp"},
      {"text after timestamp", "up 1 2 3\n", "spurious string after timestamp"},
      {"unknown escape in label", "up{a=\"\\t\"} 1\n", "invalid escape sequence"},
      {"unterminated label value", "up{a=\"x} 1\n", "unterminated value of label \"a\""},
      {"unquoted label value", "up{a=x} 1\n", "expected '\"'"},
      {"duplicate label", "up{a=\"1\",a=\"2\"} 1\n", "duplicate label name \"a\""},
      {"reserved label", "up{__name__=\"x\"} 1\n", "reserved"},
      {"missing comma", "up{a=\"1\" b=\"2\"} 1\n", "expected ',' or '}'"},
      {"label name with colon", "up{a:b=\"1\"} 1\n", "expected '='"},
      {"bucket without le", "# TYPE h histogram\nh_bucket 1\n", "without \"le\" label"},
      {"summary without quantile", "# TYPE s summary\ns 1\n", "without \"quantile\" label"},
      {"bad HELP escape", "# HELP a bad \\q\n", "invalid escape sequence"},
      {"bad name in TYPE", "# TYPE 9a gauge\n", "invalid metric name in comment"},
      {"junk after name", "up! 1\n", "invalid character after metric name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = ParseText(c.text);
    ASSERT_FALSE(parsed) << Summary(*parsed);
    EXPECT_THAT(parsed.error().message, HasSubstr("text format parsing error in line"));
    EXPECT_THAT(parsed.error().message, HasSubstr(c.error));
  }
}

TEST(SeriesNameTest, BareNameWithoutLabels) {
  Sample s{"up", {}, 1, std::nullopt};
  EXPECT_EQ(SeriesName(s), "up");
}

}  // namespace
}  // namespace qm::promutil
