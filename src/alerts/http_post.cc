/*
 * Sends one JSON body by HTTP POST through libcurl and hands back the status and a size-capped
 * answer. PostJSON sets up a fresh handle, gives Collect a Sink on its own stack to fill, and
 * moves the collected body into the result after the transfer. The call blocks until the exchange
 * ends or a timeout fires.
 */
#include "alerts/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace qm::alerts {
namespace {

struct Sink {
  std::string body;
  size_t max;
};

// Keeps what still fits but reports the full size, as libcurl takes a smaller count for a write
// error and aborts the transfer. With max 10 and 8 bytes held, a 5-byte chunk adds 2 and returns
// 5.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (sink->body.size() < sink->max) {
    sink->body.append(data, std::min(bytes, sink->max - sink->body.size()));
  }
  return bytes;
}

}  // namespace

Result<PostAnswer> PostJSON(const std::string& url, const std::string& json_body,
                            const PostLimits& limits, const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot create an HTTP request");
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  Sink sink{.body = {}, .max = limits.max_answer};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // libcurl does not copy this body, so json_body must stay alive and unchanged until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmere");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    return Fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  PostAnswer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace qm::alerts
