/*
 * Builds the JSON object shipped for one log record. Document() writes the time, then the labels,
 * then the text, and AppendJsonString() escapes each string straight into the output, leaning on
 * Utf8CharLength() to tell real characters from stray bytes. Size is tracked in output bytes, so
 * escapes count at their written length. The text goes last because its allowance is whatever the
 * parts before it left over. The formatted second is cached per thread, so threads share no state
 * here.
 */
#include "agent/log_doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace qm::agent {
namespace {

// The length of the valid UTF-8 character at the start of `s`, 0 when it is not one.
size_t Utf8CharLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes. A continuation
  // byte such as 0x80 matches no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (n == 2 && c < 0xC2) return 0;                                 // overlong
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;                 // overlong
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;                // surrogate
  // F0 followed by less than 90 is overlong; F4 90 would already be U+110000, past the last code
  // point.
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII without quote or backslash goes over as it is.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      // The room left after keeping one byte for the closing quote: with limit 10 and only the
      // opening quote written, at most 8 bytes are taken.
      size_t take = std::min(run - i, limit - 1 - std::min(limit - 1, out.size() - start));
      out.append(s.data() + i, take);
      if (take < run - i) break;
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    char piece[8];
    size_t len = 0, step = 1;
    if (c == '"' || c == '\\') {
      piece[0] = '\\', piece[1] = static_cast<char>(c), len = 2;
    } else if (c == '\n') {
      piece[0] = '\\', piece[1] = 'n', len = 2;
    } else if (c == '\t') {
      piece[0] = '\\', piece[1] = 't', len = 2;
    } else if (c == '\r') {
      piece[0] = '\\', piece[1] = 'r', len = 2;
    } else if (c < 0x20 || c == 0x7f) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::copy(u, u + 6, piece), len = 6;
    } else if (c < 0x80) {
      piece[0] = static_cast<char>(c), len = 1;
    } else if (size_t n = Utf8CharLength(s.substr(i)); n > 0) {
      // A valid character is copied whole; otherwise `step` stays 1, so decoding resumes at the
      // very next byte.
      std::copy(s.data() + i, s.data() + i + n, piece), len = n, step = n;
    } else {
      piece[0] = '\xEF', piece[1] = '\xBF', piece[2] = '\xBD', len = 3;  // U+FFFD
    }
    // An escape or character goes in whole or not at all: with limit 10 and 7 bytes written, a
    // 2-byte escape fits beside the closing quote, a 6-byte one ends the text.
    if (out.size() - start + len + 1 > limit) break;
    out.append(piece, len);
    i += step;
  }
  out += '"';
}

std::string Document(int64_t unix_micros, const std::vector<Member>& labels, std::string_view msg) {
  // The date and time to the second is the same for many lines in a row.
  thread_local time_t cached_secs = -1;
  thread_local char cached[32];
  time_t secs = static_cast<time_t>(unix_micros / 1'000'000);
  if (secs != cached_secs) {
    struct tm tm;
    gmtime_r(&secs, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_secs = secs;
  }
  std::string out;
  out.reserve(64 + msg.size() + msg.size() / 8);
  out += R"({"time":")";
  // format_to_n writes no terminating null, so the length is given: "2024-05-01T12:34:56" is 19
  // bytes.
  out.append(cached, 19);
  out += fmt::format(".{:06}Z\"", unix_micros % 1'000'000);
  for (const auto& m : labels) {
    out += ',';
    AppendJsonString(out, m.name);
    out += ':';
    // A number gets no quotes and no checks, so the caller must pass valid JSON number text.
    if (m.number) out += m.value;
    else AppendJsonString(out, m.value, kMaxLineBytes);
  }
  out += R"(,"msg":)";
  if (msg.size() > kMaxLineBytes) {
    // As the server cuts a long line: its first bytes, stepping back to a character start.
    size_t cut = kMaxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg = msg.substr(0, cut);
  }
  // One byte is held back for the closing brace: with 100 bytes written, 65434 remain for the
  // quoted text.
  size_t room = kMaxDocumentBytes > out.size() + 1 ? kMaxDocumentBytes - out.size() - 1 : 2;
  AppendJsonString(out, msg, room);
  out += '}';
  return out;
}

}  // namespace qm::agent
