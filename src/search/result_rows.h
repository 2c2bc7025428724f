#pragma once
// The rows of the search results table, written straight into a string.
//
// A results fragment holds up to hundreds of rows of several cells; building a template
// dictionary per cell cost far more than the query behind it, so the row markup is written
// here and placed into _search_results.html as trusted markup. Every value is escaped by the
// views' own HTML escaper (AppendViewEscaped); the only markup that is not this file's own is
// the <mark> of a full-text match (HighlightHTML).
//
// Cells: a column named "id" as plain text; "timestamp" as its raw value inside an element
// the page script shows in local time; "msg" of a full-text result highlighted; every other
// value as text. Expandable rows (the SQL path) carry their row map and column list as
// request values for the row expansion.
//
// Pure; thread-safe.
#include <string>
#include <string_view>

#include "search/result_map.h"

namespace qm::search {

// Appends the <tr> elements of every row of `r` to `out`.
void AppendResultRows(std::string& out, const ResultMap& r, bool expandable);

// Appends `text` escaped as the views escape a value in HTML text or a quoted attribute
// (ctemplate's html_escape): & < > " ' become &amp; &lt; &gt; &quot; &#39;, and tab, line
// feed, vertical tab, form feed and carriage return become a space.
void AppendViewEscaped(std::string& out, std::string_view text);

}  // namespace qm::search
