/*
 * Checks an e-mail channel, composes the message and delivers it over SMTP with libcurl. SendMail
 * runs ValidateMail first, and MailText depends on that: it writes the addresses into the header
 * lines as they are. Recipients splits the list for the check, for the To line and for the
 * envelope, so the three agree. libcurl pulls the finished text through Read, with a Source on
 * SendMail's stack as the cursor. No state is shared between calls.
 */
#include "alerts/smtp.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/log.h"
#include "core/text.h"

namespace qm::alerts {
namespace {

constexpr const char* kExtraCAEnv = "QM_TEST_EXTRA_CA_FILE";

// Strips spaces and tabs only. A line break stays in the address, where PlainMailbox refuses it.
std::string Trim(std::string_view s) {
  const char* ws = " \t";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Line breaks become spaces first, since one inside the subject would start a new header line.
// Pure ASCII is sent as it is; a subject such as "Größe" has bytes from 0x80 up and is wrapped as
// a base64 encoded word.
std::string EncodedSubject(std::string_view subject) {
  std::string one_line(subject);
  for (char& c : one_line)
    if (c == '\r' || c == '\n') c = ' ';
  if (Ascii(one_line)) return one_line;
  return "=?UTF-8?B?" + text::Base64Encode(one_line) + "?=";
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// libcurl calls this before the TLS handshake. The pointer is an SSL_CTX only when libcurl is
// built on OpenSSL or a compatible library.
CURLcode SslContext(CURL*, void* ssl_ctx, void*) {
  if (const char* extra = std::getenv(kExtraCAEnv); extra && *extra) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // Adds to the certificates libcurl has loaded and does not replace them. A file that cannot be
    // read is only logged, and the connection goes on with the others.
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), extra) != 1) {
      QM_LOG("ERROR loading {}: {}", kExtraCAEnv, extra);
    }
  }
  return CURLE_OK;
}

// A view, not a copy: the message must outlive the transfer. `at` counts the bytes already handed
// out.
struct Source {
  std::string_view data;
  size_t at = 0;
};

// Returning 0 tells libcurl that the upload is complete. A 25-byte message read through a 16-byte
// buffer gives 16, then 9, then 0.
size_t Read(char* out, size_t size, size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  size_t len = std::min(size * n, src->data.size() - src->at);
  std::memcpy(out, src->data.data() + src->at, len);
  src->at += len;
  return len;
}

}  // namespace

std::vector<std::string> Recipients(std::string_view list) {
  std::vector<std::string> out;
  size_t pos = 0;
  // `<=` is fine because substr accepts a start equal to the size, as after a trailing comma. The
  // last piece sets end to the size and pos one past it, which ends the loop. "a,;b" gives "a", an
  // empty piece that is dropped, and "b".
  while (pos <= list.size()) {
    size_t end = list.find_first_of(",;", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string r = Trim(list.substr(pos, end - pos));
    if (!r.empty()) out.push_back(r);
    pos = end + 1;
  }
  return out;
}

bool PlainMailbox(std::string_view a) {
  size_t at = a.find('@');
  // Exactly one @, with at least one character on each side.
  if (at == std::string_view::npos || at == 0 || at + 1 >= a.size() || a.find('@', at + 1) != a.npos) {
    return false;
  }
  for (unsigned char c : a) {
    // The test against ' ' has to come first: it also catches a zero byte, which strchr would find
    // as the terminator of its list. Commas and semicolons would split the recipient list, and
    // angle brackets would end the <…> that SendMail puts around an address. Bytes from 0x80 up
    // are accepted.
    if (c <= ' ' || c == 0x7f || std::strchr("<>,;:\"()[]\\", c)) return false;
  }
  return true;
}

Status ValidateMail(const models::NotificationChannel& c) {
  const std::string& s = c.SMTPServer;
  if (!(s.starts_with("smtp://") || s.starts_with("smtps://")) || s.find_first_of(" \r\n") != s.npos ||
      s.size() <= 8) {
    return Fail("the SMTP server must be smtp://host:port or smtps://host:port");
  }
  // Empty is allowed and is treated like starttls: SendMail only asks for "none".
  if (!c.SMTPSecurity.empty() && c.SMTPSecurity != "starttls" && c.SMTPSecurity != "none") {
    return Fail("the SMTP security must be starttls or none");
  }
  if (!PlainMailbox(c.MailFrom)) return Fail("the sender must be an address like alerts@example.com");
  auto to = Recipients(c.MailTo);
  if (to.empty()) return Fail("at least one recipient is required");
  // One bad address refuses the whole mail; there is no partial delivery to the good ones.
  for (const auto& r : to) {
    if (!PlainMailbox(r)) return Fail("not an e-mail address: " + text::QuoteCut(r, 80));
  }
  if (c.SMTPUser.find_first_of("\r\n") != std::string::npos) return Fail("the SMTP user holds a line break");
  return Ok();
}

// Expects a channel that has passed ValidateMail. The date is a parameter, so a fixed one gives
// the same text each time.
std::string MailText(const models::NotificationChannel& c, std::string_view subject,
                     std::string_view body, std::chrono::system_clock::time_point date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  // Broken down as UTC, which is what the literal +0000 in the format states.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  // The clock reading in nanoseconds makes the Message-ID, so mails composed at different readings
  // get different ids.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
  std::string domain = c.MailFrom.substr(c.MailFrom.find('@') + 1);
  // The header block ends with an empty line, which separates it from the body. The body is
  // declared as 8bit UTF-8 and its bytes are not encoded.
  std::string out = "From: " + c.MailFrom + "\r\nTo: " + Join(Recipients(c.MailTo), ", ") +
                    "\r\nSubject: " + EncodedSubject(subject) + "\r\nDate: " + when +
                    "\r\nMessage-ID: <" + std::to_string(ns) + ".alert@" + domain +
                    ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8"
                    "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  for (size_t i = 0; i < body.size(); ++i) {
    char ch = body[i];
    // Carriage returns are dropped and each \n is written as \r\n, so both line endings come out
    // alike: "a\r\nb\nc" becomes "a\r\nb\r\nc".
    if (ch == '\r') continue;
    if (ch == '\n') out += "\r\n";
    else out += ch;
  }
  // The text must end with a line break. An empty body already does, through the blank line after
  // the headers.
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

Result<MailReceipt> SendMail(const models::NotificationChannel& c, std::string_view subject,
                             std::string_view body, std::chrono::milliseconds timeout) {
  if (auto st = ValidateMail(c); !st) return std::unexpected(st.error());
  std::string message = MailText(c, subject, body, std::chrono::system_clock::now());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("cannot create an SMTP request");
  curl_slist* rcpt = nullptr;
  for (const auto& r : Recipients(c.MailTo)) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  // libcurl does not copy the recipient list, the read cursor or the error buffer, so all three
  // have to live until the transfer is over. The option strings it does copy.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_list(rcpt, curl_slist_free_all);
  const std::string from = "<" + c.MailFrom + ">";
  Source src{.data = message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, c.SMTPServer.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (c.SMTPServer.starts_with("smtp://") && c.SMTPSecurity != "none") {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, SslContext);
  // Without a user no login is attempted, and a stored password is ignored.
  if (!c.SMTPUser.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, c.SMTPUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, c.SMTPPassword.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt_list.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Read);
  curl_easy_setopt(h, CURLOPT_READDATA, &src);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Covers the whole exchange, connecting included. libcurl reads 0 as no limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which matters when sends run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  // Stays 0 when the server never replied, for example on a refused connection.
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    // libcurl does not fill the buffer for every failure; the general text for the code steps in
    // then.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (!c.SMTPPassword.empty()) {
      for (size_t at = why.find(c.SMTPPassword); at != std::string::npos; at = why.find(c.SMTPPassword)) {
        why.replace(at, c.SMTPPassword.size(), "***");
      }
    }
    // The reply code is added only when there was one, so a connection failure does not show
    // "reply 0".
    return Fail(code ? fmt::format("sending e-mail: {} (reply {})", why, code)
                     : "sending e-mail: " + why);
  }
  return MailReceipt{.code = code};
}

}  // namespace qm::alerts
