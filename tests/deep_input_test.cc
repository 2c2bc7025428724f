// Bodies built to break a decoder rather than carry logs: deeply nested JSON (a few hundred
// bytes once compressed) and framing a proxy in front could read differently. Each is refused
// with a clear answer, the server stays up, and the lines answered before it stay stored.
#include <gtest/gtest.h>

#include <string>

#include "logs_test_support.h"
#include "support/raw_client.h"

namespace qm::testing::logs {
namespace {

std::string Deep(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(DeepInput, NestedJsonIsRefusedOnEveryDecoderAndTheServerKeepsServing) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server, "deep");
  const std::string auth = "Authorization: Bearer " + src.token;
  auto first = Post(*server, "/api/v1/ingest_json/" + src.token, R"({"msg":"before the attack"})");
  ASSERT_EQ(first.status, 200) << first.body;

  const std::string deep = Deep(53000);
  struct Case {
    std::string name, path, body;
    std::vector<std::string> headers;
  } cases[] = {
      {"json array", "/api/v1/ingest_json/" + src.token, Gzip(server->dir(), deep),
       {"Content-Encoding: gzip"}},
      {"json line", "/api/v1/ingest_json/" + src.token, "{\"a\":" + deep + "}", {}},
      {"loki json", "/t/" + src.token + "/loki/api/v1/push",
       R"({"streams":[{"stream":{"a":"b"},"values":)" + deep + "}]}",
       {"Content-Type: application/json"}},
      {"otlp json", "/t/" + src.token + "/v1/logs", R"({"resourceLogs":)" + deep + "}",
       {"Content-Type: application/json"}},
      {"bulk action", "/t/" + src.token + "/_bulk", "{\"index\":" + deep + "}\n{}\n",
       {"Content-Type: application/x-ndjson"}},
      {"bulk document", "/t/" + src.token + "/_bulk", "{\"index\":{}}\n{\"a\":" + deep + "}\n",
       {"Content-Type: application/x-ndjson"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(*server, c.path, c.body, c.headers);
    // The bulk API answers per item inside a 200; every other decoder refuses the request.
    if (c.name.starts_with("bulk")) {
      EXPECT_TRUE(r.status == 400 || r.body.find("\"errors\":true") != std::string::npos)
          << r.status << " " << r.body.substr(0, 300);
    } else {
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    }
    ASSERT_TRUE(server->process().Running()) << "the server died on " << c.name;
  }

  // A line sent as text that looks like deep JSON is stored as text and indexed without harm.
  auto line = Post(*server, "/api/v1/log/" + src.token, "{\"a\":" + Deep(20000) + "}");
  EXPECT_EQ(line.status, 200) << line.body;
  auto after = Post(*server, "/api/v1/ingest_json/" + src.token, R"({"msg":"after the attack"})");
  EXPECT_EQ(after.status, 200) << after.body;
  auto msgs = WaitForMessages(*server, src.token, 3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_NE(msgs[0].find("before the attack"), std::string::npos);
  EXPECT_NE(msgs[2].find("after the attack"), std::string::npos);
  std::this_thread::sleep_for(1s);  // the search index takes the deep line after the store
  ASSERT_TRUE(server->process().Running());
  // The row expansion of the search page refuses deep data too.
  std::string encoded;
  for (char c : Deep(5000, "1")) encoded += c == '[' ? "%5B" : c == ']' ? "%5D" : std::string(1, c);
  auto expand = server->AdminGet("/search/_results/_expand_row?data=" + encoded);
  EXPECT_NE(expand.status, 200);
  ASSERT_TRUE(server->process().Running());
}

TEST(DeepInput, TransferCodingsOtherThanChunkedAreNotImplemented) {
  auto server = RunningServer::Start();
  Source src = CreateSource(*server, "framing");
  const std::string path = "/api/v1/ingest_json/" + src.token;
  struct Case {
    std::string name, headers, body;
  } cases[] = {
      {"unknown coding with a length", "Transfer-Encoding: gzip\r\nContent-Length: 12\r\n", "{\"a\":\"smug\"}"},
      {"coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n" + c.body));
    std::string answer = conn.Read(5s, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 501")) << answer;
  }
  // Chunked alone still works.
  RawConnection conn(server->port());
  ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "d\r\n{\"a\":\"fine\"}\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(conn.Read(5s, "\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(WaitForMessages(*server, src.token, 1).size(), 1u);
}

}  // namespace
}  // namespace qm::testing::logs
