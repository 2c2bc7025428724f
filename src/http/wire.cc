/*
 * Parses listen addresses and request targets, checks and cleans header text, and formats dates.
 * The functions keep no state and copy their results out of the views they are given. Letters are
 * compared by ASCII range and date names come from fixed tables, so the locale has no effect.
 */
#include "http/wire.h"

#include <charconv>
#include <cstdio>

namespace qm::http {

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  ListenAddress out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    // For "[::1]:443", `close` is 4, so the host is the 3 characters "::1" and `rest` is ":443".
    out.host = std::string(address.substr(1, close - 1));
    auto rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Fail("missing port in address");
    port = rest.substr(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port in address");
    // The first and last colon differ, as in "::1:80" (0 and 3): host and port cannot be told
    // apart without brackets.
    if (address.find(':') != colon) return Fail("too many colons in address");
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "8o" parses as 8 and only the end check rejects
  // it. The range check must precede the narrowing cast below, which would turn 65536 into 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Fail("invalid port");
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  auto q = target.find('?');
  std::string_view p = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // Absolute form ("http://host/x"), which proxies send and servers must accept.
  auto scheme_end = p.find("://");
  // The query is already cut off, so a "://" inside it does not count. A target starting with '/'
  // is never taken as absolute.
  if (!p.empty() && p.front() != '/' && scheme_end != std::string_view::npos) {
    auto slash = p.find('/', scheme_end + 3);
    p = slash == std::string_view::npos ? std::string_view("/") : p.substr(slash);
  }
  path = std::string(p);
}

bool IsValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string FormatHttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  // Fills a local struct, so concurrent calls share nothing.
  gmtime_r(&t, &tm);
  // With a four-digit year the text has 29 characters plus the terminator.
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace qm::http
