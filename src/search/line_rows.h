#pragma once
// The markup of the search page's line list, context, field table and field panel, written
// straight into strings (like result_rows.h, and for the same reason). Every value from a
// store is escaped; the only markup not this file's own is a full-text match's <mark>.
//
// A line row: its time (Unix seconds, shown by the page script in the reader's zone), its
// level as a coloured pill, its source's name, the text (long lines folded by the page), and
// the "Context" and "Fields" buttons. Pure; thread-safe.
#include <string>
#include <string_view>

#include "search/highlight.h"
#include "search/line_fields.h"
#include "search/log_query.h"

namespace qm::search {

// `kind` marks rows of a context block ("context") or of the hit itself ("hit").
void AppendLineRow(std::string& out, const LineRow& row, std::string_view source_token,
                   std::string_view source_name, const Markers& markers,
                   std::string_view kind = "");

// The field table of one line: each field with "only this value" and "not this value".
void AppendFieldTable(std::string& out, const LineFields& fields);

// The field panel: per field its top values with counts, each a filter button.
void AppendFacetPanel(std::string& out, const Facets& facets);

}  // namespace qm::search
