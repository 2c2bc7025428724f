/*
 * Builds the check-in bodies as compact JSON and posts them with libcurl. A Poster owns one easy
 * handle for its whole life and sets the request options again on every call, so the connection
 * can be reused while no pointer from an earlier call is used. Transport failures and unwanted
 * statuses both come back as an error Status.
 */
#include "agent/report.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace qm::agent {
namespace {

// Keeps at most 4096 bytes of the answer: with 4000 stored and 500 arriving, 96 are appended. It
// still reports all bytes as taken, because libcurl aborts the transfer on a smaller count.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  if (s->size() < 4096) s->append(data, std::min(size * n, 4096 - s->size()));
  return size * n;
}

// Invalid UTF-8 (a process may name itself with any bytes) becomes U+FFFD instead of
// making the whole report fail to encode.
std::string Dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string HostBody(const std::string& host_id, const std::string& agent_version,
                     const std::string& external_ip, const MachineInfo& m) {
  nlohmann::json j = {{"host_id", host_id},
                      {"hostname", m.hostname},
                      {"qm_agent_version", agent_version},
                      {"uptime", m.uptime},
                      {"external_ip", external_ip},
                      {"os_version", m.os_version},
                      {"kernel_version", m.kernel_version},
                      {"architecture", m.architecture}};
  return Dump(j);
}

std::string ProcessBody(const std::vector<ProcessInfo>& procs) {
  // Made an array explicitly so that an empty process list is sent as "[]" and not as "null".
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& p : procs) {
    arr.push_back({{"pid", p.pid},
                   {"name", p.name},
                   {"cmd", p.cmd},
                   {"create_time", p.create_time},
                   {"username", p.username}});
  }
  return Dump(arr);
}

Poster::Poster(std::string server, std::string user_agent, std::string key)
    : server_(std::move(server)),
      user_agent_(std::move(user_agent)),
      authorization_(key.empty() ? "" : "Authorization: Bearer " + key),
      curl_(curl_easy_init()) {}

Poster::~Poster() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Status Poster::Post(const std::string& path, const std::string& body) {
  auto* c = static_cast<CURL*>(curl_);
  // The constructor cannot report a failed curl_easy_init, so the null handle turns into an error
  // here.
  if (!c) return Fail("curl could not be set up");
  std::string url = server_ + path;
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!authorization_.empty()) headers = curl_slist_append(headers, authorization_.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, which must stay alive until the transfer ends. The explicit
  // size below spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(c);
  // The list, like the answer buffer, is used during the transfer, so it is freed only now, before
  // either return below.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Failf("POST {}: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 301 ends here as an error, as does a 204.
  if (status != 200) {
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return Failf("POST {}: status {}: {}", url, status, answer);
  }
  return Ok();
}

}  // namespace qm::agent
