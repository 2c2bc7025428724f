#include "s3util/client.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "s3util/encoding.h"
#include "s3util/recording_server_test.h"
#include "s3util/s3rver_test_support.h"
#include "s3util/xml.h"

namespace qm::s3util {
namespace {

using testing::RecordedRequest;
using testing::RecordingServer;

// ---- a reference Signature Version 4 verifier, itself checked by AWS's examples --------

std::string HexOf(const unsigned char* d, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kHex[d[i] >> 4], out += kHex[d[i] & 15];
  return out;
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Between(const std::string& s, const std::string& from, const std::string& to) {
  size_t a = s.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

// The signature S3 would compute for the recorded request with `secret`.
std::string ExpectedSignature(const RecordedRequest& r, const std::string& secret) {
  std::string line = r.RequestLine();
  std::string method = line.substr(0, line.find(' '));
  std::string target = Between(line, " ", " ");
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  std::vector<std::string> params;
  std::stringstream qs(query);
  for (std::string p; std::getline(qs, p, '&');) {
    if (p.find('=') == std::string::npos) p += "=";
    params.push_back(p);
  }
  std::sort(params.begin(), params.end());
  std::string canonical_query;
  for (const auto& p : params) canonical_query += (canonical_query.empty() ? "" : "&") + p;

  std::string auth = r.Header("Authorization");
  std::string signed_headers = Between(auth, "SignedHeaders=", ",");
  std::string credential = Between(auth, "Credential=", ",");
  std::string scope = credential.substr(credential.find('/') + 1);
  std::string canonical_headers;
  std::stringstream hs(signed_headers);
  for (std::string h; std::getline(hs, h, ';');) canonical_headers += h + ":" + r.Header(h) + "\n";
  std::string canonical = method + "\n" + path + "\n" + canonical_query + "\n" + canonical_headers +
                          "\n" + signed_headers + "\n" + r.Header("x-amz-content-sha256");
  std::string amz_date = r.Header("x-amz-date");
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::stringstream parts(scope);
  std::string date, region, service;
  std::getline(parts, date, '/');
  std::getline(parts, region, '/');
  std::getline(parts, service, '/');
  std::string key = Hmac(Hmac(Hmac(Hmac("AWS4" + secret, date), region), service), "aws4_request");
  std::string sig = Hmac(key, to_sign);
  return HexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

Config ExampleConfig() {
  Config c;
  c.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  c.region = "us-east-1";
  c.bucket = "examplebucket";
  return c;
}

Request Req(std::string method, std::string url, std::string body = "",
            std::string content_type = "", std::vector<std::string> headers = {},
            std::string connect_to = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.headers = std::move(headers);
  r.connect_to = std::move(connect_to);
  return r;
}

TEST(SigV4, RequestsMatchAwsPublishedExamples) {
  // The "GET Object" and "GET Bucket (List Objects)" examples of the S3 Signature Version 4
  // documentation, sent to a recorder that stands in for examplebucket.s3.amazonaws.com.
  RecordingServer server({RecordingServer::Answer(200)});
  std::string to = "examplebucket.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::vector<std::string> headers;
    std::string authorization;
  } cases[] = {
      {"http://examplebucket.s3.amazonaws.com/test.txt",
       {"Range: bytes=0-9"},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"http://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J",
       {},
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) {
    c.headers.push_back("x-amz-date: 20130524T000000Z");
    auto r = SendSigned(ExampleConfig(), Req("GET", c.url, "", "", c.headers, to));
    ASSERT_TRUE(r) << r.error().message;
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Header("Authorization"), cases[i].authorization);
    // The reference verifier agrees with the published signatures.
    EXPECT_EQ(ExpectedSignature(got[i], ExampleConfig().secret_access_key),
              Between(cases[i].authorization + "\n", "Signature=", "\n"));
  }
}

TEST(SigV4, RequestsWithABodySignWhatTheySend) {
  RecordingServer server({RecordingServer::Answer(200)});
  Config config = ExampleConfig();
  config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  Client client(config);
  std::string big(3 << 20, 'x');  // large enough for Expect: 100-continue
  ASSERT_TRUE(SendSigned(config, Req("PUT", client.ObjectUrl("a b+c:d.db.gz"), "payload")));
  ASSERT_TRUE(SendSigned(config, Req("PUT", client.ObjectUrl("big"), big)));
  ASSERT_TRUE(SendSigned(config, Req("POST", client.ObjectUrl("k", "uploadId=x%2By"), "<x/>",
                                     "application/xml")));
  ASSERT_TRUE(SendSigned(config, Req("DELETE", client.ObjectUrl("k"))));
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].RequestLine(), "PUT /examplebucket/a%20b%2Bc%3Ad.db.gz HTTP/1.1");
  EXPECT_EQ(got[1].body.size(), big.size());
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("x-amz-content-sha256"), Sha256Hex(r.body)) << r.RequestLine();
    EXPECT_EQ(Between(r.Header("Authorization") + "\n", "Signature=", "\n"),
              ExpectedSignature(r, config.secret_access_key))
        << r.head;
    EXPECT_EQ(r.Header("Authorization").find(config.secret_access_key), std::string::npos);
  }
  EXPECT_EQ(got[2].Header("Content-Type"), "application/xml");
}

TEST(SendSigned, RetriesServerErrorsABoundedNumberOfTimesButNotClientErrors) {
  Config config = ExampleConfig();
  config.retry_pause = std::chrono::milliseconds(1);
  {
    RecordingServer server({RecordingServer::Answer(503), RecordingServer::Answer(500),
                            RecordingServer::Answer(200, "fine")});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto r = SendSigned(config, Req("GET", Client(config).ObjectUrl("k")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server.Requests().size(), 3u);
  }
  {
    RecordingServer server({RecordingServer::Answer(503)});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto r = SendSigned(config, Req("GET", Client(config).ObjectUrl("k")));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(server.Requests().size(), 3u);  // max_attempts
  }
  {
    RecordingServer server({RecordingServer::Answer(403)});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto st = Client(config).DeleteObject("k");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "HTTP status 403");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  // Nothing listens: a transport error after the retries, within the connect timeout.
  config.endpoint = "http://127.0.0.1:" + std::to_string(::qm::testing::S3rver::FreeLoopbackPort());
  EXPECT_FALSE(Client(config).ListObjects());
}

TEST(ListAll, FollowsContinuationTokensAndKeepsToThePrefixAndDelimiter) {
  auto page = [](std::vector<std::string> keys, const std::string& next) {
    std::string xml = "<ListBucketResult>";
    for (const auto& k : keys) {
      xml += "<Contents><Key>" + k + "</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
             "<Size>1</Size></Contents>";
    }
    xml += next.empty() ? "<IsTruncated>false</IsTruncated>"
                        : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + next +
                              "</NextContinuationToken>";
    return xml + "</ListBucketResult>";
  };
  Config config = ExampleConfig();
  {
    RecordingServer server({RecordingServer::Answer(200, page({"p/a", "p/b/c"}, "tok+/1")),
                            RecordingServer::Answer(200, page({"p/d"}, ""))});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto list = Client(config).ListAll("p/", "/");
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> keys;
    for (const auto& o : *list) keys.push_back(o.Key);
    // "p/b/c" holds the delimiter after the prefix: a store that ignores it still gets it dropped.
    EXPECT_EQ(keys, (std::vector<std::string>{"p/a", "p/d"}));
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].RequestLine().find("?delimiter=%2F&list-type=2&prefix=p%2F "), std::string::npos)
        << got[0].RequestLine();
    EXPECT_NE(got[1].RequestLine().find("?continuation-token=tok%2B%2F1&delimiter=%2F&list-type=2&prefix=p%2F "),
              std::string::npos)
        << got[1].RequestLine();
  }
  {
    // A store that never stops paging ends in an error, not an endless loop.
    RecordingServer server({RecordingServer::Answer(200, page({"x"}, "again")),
                            RecordingServer::Answer(200, page({"y"}, "again"))});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto list = Client(config).ListAll("", "", 2);
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().message.find("more than 2 pages"), std::string::npos);
  }
}

TEST(GetFile, WritesTheBodyOrRemovesTheFileAndSaysWhy) {
  Config config = ExampleConfig();
  config.retry_pause = std::chrono::milliseconds(1);
  std::string path = std::filesystem::temp_directory_path() / ("qm-getfile-" + std::to_string(::getpid()));
  {
    RecordingServer server({RecordingServer::Answer(503), RecordingServer::Answer(200, "the bytes")});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(Client(config).GetFile("k", path));
    std::ifstream f(path);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(body, "the bytes");  // the retry's answer only
  }
  {
    RecordingServer server({RecordingServer::Answer(
        404, "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>")});
    config.endpoint = "http://127.0.0.1:" + std::to_string(server.port());
    auto st = Client(config).GetFile("k", path);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("NoSuchKey"), std::string::npos) << st.error().message;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::filesystem::remove(path);
}

TEST(Encoding, UriEncodeAndDigests) {
  EXPECT_EQ(UriEncode("2024-08-01T00:55:00+02:00.db.gz", true), "2024-08-01T00%3A55%3A00%2B02%3A00.db.gz");
  EXPECT_EQ(UriEncode("a/b c~_.", true), "a/b%20c~_.");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Xml, ListingUploadIdErrorsAndTheCompletionBody) {
  auto list = ParseListBucketResult(
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Contents><Key>a.db.gz</Key><LastModified>2024-08-01T00:55:00.250Z</LastModified>"
      "<ETag>\"x\"</ETag><Size>123</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>b &amp; c</Key><LastModified>2024-08-02T00:00:00Z</LastModified><Size>0</Size>"
      "</Contents></ListBucketResult>");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "a.db.gz");
  EXPECT_EQ((*list)[0].Size, 123);
  EXPECT_EQ((*list)[0].StorageClass, "STANDARD");
  EXPECT_EQ((*list)[0].LastModified.time_since_epoch(), std::chrono::milliseconds(1722473700250));
  EXPECT_EQ((*list)[1].Key, "b & c");

  auto err = ParseListBucketResult("<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "NoSuchBucket: gone");
  EXPECT_FALSE(ParseListBucketResult("<ListBucketResult><Contents>"));
  EXPECT_FALSE(ParseIsoTime("2024-08-01T00:55:00+02:00"));

  EXPECT_EQ(*ParseUploadId("<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>"), "u1");
  EXPECT_EQ(ErrorText("<ok/>"), "");
  EXPECT_EQ(CompleteMultipartBody({"\"e1\"", "\"e2\""}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part>"
            "<PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part><Part><PartNumber>2"
            "</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");
}

// ---- against s3rver ----------------------------------------------------------------------

class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = ::qm::testing::S3rver::Missing(QM_SOURCE_DIR);
    if (!missing.empty()) GTEST_SKIP() << missing;
    server_ = std::make_unique<::qm::testing::S3rver>(QM_SOURCE_DIR, "backups");
    ASSERT_TRUE(server_->ok());
    char tmpl[] = "/tmp/qm_s3client_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Config S3Config() {
    Config c;
    c.access_key_id = ::qm::testing::S3rver::kAccessKey;
    c.secret_access_key = ::qm::testing::S3rver::kSecretKey;
    c.region = "us-east-1";
    c.bucket = "backups";
    c.endpoint = server_->Endpoint();
    return c;
  }
  std::string WriteFile(const std::string& name, size_t size) {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>((i * 7919) % 251));
    return path;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::unique_ptr<::qm::testing::S3rver> server_;
  std::string dir_;
};

TEST_F(S3rverTest, PutsSmallAndMultipartFilesListsAndDeletes) {
  Config config = S3Config();
  config.single_put_limit = 300 << 10;
  config.part_size = 256 << 10;
  Client client(config);
  std::string small = WriteFile("small", 1000);
  std::string large = WriteFile("large", (700 << 10) + 3);  // three parts, the last one short
  ASSERT_TRUE(client.PutFile("2024-08-01T00:55:00+02:00.db.gz", small));
  auto st = client.PutFile("large.db.gz", large);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(Slurp(server_->ObjectFile("2024-08-01T00:55:00+02:00.db.gz")), Slurp(small));
  EXPECT_EQ(Slurp(server_->ObjectFile("large.db.gz")), Slurp(large));

  auto list = client.ListObjects();
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "2024-08-01T00:55:00+02:00.db.gz");
  EXPECT_EQ((*list)[0].Size, 1000);
  EXPECT_EQ((*list)[1].Size, (700 << 10) + 3);
  EXPECT_LT(std::chrono::system_clock::now() - (*list)[1].LastModified, std::chrono::minutes(5));

  ASSERT_TRUE(client.DeleteObject("large.db.gz"));
  EXPECT_TRUE(client.WaitUntilGone("large.db.gz", 5, std::chrono::milliseconds(50)));
  EXPECT_FALSE(client.WaitUntilGone("2024-08-01T00:55:00+02:00.db.gz", 2, std::chrono::milliseconds(10)));
  EXPECT_EQ(client.ListObjects()->size(), 1u);
}

TEST_F(S3rverTest, RefusalsBecomeErrorsWithTheServersCode) {
  std::string small = WriteFile("small", 10);
  // s3rver checks the access key (it does not verify V4 signatures: the tests above do).
  Config unknown_key = S3Config();
  unknown_key.access_key_id = "UNKNOWNKEY";
  unknown_key.secret_access_key = "not-the-secret";
  auto st = Client(unknown_key).PutFile("x", small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.find("PUT x: HTTP status 403, InvalidAccessKeyId: "), 0u)
      << st.error().message;
  EXPECT_EQ(st.error().message.find("not-the-secret"), std::string::npos);

  Config no_bucket = S3Config();
  no_bucket.bucket = "missing";
  no_bucket.single_put_limit = 4;
  no_bucket.part_size = 5;
  st = Client(no_bucket).PutFile("x", small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("NoSuchBucket"), std::string::npos) << st.error().message;
  auto list = Client(no_bucket).ListObjects();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("NoSuchBucket"), std::string::npos);
  EXPECT_FALSE(Client(S3Config()).PutFile("x", dir_ + "/no-such-file"));
  EXPECT_EQ(Client(S3Config()).ListObjects()->size(), 0u);
}

}  // namespace
}  // namespace qm::s3util
