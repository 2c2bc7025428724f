#pragma once
// A small blocking HTTP client for tests (libcurl): one call, one answer, no redirects
// followed unless asked.
#include <map>
#include <string>
#include <vector>

namespace qm::testing {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string error;  // libcurl's error when the request failed
  std::string Header(const std::string& lower_name) const;
  std::vector<std::string> Headers(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::string user, password;        // HTTP Basic when user is non-empty
  bool follow_redirects = false;
  std::string source_address;  // the local address to connect from ("" = any)
  long timeout_ms = 30000;
};

HttpResponse Send(const HttpRequest& req);
HttpResponse Get(const std::string& url, const std::string& user = "",
                 const std::string& password = "");
HttpResponse PostForm(const std::string& url, const std::string& form_body,
                      const std::string& user = "", const std::string& password = "");

// "http://127.0.0.1:<port>" + path
std::string Url(int port, const std::string& path);

}  // namespace qm::testing
