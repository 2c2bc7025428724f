#pragma once
// What one alert message carries, independent of the channel it goes through: its text, the
// evidence gathered when it was raised, and how a channel renders that within its limit.
//
// Evidence of a log rule: how many lines matched in the rule's window, the first 5 of them
// (time and text) and a link to the search showing them. Evidence of a website monitor or a
// host: the last error and the time since the last good check.
//
// Pure functions; thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::alerts {

inline constexpr size_t kEvidenceLines = 5;

struct EvidenceLine {
  std::string time;  // "2026-12-18 10:41:02 UTC"
  std::string text;
};

struct Evidence {
  int64_t count = -1;  // matching lines in the window; -1: not known
  std::string window;  // "5m", "1h"; "" for a statement without a window
  std::vector<EvidenceLine> lines;
  std::string search_url;
  std::string last_error;
  std::string last_good;        // time of the last good check; "" when there was none
  std::string since_last_good;  // "12m", "3h 5m"

  bool Empty() const;
  // {"count":…,"window":…,"lines":[{"time":…,"text":…}],"search_url":…,"last_error":…,
  // "last_good":…,"since_last_good":…} with the members that are set.
  std::string ToJSON() const;
  // The inverse of ToJSON; an empty or unreadable text gives empty evidence.
  static Evidence FromJSON(std::string_view json);
};

struct AlertMessage {
  uint64_t id = 0;   // the alert's id; 0 for a test message or a digest
  std::string kind;  // "rule", "host", "website", "cron", "test" or "digest"
  std::string title;  // one line
  std::string text;   // the alert's own text
  bool recovery = false;
  // Same for an alert and its recovery, so an incident tool can pair them.
  std::string dedup_key;
  uint64_t rule_id = 0;
  std::string tag;
  std::string created_at;  // "2026-12-18T10:41:02Z"
  Evidence evidence;
};

// A message of plain text (the test button, the crash notice, a digest): its title is the
// first line, cut to 120 bytes.
AlertMessage TextMessage(std::string_view text, std::string kind = "test");

// `s` cut to at most `max_bytes` bytes at a UTF-8 character boundary, "…" ending a cut text
// (within the bound). Unchanged when it fits.
std::string CutUTF8(std::string_view s, size_t max_bytes);

// "45s", "12m", "3h 5m", "2d 4h".
std::string ShortDuration(int64_t seconds);

// The message as text, at most `limit` bytes: the text, then the evidence. Evidence lines
// share what room the text leaves, each cut with "…"; the search link is kept whole while
// it fits.
std::string RenderText(const AlertMessage& m, size_t limit);

// The fixed body of a webhook post (documented in docs/alerting.md):
// {"id","kind","title","text","recovery","dedup_key","rule_id","tag","created_at",
//  "evidence":{…Evidence.ToJSON members…}} — each line's text cut to 1000 bytes.
std::string WebhookJSON(const AlertMessage& m);

// The body template with each {{field}} replaced by the field's value written as the inside
// of a JSON string (quotes, backslashes and control characters escaped), so that
// `{"content":"{{message}}"}` stays valid JSON. Fields: id, kind, title, text, message
// (text with evidence, cut to 4000 bytes), recovery, dedup_key, rule_id, tag, created_at,
// count, search_url, last_error, since_last_good, lines (the evidence lines, one per line).
// Fails on an unknown field or when the result is not JSON.
Result<std::string> ExpandTemplate(std::string_view tmpl, const AlertMessage& m);

}  // namespace qm::alerts
