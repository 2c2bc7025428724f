#pragma once
// A small S3 client over libcurl: put a file (one PUT up to `single_put_limit`, a multipart
// upload above it), list a bucket's first page, delete an object, wait until it is gone.
//
// Requests are signed with AWS Signature Version 4 by libcurl (CURLOPT_AWS_SIGV4); the
// payload's SHA-256 goes in x-amz-content-sha256, which S3 requires and libcurl does not add.
// Every body is sent from memory with its own Content-Type, so what is signed is what is
// sent. Transport failures and 5xx answers are retried a bounded number of times; 4xx are
// not. Credentials are never logged and never part of an error text.
//
// Addressing: without an endpoint, https://<bucket>.s3.<region>.amazonaws.com/<key>; with
// one (any S3-compatible store), path style <endpoint>/<bucket>/<key>.
//
// Thread safety: a Client holds only its configuration; calls may run on any thread.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "s3util/xml.h"

namespace qm::s3util {

struct Config {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string bucket;
  std::string endpoint;  // e.g. "http://127.0.0.1:4568"; empty = AWS
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole-request limit; a part or single PUT of 64 MiB needs about 1 MB/s to make it.
  std::chrono::milliseconds request_timeout{120'000};
  int max_attempts = 3;  // first try + retries on transport failures and 5xx
  std::chrono::milliseconds retry_pause{500};  // doubled after each retry
  size_t single_put_limit = size_t{64} << 20;
  size_t part_size = size_t{16} << 20;  // S3 wants ≥ 5 MiB for every part but the last
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value", signed with the rest
  std::string body;
  std::string content_type;  // with a body
  // "host:port:connect-host:connect-port" (CURLOPT_CONNECT_TO); tests only.
  std::string connect_to;
  // When set, the answer's body is written here instead of Response::body (no size cap).
  std::FILE* sink = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string Header(const std::string& lower_name) const;
};

// One signed request with retries; fails on a transport error (after the retries). Any HTTP
// status is a response.
Result<Response> SendSigned(const Config& config, const Request& request);

class Client {
 public:
  explicit Client(Config config) : config_(std::move(config)) {}

  // Uploads the file at `path` under `key`. A failed multipart upload is aborted, so no
  // half-written object or stray parts are left.
  Status PutFile(const std::string& key, const std::string& path);
  // The first page of the bucket's listing (up to 1000 objects).
  Result<std::vector<Object>> ListObjects();
  // Every object whose key starts with `prefix`, page after page (at most `max_pages` pages
  // of up to 1000). With `delimiter` ("/"), keys holding it after the prefix are left out:
  // prefix "" and delimiter "/" list the bucket's root only.
  Result<std::vector<Object>> ListAll(const std::string& prefix, const std::string& delimiter = "",
                                      int max_pages = 100);
  // Downloads `key` into a new file at `path` (streamed, any size); a failure removes it.
  Status GetFile(const std::string& key, const std::string& path);
  Status DeleteObject(const std::string& key);
  // HEAD until the object is gone (404), polling up to `attempts` times.
  Status WaitUntilGone(const std::string& key, int attempts = 20,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

  // The URL of `key` (URI-encoded) with an optional query ("a=b&c=d", already encoded).
  std::string ObjectUrl(const std::string& key, const std::string& query = "") const;
  const Config& config() const { return config_; }

 private:
  Result<Response> Send(Request request) const;
  Status PutBody(const std::string& key, std::string body);
  Status PutMultipart(const std::string& key, const std::string& path, uint64_t size);

  Config config_;
};

}  // namespace qm::s3util
