#pragma once
// Small text encodings used across the server.
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::text {

// Standard Base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict decoding of padded standard Base64. On invalid input returns the error and, in
// `partial` if given, the bytes decoded before the fault.
Result<std::string> Base64Decode(std::string_view encoded, std::string* partial = nullptr);

// A double-quoted string literal with backslash escapes, as "%q" prints a text:
// \" \\ \a \b \f \n \r \t \v, other control bytes and invalid UTF-8 as \xNN, printable
// UTF-8 kept as it is.
std::string Quote(std::string_view s);
// Quote of at most the first `max_bytes` of `s` (cut at a character boundary), followed by
// "…(+N bytes)" when cut: the form every request-derived value takes in a log line.
std::string QuoteCut(std::string_view s, size_t max_bytes = 256);

// Percent-decoding of a URL query component ("+" is a blank).
std::string QueryUnescape(std::string_view s);
// The first value of `key` in a raw query string ("a=1&b=2"), decoded; "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);
// Percent-encoding for a query component.
std::string QueryEscape(std::string_view s);

}  // namespace qm::text
