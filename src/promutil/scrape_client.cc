#include "promutil/scrape_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/text.h"

namespace qm::promutil {
namespace {

struct Transfer {
  std::string body;
  size_t limit = 0;
  bool too_large = false;
  const std::stop_token* stop = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop->stop_requested() ? 1 : 0;
}

// The scheme of the URL, lower-cased ("" when there is none).
std::string SchemeOf(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return "";
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// The URL without its user information, for error texts that are shown and logged.
std::string Redacted(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "xxxxx@" + url.substr(at + 1);
}

}  // namespace

Result<std::string> FetchBody(const std::string& user, const std::string& password,
                              const std::string& url, const ScrapeOptions& options) {
  std::string scheme = SchemeOf(url);
  if (scheme != "http" && scheme != "https") {
    return Failf("Get {}: unsupported protocol scheme {}", text::Quote(Redacted(url)),
                 text::Quote(scheme));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("Get: cannot create an HTTP client");
  std::string auth = "Authorization: Basic " + text::Base64Encode(user + ":" + password);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, auth.c_str()), curl_slist_free_all);

  Transfer t;
  t.limit = options.max_body_bytes;
  t.stop = &options.stop;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 9L);  // 10 requests in one chain
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = t.too_large ? fmt::format("body larger than {} bytes", t.limit)
                      : error[0] ? std::string(error)
                                 : std::string(curl_easy_strerror(rc));
    return Failf("Get {}: {}", text::Quote(Redacted(url)), why);
  }
  return std::move(t.body);
}

Result<Families> FromURLWithBasicAuth(const std::string& user, const std::string& password,
                                      const std::string& url, const ScrapeOptions& options) {
  auto body = FetchBody(user, password, url, options);
  if (!body) return std::unexpected(body.error());
  return ParseText(*body);
}

}  // namespace qm::promutil
