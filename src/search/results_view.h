#pragma once
// Filling the dictionary of _search_results.html from a result map.
//
// Cells: a column named "id" as plain text; "timestamp" as its raw value inside an element
// the page script shows in local time; "msg" of a full-text result as HTML built by
// HighlightHTML (escaped text, the search's own markers as <mark>); every other value as
// text that the template escapes. Expandable rows (the SQL path) carry their row map and
// column list as request values for the row expansion.
//
// Pure apart from the dictionary; thread-safe.
#include <ctemplate/template.h>

#include <chrono>

#include "search/result_map.h"

namespace qm::search {

void FillResults(ctemplate::TemplateDictionary& dict, const ResultMap& r, bool expandable,
                 std::chrono::nanoseconds took);

}  // namespace qm::search
