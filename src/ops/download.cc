/*
 * Runs one blocking libcurl transfer whose write callback gathers the body in a Sink and enforces
 * the size limit. The outcome is then judged in a fixed order: size, transport error, HTTP status.
 */
#include "ops/download.h"

#include <curl/curl.h>

#include <memory>

namespace qm::ops {
namespace {

struct Sink {
  std::string body;
  size_t max_bytes;
  bool too_large = false;
};

// libcurl may call this many times per transfer. Returning less than it was given makes the
// transfer fail.
size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

Result<std::string> Download(const std::string& url, const DownloadLimits& limits) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot create an HTTP client");
  Sink sink{.body = {}, .max_bytes = limits.max_bytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Stops early when the server announces a larger length; Append catches bodies sent without one.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quillmere-update");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc in general, since an abort by Append would otherwise be reported as a mere
  // write error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Failf("{}: larger than {} bytes", url, limits.max_bytes);
  }
  if (rc != CURLE_OK) return Failf("{}: {}", url, *detail ? detail : curl_easy_strerror(rc));
  // A 404 still ends in CURLE_OK here, so the status needs its own check.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Failf("{}: answered status {}", url, status);
  return std::move(sink.body);
}

}  // namespace qm::ops
