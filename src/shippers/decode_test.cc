// The pure pieces of shipper ingest: body decompression, record times, the row a record
// becomes, and the JSON-document and bulk decoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <snappy.h>

#include "shippers/content.h"
#include "shippers/es_bulk.h"
#include "shippers/json_documents.h"
#include "shippers/message.h"
#include "shippers/record_time.h"

namespace qm::shippers {
namespace {

using ::testing::HasSubstr;

std::string GzipOf(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Content, InflatesWithinTheCapAndRefusesTheRest) {
  std::string text(10000, 'a');
  std::string gz = GzipOf(text);
  EXPECT_EQ(DecodeContent(gz, "gzip", 10000).value(), text);
  EXPECT_EQ(DecodeContent(gz, "", 10000).value(), text);          // by the magic bytes
  EXPECT_EQ(DecodeContent(gz + gz, "", 20000).value(), text + text);  // two members
  EXPECT_EQ(DecodeContent(gz, "gzip", 9999).error().status, 413);
  EXPECT_EQ(DecodeContent(gz.substr(0, gz.size() / 2), "gzip", 10000).error().status, 400);
  EXPECT_EQ(DecodeContent(gz + "junk", "gzip", 20000).error().status, 400);
  EXPECT_EQ(DecodeContent("plain", "identity", 5).value(), "plain");
  EXPECT_EQ(DecodeContent("plain", "", 4).error().status, 413);
  EXPECT_EQ(DecodeContent("x", "zstd", 5).error().status, 400);

  std::string packed;
  snappy::Compress(text.data(), text.size(), &packed);
  EXPECT_EQ(SnappyUncompress(packed, 10000).value(), text);
  EXPECT_EQ(SnappyUncompress(packed, 9999).error().status, 413);
  EXPECT_EQ(SnappyUncompress(packed.substr(0, 5), 10000).error().status, 400);
  // A declared length of ~4 GiB is refused before anything is allocated.
  EXPECT_EQ(SnappyUncompress("\xff\xff\xff\xff\x0f", 1 << 20).error().status, 413);
}

TEST(RecordTime, ReadsTheUsualShapes) {
  struct Case {
    const char* json;
    int64_t want;  // 0: none
  } cases[] = {
      {R"("2026-12-01T10:00:00Z")", 1796119200'000000000},
      {R"("2026-12-01T10:00:00.25Z")", 1796119200'250000000},
      {R"("2026-12-01T12:00:00+02:00")", 1796119200'000000000},
      {R"("2026-12-01 10:00:00z")", 1796119200'000000000},
      {"1796119200", 1796119200'000000000},
      {"1796119200123", 1796119200'123000000},
      {"1796119200123456", 1796119200'123456000},
      {"1796119200123456789", 1796119200'123456789},
      {"1796119200.5", 1796119200'500000000},
      {R"("2026-12-01")", 0},
      {R"("2026-13-01T10:00:00Z")", 0},
      {R"("2026-12-01T10:00:00")", 0},
      {"-5", 0},
      {"true", 0},
      // Past the year 2262 the nanosecond count would overflow: no time.
      {R"("2402-08-01T00:55:00Z")", 0},
      {"20000000000", 0},
      {"99999999999999", 0},
  };
  for (const auto& c : cases) {
    auto ns = TimeValueNanos(nlohmann::json::parse(c.json));
    EXPECT_EQ(ns.value_or(0), c.want) << c.json;
  }
  // The first member that holds a time wins, in the documented order.
  auto doc = nlohmann::json::parse(R"({"time":"bad","ts":1796119200,"@timestamp":"nope"})");
  EXPECT_EQ(DocumentTimeNanos(doc), 1796119200'000000000);
}

TEST(ToRow, MembersLabelsAndTimes) {
  const int64_t now = 1'800'000'000;
  ShippedRecord r;
  r.text = "hello \"world\"\n\x01";
  r.attributes = {{"service_name", "\"api\""}, {"msg", "\"label\""}, {"service_name", "\"web\""}};
  r.level = "error";
  r.trace_id = "0af7";
  r.time_unix_nano = 1'700'000'000'123'456'789;
  Row row = ToRow(r, now);
  EXPECT_EQ(row.timestamp, 1'700'000'000);
  EXPECT_EQ(row.msg,
            R"({"service_name":"web","msg":"hello \"world\"\n\u0001","level":"error","trace_id":"0af7"})");

  // A text that is a JSON object gives its members, which win over labels.
  r = {};
  r.text = R"({"level":"info","n":1})";
  r.level = "warn";
  r.attributes = {{"job", "\"x\""}};
  EXPECT_EQ(ToRow(r, now).msg, R"({"job":"x","level":"info","n":1})");

  // Structured bodies: an object spreads, anything else is msg; invalid UTF-8 is replaced.
  r = {};
  r.body_json = "[1,2]";
  r.attributes = {{"a", "true"}};
  EXPECT_EQ(ToRow(r, now).msg, R"({"a":true,"msg":[1,2]})");
  // A NUL byte ends the text for the JSON parser: such a text is not an object, it is "msg".
  r = {};
  r.text = std::string("{}\0{\"x\"", 7);
  EXPECT_EQ(ToRow(r, now).msg, R"({"msg":"{}\u0000{\"x\""})");
  r = {};
  r.text = "bad \xff byte";
  EXPECT_EQ(ToRow(r, now).msg, "{\"msg\":\"bad \xEF\xBF\xBD byte\"}");

  // Past the first few members keys are found by hash: the same rules hold.
  r = {};
  r.text = R"({"k5":"own"})";
  for (int i = 0; i < 40; ++i) r.attributes.push_back({"k" + std::to_string(i % 20), std::to_string(i)});
  std::string many = ToRow(r, now).msg;
  auto parsed = nlohmann::json::parse(many);
  EXPECT_EQ(parsed.size(), 20u);
  EXPECT_EQ(parsed["k0"], 20);
  EXPECT_EQ(parsed["k19"], 39);
  EXPECT_EQ(parsed["k5"], "own");
  EXPECT_TRUE(many.starts_with(R"({"k0":20,"k1":21,)")) << many;

  // No time, or one more than a day ahead: the time of ingest.
  r = {};
  r.text = "x";
  EXPECT_EQ(ToRow(r, now).timestamp, now);
  r.time_unix_nano = (now + kMaxFutureSeconds + 1) * 1'000'000'000;
  EXPECT_EQ(ToRow(r, now).timestamp, now);
  r.time_unix_nano = (now + kMaxFutureSeconds) * 1'000'000'000;
  EXPECT_EQ(ToRow(r, now).timestamp, now + kMaxFutureSeconds);
}

TEST(JsonDocuments, LinesAndArrays) {
  auto lines = DecodeJsonDocuments("{\"a\":1}\r\n  \n{\"b\":\"x\",\"ts\":1796119200}\n\"text\"\n42");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->records.size(), 4u);
  EXPECT_EQ(lines->records[0].body_json, "{\"a\":1}");
  EXPECT_EQ(lines->records[1].time_unix_nano, 1796119200'000000000);
  EXPECT_EQ(lines->records[2].text, "text");
  EXPECT_EQ(lines->records[3].body_json, "42");
  auto array = DecodeJsonDocuments(" [ {\"z\":1,\"a\":2}, \"t\" ] ");
  ASSERT_TRUE(array);
  ASSERT_EQ(array->records.size(), 2u);
  EXPECT_EQ(array->records[0].body_json, "{\"z\":1,\"a\":2}");
  EXPECT_TRUE(DecodeJsonDocuments("  \n").value().records.empty());
  // Only top-level members give the time; the first listed member that holds one wins.
  auto nested = DecodeJsonDocuments(
      "{\"inner\":{\"ts\":1796119200},\"ts\":[1]}\n{\"date\":1796119200,\"time\":\"x\",\"@timestamp\":1796119201}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->records[0].time_unix_nano, 0);
  EXPECT_EQ(nested->records[1].time_unix_nano, 1796119201'000000000);
  EXPECT_THAT(DecodeJsonDocuments("{\"a\":1}\n{oops}").error().message, HasSubstr("line 2"));
  EXPECT_THAT(DecodeJsonDocuments("{\"a\":\"\xff\"}").error().message, HasSubstr("line 1"));
  EXPECT_THAT(DecodeJsonDocuments(std::string("{\"a\":1}\0junk", 12)).error().message,
              HasSubstr("NUL byte"));
  // A number beyond a double's range is the parser's refusal, not an exception.
  EXPECT_THAT(DecodeJsonDocuments("[{\"a\":1E400}]").error().message, HasSubstr("1E400"));
}

TEST(Bulk, ActionsSourcesAndTheAnswer) {
  auto items = DecodeBulk(
      "{\"index\":{\"_index\":\"i\",\"_id\":7}}\n{\"m\":1}\n"
      "{\"delete\":{\"_id\":\"x\"}}\n"
      "{\"create\":{}}\n\"not an object\"\n");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].index, "i");
  EXPECT_EQ((*items)[0].id, "7");
  EXPECT_EQ((*items)[0].record.body_json, "{\"m\":1}");
  EXPECT_EQ((*items)[1].status, 400);
  EXPECT_EQ((*items)[2].status, 400);
  auto answer = nlohmann::json::parse(BulkResponse(*items, "logs", 3));
  EXPECT_EQ(answer["took"], 3);
  EXPECT_EQ(answer["errors"], true);
  EXPECT_EQ(answer["items"][0]["index"]["status"], 201);
  EXPECT_EQ(answer["items"][0]["index"]["_id"], "7");
  EXPECT_EQ(answer["items"][1]["delete"]["error"]["type"], "illegal_argument_exception");
  EXPECT_EQ(answer["items"][2]["create"]["_index"], "logs");

  EXPECT_FALSE(DecodeBulk("{\"index\":{}}\n"));            // no source line
  EXPECT_FALSE(DecodeBulk("{\"index\":{},\"x\":{}}\n{}\n"));  // two actions in one line
  EXPECT_FALSE(DecodeBulk("[]\n{}\n"));
  EXPECT_TRUE(DecodeBulk("").value().empty());
}

}  // namespace
}  // namespace qm::shippers
