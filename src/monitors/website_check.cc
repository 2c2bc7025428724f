// One website check with libcurl: a fresh handle per check, HTTP/1.1 without keep-alive or
// proxy, http and https only (redirects included), verified certificates, bounded time.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "monitors/monitor_settings.h"
#include "monitors/page_util.h"
#include "monitors/website.h"

namespace qm::monitors {
namespace {

// What the TLS verification saw of the leaf certificate of the current check. Set through
// a thread-local pointer because OpenSSL's verify callback carries no user data; a check
// runs entirely on one thread.
struct LeafCert {
  std::string issuer;
  // Unix seconds; 0 until a date has been read.
  int64_t not_after = 0;
};
// Null except while CheckWebsite is inside curl_easy_perform; VerifyCallback then only passes the
// verdict on.
thread_local LeafCert* tls_leaf = nullptr;

// OpenSSL calls this for the certificates of the chain; depth 0 is the server's own. On a redirect
// to another https host it runs again and overwrites the issuer, so the last handshake counts.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  if (tls_leaf && X509_STORE_CTX_get_error_depth(store) == 0) {
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      BIO* bio = BIO_new(BIO_s_mem());
      X509_NAME_print_ex(bio, X509_get_issuer_name(cert), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      // `data` points into the BIO's own memory, so the text must be copied before BIO_free.
      long n = BIO_get_mem_data(bio, &data);
      tls_leaf->issuer.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      std::tm tm{};
      // The certificate time is in GMT, hence timegm; mktime would shift it by the local zone.
      if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) tls_leaf->not_after = timegm(&tm);
    }
  }
  return preverify_ok;  // the decision stays libcurl's
}

// libcurl calls this once its own TLS options are set and before the handshake. Passing the
// current verify mode back in adds the callback without changing how strict verification is.
CURLcode SslContext(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCallback);
  if (const char* extra = std::getenv(kExtraCAEnv); extra && *extra) {
    // A file that fails to load is logged and the check goes on with the roots already in the
    // store.
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), extra) != 1) {
      QM_LOG("ERROR loading {}: {}", kExtraCAEnv, extra);
    }
  }
  return CURLE_OK;
}

// State shared by the two libcurl callbacks and CheckWebsite for one transfer; want_body must be
// set before the transfer starts.
struct Transfer {
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
  std::string body;
  bool want_body = false;
  bool stopped_on_purpose = false;
};

// libcurl hands over one header line per call, not null-terminated. The return value must equal
// the size given, or the transfer is aborted, so skipped lines return it as well.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response in the redirect chain
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Returning less than was offered makes libcurl end with CURLE_WRITE_ERROR; stopped_on_purpose
// lets CheckWebsite tell this from a real failure. Without a keyword the first body bytes already
// stop the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->want_body || t->body.size() >= kMaxKeywordBody) {
    t->stopped_on_purpose = true;  // the response is complete enough; stop reading
    return 0;
  }
  // The last chunk is cut to fit: with 16777000 of 16777216 bytes stored, 216 more are kept. The
  // full size is still returned, so the stop comes with the next chunk.
  size_t room = kMaxKeywordBody - t->body.size();
  t->body.append(data, std::min(room, size * n));
  return size * n;
}

std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string SchemeOf(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos) return "";
  return Lower(std::string(url.substr(0, pos)));
}

// The URL with any user:password part masked, for the process log and stored error texts.
std::string Redacted(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return url;
  start += 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

}  // namespace

// Upper case at the start and after each hyphen, lower case elsewhere: "x-api-KEY" becomes
// "X-Api-Key".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

std::string HeadersJSON(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::vector<std::string>> by_name;
  // Spellings that differ in case merge here, so "set-cookie" and "Set-Cookie" share one array,
  // with values in order of arrival.
  for (const auto& [k, v] : headers) by_name[CanonicalHeaderName(k)].push_back(v);
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : by_name) j[k] = v;
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

// Refuses other schemes, runs one transfer, then fills the result from the handle and the
// callbacks' data. Failures are returned in Error, and the response fields are then left at their
// defaults.
models::WebsiteMonitorLog CheckWebsite(const models::WebsiteMonitor& monitor) {
  // A steady clock, so setting the system time during a check does not distort ResponseTime.
  auto start = std::chrono::steady_clock::now();
  models::WebsiteMonitorLog r;
  r.WebsiteMonitorID = monitor.Model.ID;
  r.Method = "GET";
  const std::string shown = Redacted(monitor.URL);
  QM_LOG("fetching {}", text::QuoteCut(shown));
  std::string scheme = SchemeOf(monitor.URL);
  // Checked before libcurl sees the URL, since libcurl would guess a scheme where none is given.
  if (scheme != "http" && scheme != "https") {
    r.Error = "Get " + text::Quote(shown) + ": unsupported protocol scheme " + text::Quote(scheme);
    QM_LOG("ERROR {}", r.Error);
    return r;
  }
  CURL* h = curl_easy_init();
  if (!h) {
    r.Error = "cannot create an HTTP client";
    return r;
  }
  Transfer t;
  t.want_body = !monitor.Keyword.empty();
  LeafCert leaf;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* req_headers = curl_slist_append(nullptr, "Connection: close");
  curl_easy_setopt(h, CURLOPT_URL, monitor.URL.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // The limit counts requests and libcurl counts redirects: 10 requests are the first one plus 9
  // redirects.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRequestsPerChain - 1);
  const long timeout_ms = static_cast<long>(TimeoutSecondsOf(monitor)) * 1000;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // This limit covers the whole transfer, redirects and connecting included, so the two limits do
  // not add up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which would not work with checks on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SslContext);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, req_headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillmere-Monitor/1.0");
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Must be set on the thread that performs the transfer, and cleared afterwards because `leaf`
  // dies with this call.
  tls_leaf = &leaf;
  CURLcode rc = curl_easy_perform(h);
  tls_leaf = nullptr;
  // A transfer that OnBody cut short still counts as a response, since its status and headers have
  // arrived.
  bool responded = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_on_purpose);
  if (!responded) {
    r.Error = "Get " + text::Quote(shown) + ": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      r.Error = "Get " + text::Quote(shown) + ": stopped after " +
                std::to_string(kMaxRequestsPerChain) + " requests";
    }
    QM_LOG("ERROR {}", r.Error);
  } else {
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    // The string belongs to the handle, so it is copied into the result before the cleanup below.
    if (ip && *ip) {
      r.RemoteIP = ip;
      // An IPv6 address gets brackets to keep its colons apart from the port: "::1" and 443 are
      // logged as "[::1]:443".
      QM_LOG("resolved to: {}", r.RemoteIP.find(':') != std::string::npos
                                    ? "[" + r.RemoteIP + "]:" + std::to_string(port)
                                    : r.RemoteIP + ":" + std::to_string(port));
    }
    r.ResponseHeaders = HeadersJSON(t.headers);
    long status = 0, version = 0;
    curl_off_t length = -1;
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    // The length the server declared, not the bytes read, so an early stop does not change it;
    // libcurl gives -1 when it is unknown.
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    r.StatusCode = status;
    r.Proto = version == CURL_HTTP_VERSION_1_0 ? "HTTP/1.0" : "HTTP/1.1";
    r.ContentLength = length;
    // Taken from the last URL after redirects. A chain that passes through https but ends on http
    // must not report the earlier host's certificate, hence the test below.
    r.Scheme = SchemeOf(effective ? effective : monitor.URL);
    if (r.Scheme == "https") {
      r.TLSIssuer = leaf.issuer;
      r.TLSNotAfter = leaf.not_after;
    }
    if (!monitor.Keyword.empty()) {
      // Only the stored part of the body is searched, so a keyword past the size limit counts as
      // not found.
      r.KeywordFound = monitor.CaseSensitive
                           ? t.body.find(monitor.Keyword) != std::string::npos
                           : Lower(t.body).find(Lower(monitor.Keyword)) != std::string::npos;
    }
  }
  r.ResponseTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
  // libcurl uses the list itself without copying it, so it can be freed only after the transfer.
  curl_slist_free_all(req_headers);
  curl_easy_cleanup(h);
  return r;
}

// The start time is taken before the fetch: a check begun at 100 that takes 4 seconds records 100.
// After a failed check the result is stored but last_check keeps its old value, both in `monitor`
// and in the table.
void Do(sql::Db& db, models::WebsiteMonitor& monitor) {
  int64_t started = NowUnix();
  models::WebsiteMonitorLog r = CheckWebsite(monitor);
  bool responded = r.Error.empty();
  if (auto st = record::Insert(db, r); !st) QM_LOG("ERROR storing check result: {}", st.error().message);
  if (!responded) return;
  monitor.LastCheck = started;
  // Names its columns because the monitor may have been edited during the fetch; writing back the
  // whole record would undo that edit.
  auto res = db.Run("UPDATE website_monitors SET last_check = ?, updated_at = ? WHERE id = ?",
                    {started, timefmt::NowDbTime(), static_cast<int64_t>(monitor.Model.ID)});
  if (!res) QM_LOG("ERROR saving last check of monitor {}: {}", monitor.Model.ID, res.error().message);
}

}  // namespace qm::monitors
