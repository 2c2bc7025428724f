/*
 * Performs blocking HTTP requests through one reusable libcurl handle, limits the size of the
 * reply and can add trust roots. Create reads the optional CA file and builds the State; Do then
 * configures the handle afresh for each request and runs the transfer. While curl_easy_perform
 * runs, libcurl calls back into OnHeader and OnBody, which fill the caller's HttpResponse through
 * a shared Transfer, and into OnSslContext when extra roots exist. Do reads the status code last,
 * once the transfer has succeeded.
 */
#include "acme/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "acme/openssl_util.h"

namespace qm::acme {
namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 0x7F can be.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns a view into the caller's memory, so the result must be copied before that buffer goes
// away. All-blank input gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// State shared by both data callbacks during one Do call; `response` points at a local of Do and
// is not owned.
struct Transfer {
  HttpResponse* response;
  size_t max_body;
  bool too_big = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The limit is inclusive and checked before appending. With max_body 10 and 8 bytes held, a
  // chunk of 2 fits, while a chunk of 3 makes 11 and stops the transfer with the body still at 8.
  if (t->response->body.size() + len > t->max_body) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->response->body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call, not null-terminated and with its line ending.
// Returning anything but `len` would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue, say): forget the headers of the previous one.
    t->response->headers.clear();
    return len;
  }
  // Splitting at the first colon keeps later colons, as in a URL, inside the value. "Retry-After:
  // 120\r\n" is stored as "Retry-After" and "120"; the blank line that ends the headers has no
  // colon and is skipped.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

// Adds the extra roots to the store libcurl has already filled with the system roots, so
// they extend rather than replace the default trust.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<std::vector<X509Ptr>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to each certificate, so `roots` keeps its ownership and can
  // serve later connections.
  for (const X509Ptr& cert : *roots) {
    // A duplicate of a system root fails harmlessly; the store keeps one copy.
    X509_STORE_add_cert(store, cert.get());
  }
  // A failed add leaves an entry in the thread's OpenSSL error queue, which later TLS calls on
  // this thread could mistake for their own failure.
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

struct CurlHttpClient::State {
  Config config;
  CURL* curl = nullptr;
  std::vector<X509Ptr> extra_roots;
  // Also covers a State dropped halfway through Create, when `curl` is still null. The handle is
  // cleaned up before the members are destroyed.
  ~State() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

CurlHttpClient::CurlHttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State type to delete it, and the header only
// declares State.
CurlHttpClient::~CurlHttpClient() = default;

Result<std::unique_ptr<CurlHttpClient>> CurlHttpClient::Create(Config config) {
  auto state = std::make_unique<State>();
  if (!config.extra_ca_file.empty()) {
    std::ifstream in(config.extra_ca_file, std::ios::binary);
    if (!in) return Failf("ACME CA file {}: cannot be read", config.extra_ca_file);
    std::stringstream ss;
    ss << in.rdbuf();
    Result<std::vector<X509Ptr>> roots = CertificatesFromPem(ss.str());
    if (!roots) return Failf("ACME CA file {}: {}", config.extra_ca_file, roots.error().message);
    state->extra_roots = std::move(*roots);
  }
  state->curl = curl_easy_init();
  if (state->curl == nullptr) return Fail("libcurl: cannot create a handle");
  // Moved last, since the error messages above still read config.extra_ca_file.
  state->config = std::move(config);
  return std::unique_ptr<CurlHttpClient>(new CurlHttpClient(std::move(state)));
}

Result<HttpResponse> CurlHttpClient::Do(const HttpRequest& request) {
  CURL* c = state_->curl;
  // Clears the options of the previous request, such as NOBODY or POST, but keeps open connections
  // for reuse.
  curl_easy_reset(c);
  HttpResponse response;
  Transfer transfer{&response, state_->config.max_body};
  char error[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    // curl_slist_append copies the text, so `line` may die here. On failure it returns null and
    // leaves the old list allocated, hence the separate `next`.
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return Fail("libcurl: out of memory");
    }
    headers = next;
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(state_->config.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(state_->config.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, state_->config.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (!state_->extra_roots.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &state_->extra_roots);
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer; `request` must stay unchanged until the transfer ends.
    // The explicit size lets the body contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_slist_free_all(headers);
    return Failf("HTTP method {} not supported", request.method);
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Tested before `rc`, because the abort from OnBody also shows up there as a generic write
  // error.
  if (transfer.too_big) {
    return Failf("{} {}: response larger than {} bytes", request.method, request.url,
                 state_->config.max_body);
  }
  if (rc != CURLE_OK) {
    return Failf("{} {}: {}", request.method, request.url,
                 error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace qm::acme
