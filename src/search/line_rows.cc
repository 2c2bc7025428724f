/*
 * Turns log lines, their fields and the facet counts into HTML by appending to a string the caller
 * owns, so successive calls build up one page. Text from the store goes through AppendViewEscaped,
 * or through AppendHighlightHTML where match markers must become markup. The field table and the
 * facet panel write filter buttons with the same class and data attributes, so either one
 * describes a filter in the same form. No state is kept between calls.
 */
#include "search/line_rows.h"

#include <fmt/format.h>

#include "search/result_rows.h"

namespace qm::search {
namespace {

// The text without the markers of a match (for reading its level).
std::string Unmarked(std::string_view text, const Markers& m) {
  // Works on a copy, one marker at a time: with markers "[" and "]", "[ERR]OR" becomes "ERR]OR"
  // and then "ERROR".
  std::string out(text);
  for (const std::string* marker : {&m.open, &m.close}) {
    // An empty marker would be found at every position and erase nothing, so the inner loop would
    // never end.
    if (marker->empty()) continue;
    // The search resumes where the erased marker stood, since the text after it has moved down to
    // that position.
    for (size_t at = out.find(*marker); at != std::string::npos; at = out.find(*marker, at)) {
      out.erase(at, marker->size());
    }
  }
  return out;
}

void AppendFilterButtons(std::string& out, std::string_view field, std::string_view value) {
  // Writes the "only" button first, then the "not" button; they differ in data-negate, title and
  // label.
  for (bool negate : {false, true}) {
    out += "<button type=\"button\" class=\"add-filter rounded border border-slate-300 px-1 "
           "text-xs hover:bg-slate-100\" data-negate=\"";
    out += negate ? "1" : "0";
    out += "\" data-field=\"";
    AppendViewEscaped(out, field);
    out += "\" data-value=\"";
    AppendViewEscaped(out, value);
    out += negate ? "\" title=\"Not this value\">&ne; not</button>"
                  : "\" title=\"Only this value\">= only</button> ";
  }
}

}  // namespace

void AppendLineRow(std::string& out, const LineRow& row, std::string_view source_token,
                   std::string_view source_name, const Markers& markers, std::string_view kind) {
  // A highlighted match can put markers inside a level word or a JSON line, so the level is read
  // from the text without them, while the cell below still gets the marked text.
  const LineLevel level = LevelOf(markers.open.empty() ? row.msg : Unmarked(row.msg, markers));
  // `kind` goes into the class attribute unescaped, so it must be a plain fixed word: "hit" adds "
  // line-hit", and an empty one adds nothing.
  out += fmt::format("<tr class=\"line-row align-top hover:bg-slate-50{}{}\" data-id=\"{}\" ",
                     kind.empty() ? "" : " line-", kind, row.id);
  out += "data-source=\"";
  AppendViewEscaped(out, source_token);
  out += fmt::format(
      "\"><td class=\"px-2 py-1 whitespace-nowrap font-mono text-xs text-slate-600\">"
      "<span class=\"line-time\" data-ts=\"{}\">{}</span></td>",
      row.timestamp, row.timestamp);
  out += "<td class=\"px-1 py-1\">";
  // Without a level the pill is left out but its cell stays, which keeps the columns aligned.
  if (level != LineLevel::kNone) {
    auto name = LevelName(level);
    out += fmt::format("<span class=\"lvl lvl-{}\">{}</span>", name, name);
  }
  out += "</td><td class=\"px-2 py-1 text-xs text-slate-500 whitespace-nowrap\">";
  AppendViewEscaped(out, source_name);
  out += "</td><td class=\"px-2 py-1 log-msg w-full\"><div class=\"line-text\">";
  AppendHighlightHTML(out, row.msg, markers);
  out += "</div></td><td class=\"px-1 py-1 whitespace-nowrap text-xs\">";
  // Rows of a context block get no buttons; hits and ordinary rows do.
  if (kind != "context") {
    out +=
        "<button type=\"button\" class=\"line-context rounded px-1 text-indigo-700 "
        "hover:bg-indigo-50\" title=\"Lines before and after\">Context</button> "
        "<button type=\"button\" class=\"line-fields rounded px-1 text-indigo-700 "
        "hover:bg-indigo-50\" title=\"Fields of this line\">Fields</button>";
  }
  out += "</td></tr>\n";
}

void AppendFieldTable(std::string& out, const LineFields& fields) {
  if (fields.empty()) {
    out += "<p class=\"text-sm text-slate-500\">This line has no fields (it is neither a JSON "
           "object nor key=value pairs).</p>";
    return;
  }
  out += "<table class=\"field-table text-xs\"><tbody>";
  // Rows keep the order of `fields`, and a repeated name gets a row each time.
  for (const auto& [name, value] : fields) {
    out += "<tr><td class=\"pr-3 font-semibold text-slate-600 align-top\">";
    AppendViewEscaped(out, name);
    out += "</td><td class=\"pr-3 log-msg\">";
    AppendViewEscaped(out, value);
    out += "</td><td class=\"whitespace-nowrap\">";
    AppendFilterButtons(out, name, value);
    out += "</td></tr>";
  }
  out += "</tbody></table>";
}

void AppendFacetPanel(std::string& out, const Facets& facets) {
  if (facets.fields.empty()) {
    out += "<p class=\"text-xs text-slate-500\">No fields in these lines.</p>";
    return;
  }
  out += fmt::format("<p class=\"text-xs text-slate-500 mb-2\">Over the newest {} lines{}</p>",
                     facets.lines, facets.cut ? " (cut at the time limit)" : "");
  for (const auto& f : facets.fields) {
    out += "<div class=\"facet mb-3\"><div class=\"font-semibold text-xs text-slate-700\">";
    AppendViewEscaped(out, f.field);
    out += "</div><ul class=\"text-xs\">";
    for (const auto& v : f.top) {
      out += "<li class=\"flex justify-between gap-2\"><button type=\"button\" "
             "class=\"add-filter truncate text-left text-indigo-700 hover:underline\" "
             "data-negate=\"0\" data-field=\"";
      AppendViewEscaped(out, f.field);
      out += "\" data-value=\"";
      AppendViewEscaped(out, v.value);
      out += "\" title=\"Only this value\">";
      // Only the label says "(empty)"; data-value stays empty, so the filter carries the real
      // value.
      AppendViewEscaped(out, v.value.empty() ? std::string_view("(empty)") : v.value);
      out += fmt::format("</button><span class=\"tabular-nums text-slate-500\">{}</span></li>",
                         v.count);
    }
    out += "</ul></div>";
  }
}

}  // namespace qm::search
