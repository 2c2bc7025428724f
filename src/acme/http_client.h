#pragma once
// The HTTP transport under the ACME client: an interface (so protocol tests can play the
// certificate authority in process) and its libcurl implementation.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm::acme {

struct HttpRequest {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header named `name` (case-insensitive), trimmed; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

// Sends one request and returns the final response (redirects are not followed: ACME
// answers carry meaning in Location). Fails only on transport errors; any HTTP status is a
// response. Implementations need not be thread-safe: one caller at a time.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// libcurl over OpenSSL. Verifies servers against the system roots plus, when given, the
// certificates in `extra_ca_file` (PEM), which are trusted by this client only.
// Not thread-safe (one easy handle, reused for keep-alive); use one per thread.
// The process must ignore SIGPIPE (as any server does): signals are off in libcurl
// (CURLOPT_NOSIGNAL) so that it never touches process-wide signal state from a thread.
// libcurl's global initialisation is left to curl_easy_init (thread-safe in the Debian 12
// build); a process that wants it explicit calls curl_global_init in main.
class CurlHttpClient final : public HttpClient {
 public:
  struct Config {
    std::string extra_ca_file;         // empty: system roots only
    std::chrono::seconds timeout{60};  // whole request
    std::chrono::seconds connect_timeout{15};
    size_t max_body = 4 << 20;  // larger bodies fail the request
    std::string user_agent = "quillmere-acme";
  };

  // Fails when the extra CA file cannot be read or holds no certificate.
  static Result<std::unique_ptr<CurlHttpClient>> Create(Config config);
  ~CurlHttpClient() override;

  Result<HttpResponse> Do(const HttpRequest& request) override;

 private:
  struct State;
  explicit CurlHttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::acme
