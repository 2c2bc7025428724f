/*
 * Compresses a batch and posts it with libcurl, turning the outcome into a Status the caller can
 * act on. Gzip() runs first and its result is the body for Post(), which announces that encoding
 * in its headers. The poster keeps one curl handle for its lifetime so connections can be reused,
 * while the headers and the answer buffer belong to a single call. During a transfer curl calls
 * back into Collect() for the answer and Progress() for cancellation.
 */
#include "agent/log_post.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>

#include "agent/options.h"
#include "core/log.h"

namespace qm::agent {
namespace {

// Keeps the first 4096 bytes of the answer: with 4000 held, 96 of the next 500 are added. The full
// count is returned even so, because curl treats a smaller one as a write error and aborts.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() < 4096) s->append(data, std::min(size * n, 4096 - s->size()));
  return size * n;
}

// A nonzero return makes curl_easy_perform() stop with an error, which Post() reports like a
// failed transfer.
int Progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<std::function<bool()>*>(cancelled))() ? 1 : 0;
}

}  // namespace

std::string Gzip(const std::string& text) {
  z_stream z{};
  // Fastest level: the batch goes over a network once; the agent's CPU matters more.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound() gives the worst case for the settings just initialised, so it must follow
  // deflateInit2(); with that much room a single Z_FINISH call can complete the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // The bound is usually larger than the result, so the unused tail is cut off.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

LogPoster::LogPoster(std::string url, std::string user_agent, std::function<bool()> cancelled)
    : url_(std::move(url)),
      user_agent_(std::move(user_agent)),
      cancelled_(std::move(cancelled)),
      curl_(curl_easy_init()) {}

LogPoster::~LogPoster() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Status LogPoster::Post(const std::string& body) {
  auto* c = static_cast<CURL*>(curl_);
  if (!c) return Fail("curl could not be set up");
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-ndjson");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  // No "Expect: 100-continue" round trip before each batch.
  headers = curl_slist_append(headers, "Expect:");
  // The options are set anew in each call, since several point to the body, headers and answer of
  // this call alone.
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // Compressed data may hold null bytes, so curl needs the size instead of measuring a C string.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // Without this curl never calls the progress function, and cancelling would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled_);
  CURLcode rc = curl_easy_perform(c);
  // curl does not copy the list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  const std::string where = RedactedURL(url_);
  if (rc != CURLE_OK) return Failf("POST {}: {}", where, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  if (status >= 200 && status < 300) return Ok();
  if (status == 400 && answer.find("\"logs_ingested\"") != std::string::npos) {
    QM_LOG("WARN: POST {}: the server refused part of a batch: {}", where, answer);
    return Ok();
  }
  // Redirects land here too, since curl is not told to follow them.
  return Failf("POST {}: status {}: {}", where, status, answer);
}

}  // namespace qm::agent
