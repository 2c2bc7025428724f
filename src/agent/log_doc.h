#pragma once
// The JSON documents the agent ships: one object per line or journal entry, labels first,
// the text as "msg". A document never exceeds what the server stores as one record: a longer
// text is cut (at a UTF-8 character boundary) as the server cuts a long line.
//
// Thread-safe: pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::agent {

// The longest line the server keeps, and the longest document it stores as one record.
inline constexpr size_t kMaxLineBytes = 65535;
inline constexpr size_t kMaxDocumentBytes = 65535;

// A member's value: a JSON string, or a number written as it is.
struct Member {
  std::string_view name;
  std::string_view value;
  bool number = false;
};

// Appends `s` as a JSON string literal: invalid UTF-8 bytes become U+FFFD, control bytes
// escapes. Stops before the literal would pass `limit` bytes in all (its quotes included),
// never inside a character.
void AppendJsonString(std::string& out, std::string_view s, size_t limit = SIZE_MAX);

// {"time":…,<labels…>,"msg":<text>} with the time as RFC 3339 (UTC, microseconds); the text is
// cut to kMaxLineBytes and further so the whole document fits kMaxDocumentBytes.
std::string Document(int64_t unix_micros, const std::vector<Member>& labels, std::string_view msg);

}  // namespace qm::agent
