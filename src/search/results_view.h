#pragma once
// Filling the dictionary of _search_results.html from a result map.
//
// The rows come from AppendResultRows as trusted markup.
//
// Pure apart from the dictionary; thread-safe.
#include <ctemplate/template.h>

#include <chrono>

#include "search/result_map.h"

namespace qm::search {

void FillResults(ctemplate::TemplateDictionary& dict, const ResultMap& r, bool expandable,
                 std::chrono::nanoseconds took);

}  // namespace qm::search
