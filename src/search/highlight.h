#pragma once
// Highlighting of full-text matches without ever treating log text as markup.
//
// A search asks SQLite's highlight() for markers that cannot occur in log text: random per
// request, built from private-use characters and letters. The message is then HTML-escaped
// as a whole and only afterwards are the markers replaced by <mark> and </mark>, so the only
// markup in the result is what the search itself inserted.
//
// Thread-safe.
#include <string>
#include <string_view>

namespace qm::search {

struct Markers {
  std::string open, close;
};

// Fresh random markers (U+E000, 20 random letters, U+E001 or U+E002).
Markers NewMarkers();

// `text` escaped for HTML (& < > " ' and NUL), with every marker of `m` replaced by <mark>
// or </mark>. With empty markers only the escaping is done.
std::string HighlightHTML(std::string_view text, const Markers& m);
// The same, appended to `out`.
void AppendHighlightHTML(std::string& out, std::string_view text, const Markers& m);

}  // namespace qm::search
