/*
 * Builds the HTML rows of a result table by appending fixed markup pieces and escaped values to
 * one string. AppendResultRows picks a cell form by column name, and for expandable rows it embeds
 * the row's data, built by ExpandValues, in the expand button. The pieces only form valid markup
 * in the order used there.
 */
#include "search/result_rows.h"

#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>

#include <nlohmann/json.hpp>

#include "search/highlight.h"

namespace qm::search {
namespace {

constexpr std::string_view kRowOpen =
    "    <tr class=\"result-row align-top hover:bg-slate-50\">\n"
    "      <td class=\"px-2 py-1 whitespace-nowrap\">";
// Ends inside the open hx-vals attribute; kExpandClose begins with the quote that closes it. What
// goes between must be escaped, since JSON is full of double quotes.
constexpr std::string_view kExpandOpen =
    "<button type=\"button\" class=\"expand-row px-1 text-indigo-700 hover:bg-indigo-50 "
    "rounded\" title=\"Expand row\" aria-label=\"Expand row\"\n"
    "          hx-get=\"/search/_results/_expand_row\" hx-vals=\"";
constexpr std::string_view kExpandClose =
    "\" hx-target=\"closest tr\" hx-swap=\"afterend\">&#9656;</button><button type=\"button\" "
    "class=\"collapse-row px-1 text-slate-500 hover:bg-slate-100 rounded\" title=\"Collapse "
    "row\" aria-label=\"Collapse row\">&#9662;</button>";
constexpr std::string_view kFirstCellClose = "</td>\n";
constexpr std::string_view kIdCellOpen =
    "      <td class=\"px-3 py-1 tabular-nums whitespace-nowrap\">";
constexpr std::string_view kTimestampCellOpen =
    "      <td class=\"px-3 py-1 whitespace-nowrap\"><span class=\"ts-local\" title=\"";
constexpr std::string_view kTimestampCellMiddle = "\">";
constexpr std::string_view kTimestampCellClose = "</span></td>\n";
constexpr std::string_view kMessageCellOpen = "      <td class=\"px-3 py-1 log-msg\">";
constexpr std::string_view kCellClose = "</td>\n";
constexpr std::string_view kRowClose = "    </tr>\n";

// {"data": "<row map as JSON text>", "sorted_keys": "<column list as JSON text>"}: htmx
// sends both as request values, so the expansion receives the row map as a JSON object.
std::string ExpandValues(const ResultMap& r, size_t i, const std::string& sorted_keys) {
  // By default dump throws on bytes that are not valid UTF-8, which log text or blobs may hold.
  // This handler puts a replacement character in their place.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  nlohmann::json row = nlohmann::json::object();
  for (auto& [k, v] : r.RowMapAt(i)) row[k] = v;
  // The row is dumped to text and then embedded as a string, so it is encoded twice:
  // {"data":"{\"id\":\"7\"}","sorted_keys":"[\"id\"]"}. The row object orders its keys by name, so
  // the column order travels separately in sorted_keys.
  nlohmann::json vals = {{"data", row.dump(-1, ' ', false, kReplace)},
                         {"sorted_keys", sorted_keys}};
  return vals.dump(-1, ' ', false, kReplace);
}

}  // namespace

void AppendViewEscaped(std::string& out, std::string_view text) {
  // The views' own escaper, so a row reads exactly as a template value would.
  ctemplate::StringEmitter emitter(&out);
  ctemplate::html_escape.Modify(text.data(), text.size(), nullptr, &emitter, std::string());
}

void AppendResultRows(std::string& out, const ResultMap& r, bool expandable) {
  const auto effective = r.EffectiveColumns();
  const Markers markers{r.mark_open, r.mark_close};
  const bool highlighted = !r.mark_open.empty();
  std::string sorted_keys;
  if (expandable) {
    sorted_keys = nlohmann::json(r.columns).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
  }
  for (size_t i = 0; i < r.rows.size(); ++i) {
    out += kRowOpen;
    if (expandable) {
      out += kExpandOpen;
      AppendViewEscaped(out, ExpandValues(r, i, sorted_keys));
      out += kExpandClose;
    }
    out += kFirstCellClose;
    const auto& values = r.rows[i];
    for (size_t c = 0; c < r.columns.size(); ++c) {
      const std::string& name = r.columns[c];
      // Repeated names show the last such column's value, so the cells agree with the row map sent
      // for expansion. The index is unchecked: each row needs a value for every column.
      const std::string& value = values[effective[c]];
      if (name == "id") {
        out += kIdCellOpen;
        AppendViewEscaped(out, value);
        out += kCellClose;
      } else if (name == "timestamp") {
        out += kTimestampCellOpen;
        AppendViewEscaped(out, value);
        out += kTimestampCellMiddle;
        AppendViewEscaped(out, value);
        out += kTimestampCellClose;
      } else if (highlighted && name == "msg") {
        out += kMessageCellOpen;
        // The value goes in unescaped, with the markers still around the matched terms.
        AppendHighlightHTML(out, value, markers);
        out += kCellClose;
      } else {
        out += kMessageCellOpen;
        AppendViewEscaped(out, value);
        out += kCellClose;
      }
    }
    out += kRowClose;
  }
}

}  // namespace qm::search
