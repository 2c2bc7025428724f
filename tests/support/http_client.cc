/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl handle. Get and PostForm fill in
 * a request and pass it to Send, whose callbacks build up the response while curl_easy_perform
 * runs. The handle is freed before Send returns, so cookies and connections don't carry over
 * between calls. Transport failures are reported in the response's error field.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace qm::testing {
namespace {
// Both callbacks return the full size because libcurl aborts the transfer on any other count.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* res = static_cast<HttpResponse*>(ud);
  // libcurl passes one unterminated line per call: "Content-Type: text/html\r\n" is stored as
  // "content-type" and "text/html", and a line without a colon is dropped.
  std::string line(p, size * n);
  if (line.starts_with("HTTP/")) res->headers.clear();  // a new response (after 1xx/redirect)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    res->headers.emplace_back(name, value);
  }
  return size * n;
}
}  // namespace

// The comparison is exact, so pass the name in lower case. The first of repeated headers wins, and
// an absent header looks like an empty one.
std::string HttpResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

std::vector<std::string> HttpResponse::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

HttpResponse Send(const HttpRequest& req) {
  HttpResponse res;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body that
  // HEAD answers don't have.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // libcurl doesn't copy this buffer, so req.body must outlive the transfer. The explicit size
    // allows zero bytes inside it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  struct curl_slist* hs = nullptr;
  for (auto& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  // A name without a value removes the header, so uploads don't pause for a 100 Continue.
  hs = curl_slist_append(hs, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (!req.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (!req.source_address.empty()) {
    curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + req.source_address).c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) res.error = curl_easy_strerror(rc);
  // Stays 0 when no answer came; a transfer cut off midway can leave both a status and an error.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return res;
}

HttpResponse Get(const std::string& url, const std::string& user, const std::string& password) {
  HttpRequest r;
  r.url = url;
  r.user = user;
  r.password = password;
  return Send(r);
}

HttpResponse PostForm(const std::string& url, const std::string& body, const std::string& user,
                      const std::string& password) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  r.user = user;
  r.password = password;
  return Send(r);
}

std::string Url(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace qm::testing
