/*
 * Turns object operations into signed HTTP requests and their answers into a Status or a parsed
 * value. Most calls build a Request from Make and ObjectUrl and pass it through Send to
 * SendSigned, which repeats SendOnce until the answer is final. SendOnce sets up a new curl handle
 * for each attempt, and two callbacks fill the Response through a Capture on its stack. GetFile
 * calls SendOnce directly and runs its own retries, because each attempt must start with an empty
 * file. A multipart upload has a fixed order: create, parts, complete, with an abort after a
 * failure.
 */
#include "s3util/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "s3util/encoding.h"

namespace qm::s3util {
namespace {

// Answers bigger than this are cut off: a listing of 1000 keys is well under it.
constexpr size_t kMaxAnswer = size_t{16} << 20;

// The state both curl callbacks share during one transfer. It owns neither pointer: the response
// lives in SendOnce and the sink belongs to the caller.
struct Capture {
  Response* response;
  std::FILE* sink = nullptr;
  bool too_big = false;
};

// Returning fewer bytes than were handed in makes libcurl stop the transfer with a write error. A
// short fwrite, as on a full disk, thus ends a download early.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Capture*>(user);
  if (c->sink != nullptr) return std::fwrite(data, 1, size * n, c->sink);
  // Checked before appending, so the body never grows past 16777216 bytes; an answer of exactly
  // that size still passes.
  if (c->response->body.size() + size * n > kMaxAnswer) {
    c->too_big = true;
    return 0;
  }
  c->response->body.append(data, size * n);
  return size * n;
}

// libcurl calls this once per header line, the status line and the closing blank line included. A
// line such as `ETag: "abc"` is stored as "etag" with the value `"abc"`, quotes kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Capture*>(user);
  std::string_view line(data, size * n);
  // Response::Header returns the first match, so fields kept from an interim answer could hide
  // those of the final one.
  if (line.starts_with("HTTP/")) c->response->headers.clear();  // 100 Continue, then the answer
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    c->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Makes one attempt. Any HTTP status comes back as a Response; only a failure of curl or an
// oversized body is an error. With a sink set, the body stays empty even for an error answer.
Result<Response> SendOnce(const Config& config, const Request& req) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail("curl_easy_init failed");
  CURL* c = curl.get();
  Response response;
  Capture capture{&response, req.sink};
  std::string sigv4 = "aws:amz:" + config.region + ":s3";

  curl_slist* raw = nullptr;
  for (const auto& h : req.headers) raw = curl_slist_append(raw, h.c_str());
  // Sent for requests without a body too, with the hash of the empty string.
  raw = curl_slist_append(raw, ("x-amz-content-sha256: " + Sha256Hex(req.body)).c_str());
  // An empty PUT or POST needs a type as well: libcurl would otherwise label it as form data.
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    std::string type = req.content_type.empty() ? "application/octet-stream" : req.content_type;
    raw = curl_slist_append(raw, ("Content-Type: " + type).c_str());
  }
  // libcurl keeps only the pointer to a header list, so the list must live until the transfer
  // ends. The same holds for connect_to, which is why it is declared outside the `if`.
  std::unique_ptr<curl_slist, CurlFree> headers(raw);
  std::unique_ptr<curl_slist, CurlFree> connect_to;
  if (!req.connect_to.empty()) {
    connect_to.reset(curl_slist_append(nullptr, req.connect_to.c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The endpoint comes from the configuration; this keeps it from selecting another scheme that
  // libcurl supports, such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(c, CURLOPT_USERNAME, config.access_key_id.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, config.secret_access_key.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl_easy_setopt is variadic and reads a long here, so the casts are required.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmere-backup");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &capture);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &capture);
  // Setting only the method name to HEAD would leave libcurl waiting for a body that never comes.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT" || req.method == "POST") {
    // From memory: libcurl signs the same bytes it sends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    // With an explicit size, zero bytes inside the body are sent too; without it libcurl would
    // measure the data with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Setting the post fields makes the request a POST; this replaces the verb, so a PUT takes the
    // same path from memory.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // Tested before `rc`, which in this case holds only a general write error.
  if (capture.too_big) return Failf("{} answer larger than {} bytes", req.method, kMaxAnswer);
  if (rc != CURLE_OK) return Failf("{}", curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// "<status> <Code>: <Message>" of a failed answer.
std::string Describe(const Response& r) {
  std::string text = ErrorText(r.body);
  return text.empty() ? fmt::format("HTTP status {}", r.status)
                      : fmt::format("HTTP status {}, {}", r.status, text);
}

// Redirects are not followed, so a 3xx answer counts as a failure, and SendSigned does not retry
// it.
bool Success(const Response& r) { return r.status >= 200 && r.status < 300; }

Request Make(std::string method, std::string url, std::string body = "",
             std::string content_type = "") {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Returns exactly `size` bytes or an error, so a file that shrinks during an upload is noticed.
// The file is opened anew for each range, and no handle stays open between parts.
Result<std::string> ReadRange(const std::string& path, uint64_t offset, size_t size) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("open {}: cannot read", path);
  f.seekg(static_cast<std::streamoff>(offset));
  std::string out(size, '\0');
  f.read(out.data(), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(f.gcount()) != size) return Failf("read {}: short read", path);
  return out;
}

}  // namespace

// The comparison is exact, so pass the name in lower case. A missing header and an empty one both
// give "".
std::string Response::Header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return "";
}

// With the defaults it sleeps 500 ms after the first failure and 1000 ms after the second, then
// returns the third result whatever it is. A last 503 therefore comes back as a response, and
// callers must check the status.
Result<Response> SendSigned(const Config& config, const Request& request) {
  auto pause = config.retry_pause;
  int attempts = std::max(config.max_attempts, 1);
  for (int attempt = 1;; ++attempt) {
    auto r = SendOnce(config, request);
    bool retry = !r || r->status >= 500;
    if (!retry || attempt >= attempts) return r;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

std::string Client::ObjectUrl(const std::string& key, const std::string& query) const {
  std::string url;
  if (config_.endpoint.empty()) {
    url = "https://" + config_.bucket + ".s3." + config_.region + ".amazonaws.com/" +
          UriEncode(key, true);
  } else {
    // Trailing slashes are dropped so that the join below has just one. An empty key leaves the
    // bucket's own URL, which the listings use.
    std::string base = config_.endpoint;
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + "/" + UriEncode(config_.bucket, false) + "/" + UriEncode(key, true);
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

Result<Response> Client::Send(Request request) const { return SendSigned(config_, request); }

Status Client::PutFile(const std::string& key, const std::string& path) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return Failf("open {}: {}", path, ec.message());
  // The limit is inclusive. With the defaults, 64 MiB goes up in one PUT, and one byte more makes
  // five parts, the last of 1 byte. An empty file always takes this branch, so a multipart upload
  // has at least one part.
  if (size <= config_.single_put_limit) {
    auto body = ReadRange(path, 0, static_cast<size_t>(size));
    if (!body) return std::unexpected(body.error());
    return PutBody(key, std::move(*body));
  }
  return PutMultipart(key, path, size);
}

Status Client::PutBody(const std::string& key, std::string body) {
  auto r = Send(Make("PUT", ObjectUrl(key), std::move(body)));
  if (!r) return Failf("PUT {}: {}", key, r.error().message);
  if (!Success(*r)) return Failf("PUT {}: {}", key, Describe(*r));
  return Ok();
}

Status Client::PutMultipart(const std::string& key, const std::string& path, uint64_t size) {
  // The "=" is written out because the signature's canonical query gives a parameter without a
  // value an empty one.
  auto created = Send(Make("POST", ObjectUrl(key, "uploads=")));
  if (!created) return Failf("create multipart upload {}: {}", key, created.error().message);
  if (!Success(*created)) return Failf("create multipart upload {}: {}", key, Describe(*created));
  auto upload_id = ParseUploadId(created->body);
  if (!upload_id) return Failf("create multipart upload {}: {}", key, upload_id.error().message);
  std::string id_query = "uploadId=" + UriEncode(*upload_id, false);

  // A lambda, so that each early return inside it leads to the single abort below.
  auto upload = [&]() -> Status {
    std::vector<std::string> etags;
    // At least 1, or a part size of 0 would keep the loop from advancing.
    size_t part_size = std::max<size_t>(config_.part_size, 1);
    // Holds one part in memory at a time. A 70 MiB file with 16 MiB parts gives four full parts
    // and one of 6 MiB.
    for (uint64_t offset = 0; offset < size; offset += part_size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(part_size, size - offset));
      auto body = ReadRange(path, offset, n);
      if (!body) return std::unexpected(body.error());
      // Part numbers start at 1, and `etags` doubles as the counter: the tag at index 0 belongs to
      // part 1, so tags must be added in upload order.
      std::string query = fmt::format("partNumber={}&{}", etags.size() + 1, id_query);
      auto r = Send(Make("PUT", ObjectUrl(key, query), std::move(*body)));
      if (!r) return Failf("upload part {} of {}: {}", etags.size() + 1, key, r.error().message);
      if (!Success(*r)) return Failf("upload part {} of {}: {}", etags.size() + 1, key, Describe(*r));
      std::string etag = r->Header("etag");
      if (etag.empty()) return Failf("upload part {} of {}: no ETag", etags.size() + 1, key);
      etags.push_back(etag);
    }
    auto r = Send(Make("POST", ObjectUrl(key, id_query), CompleteMultipartBody(etags),
                       "application/xml"));
    if (!r) return Failf("complete multipart upload {}: {}", key, r.error().message);
    // S3 may answer 200 and still report an error in the body.
    std::string error = ErrorText(r->body);
    if (!Success(*r) || !error.empty()) {
      return Failf("complete multipart upload {}: {}", key, Describe(*r));
    }
    return Ok();
  };
  Status st = upload();
  // The abort's own result is dropped, so the caller gets the error that ended the upload.
  if (!st) {
    // Abort, so the parts stored so far are not kept (and billed) forever.
    (void)Send(Make("DELETE", ObjectUrl(key, id_query)));
  }
  return st;
}

Result<std::vector<Object>> Client::ListObjects() {
  std::string url = ObjectUrl("", "list-type=2");
  auto r = Send(Make("GET", url));
  if (!r) return Failf("list bucket {}: {}", config_.bucket, r.error().message);
  if (!Success(*r)) return Failf("list bucket {}: {}", config_.bucket, Describe(*r));
  return ParseListBucketResult(r->body);
}

// Follows continuation tokens until a page comes without one. Any failed page fails the whole
// call, so a caller never takes a partial list for a complete one.
Result<std::vector<Object>> Client::ListAll(const std::string& prefix, const std::string& delimiter,
                                            int max_pages) {
  std::vector<Object> out;
  std::string token;
  for (int page = 0; page < max_pages; ++page) {
    // Parameters in name order, as the signature's canonical query wants them.
    std::string query;
    if (!token.empty()) query += "continuation-token=" + UriEncode(token, false) + "&";
    if (!delimiter.empty()) query += "delimiter=" + UriEncode(delimiter, false) + "&";
    query += "list-type=2";
    if (!prefix.empty()) query += "&prefix=" + UriEncode(prefix, false);
    auto r = Send(Make("GET", ObjectUrl("", query)));
    if (!r) return Failf("list bucket {}: {}", config_.bucket, r.error().message);
    if (!Success(*r)) return Failf("list bucket {}: {}", config_.bucket, Describe(*r));
    auto parsed = ParseListBucketPage(r->body);
    if (!parsed) return std::unexpected(parsed.error());
    // The search starts after the prefix, so a delimiter inside the prefix does not count. With
    // prefix "db/" and delimiter "/", "db/a" is kept and "db/x/b" is skipped.
    for (auto& o : parsed->objects) {
      // Stores that ignore the delimiter still give the right answer.
      if (!delimiter.empty() && o.Key.find(delimiter, prefix.size()) != std::string::npos) continue;
      if (o.Key.starts_with(prefix)) out.push_back(std::move(o));
    }
    if (parsed->next_token.empty()) return out;
    token = std::move(parsed->next_token);
  }
  // Reached only if the last allowed page still names a next one; a listing that fills exactly
  // `max_pages` pages succeeds.
  return Failf("list bucket {}: more than {} pages under {}", config_.bucket, max_pages,
               prefix.empty() ? "the root" : prefix);
}

Status Client::GetFile(const std::string& key, const std::string& path) {
  auto pause = config_.retry_pause;
  int attempts = std::max(config_.max_attempts, 1);
  for (int attempt = 1;; ++attempt) {
    // Mode "wb" empties the file at each attempt, so bytes from a broken transfer never precede
    // those of the next. An existing file at `path` is lost even if the download fails.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return Failf("create {}: cannot write", path);
    Request req = Make("GET", ObjectUrl(key));
    req.sink = f.get();
    auto r = SendOnce(config_, req);
    // Buffered data may hit a write error only when flushed, after the transfer has already
    // succeeded. Both checks need the open file, so they come before the reset.
    bool flushed = std::fflush(f.get()) == 0 && !std::ferror(f.get());
    // Closed here so the file can be read back, removed or reopened below.
    f.reset();
    if (r && Success(*r) && flushed) return Ok();
    bool retry = !r || r->status >= 500;
    if (!retry || attempt >= attempts) {
      std::string why;
      if (!r) {
        why = r.error().message;
      } else if (!Success(*r)) {
        // The error document went to the file: small, read it back for the message.
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        // With a sink the response has no body, so up to 65536 bytes of the file are put there for
        // Describe.
        r->body = body.substr(0, 64 << 10);
        why = Describe(*r);
      } else {
        why = "writing " + path + " failed";
      }
      // A failed removal is ignored, so the download's own error is the one reported.
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return Failf("GET {}: {}", key, why);
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// S3 also answers with success for a key that does not exist, so deleting twice is no error. The
// error text does not name the key, unlike that of the other calls.
Status Client::DeleteObject(const std::string& key) {
  auto r = Send(Make("DELETE", ObjectUrl(key)));
  if (!r) return Fail(r.error().message);
  if (!Success(*r)) return Fail(Describe(*r));
  return Ok();
}

// Pauses only between checks: the default 20 attempts sleep 19 times, 19 seconds in all, plus the
// time of the requests. With no attempts it fails without sending anything.
Status Client::WaitUntilGone(const std::string& key, int attempts,
                             std::chrono::milliseconds interval) {
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(interval);
    auto r = Send(Make("HEAD", ObjectUrl(key)));
    // Only a 404 ends the wait early; any other answer, or a failed request, uses up one check.
    if (r && r->status == 404) return Ok();
  }
  return Failf("object {} still exists after {} checks", key, attempts);
}

}  // namespace qm::s3util
