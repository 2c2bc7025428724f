#pragma once
// FlattenJSON: a JSON text turned into a map from dotted paths to scalar texts, as the search
// page's row expansion and a log line's one-line text form show it.
//
// Walk rules (the root's prefix is ""):
// - object: each member, in document order, with prefix + "." + member name;
// - array: each element i (from 0) with prefix + "." + i;
// - anything else: its text — a string's unescaped content; an integer as written; any other
//   number as the shortest decimal text without exponent that reads back as the same double;
//   "true"/"false"; "" for null. A text that begins with "{" and ends with "}" (or "[" … "]")
//   and is itself valid JSON nested at most kMaxJsonNesting deep is walked again with the same
//   prefix, so JSON kept inside a string
//   is flattened as if it were nested. Otherwise the text is stored under the prefix; a later
//   value for the same path overwrites an earlier one.
//
// Pure functions; thread-safe.
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::jsonutil {

using FlatMap = std::map<std::string, std::string>;

// Flattens `text`; fails (with the parser's message) when it is not valid JSON, and when it
// nests deeper than kMaxJsonNesting (nesting.h).
Result<FlatMap> FlattenJSON(std::string_view text);

// The shortest decimal text without exponent that reads back as `v` ("0.0000001", "1e21" →
// "1000000000000000000000", "1.5"). `v` must be finite.
std::string ShortestFixed(double v);

}  // namespace qm::jsonutil
