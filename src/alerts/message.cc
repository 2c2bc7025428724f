/*
 * Turns an alert and its evidence into the forms a channel sends: plain text within a byte limit,
 * a fixed webhook body, or a JSON template with its fields filled in. Evidence goes to and from
 * JSON through ToJSON and FromJSON, and unset members are left out on the way. CutUTF8 does the
 * cutting for titles, evidence lines and rendered messages. ExpandTemplate uses RenderText for its
 * message field, and WebhookJSON embeds what ToJSON gives.
 */
#include "alerts/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qm::alerts {
namespace {

constexpr size_t kTitleBytes = 120;
constexpr size_t kWebhookLineBytes = 1000;
constexpr size_t kTemplateMessageBytes = 4000;
constexpr std::string_view kEllipsis = "…";

// Dumps the text as a JSON string and takes off the two outer quotes. Bytes that are not valid
// UTF-8 become U+FFFD; without the replace handler dump would throw on them.
std::string JSONInside(std::string_view s) {
  std::string quoted = nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                                           nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::string LinesText(const Evidence& e) {
  std::string out;
  for (const auto& l : e.lines) out += l.time + "  " + l.text + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

// A known count of 0 makes the evidence non-empty; the unset value is -1.
bool Evidence::Empty() const {
  return count < 0 && window.empty() && lines.empty() && search_url.empty() &&
         last_error.empty() && last_good.empty() && since_last_good.empty();
}

std::string Evidence::ToJSON() const {
  if (Empty()) return "";
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (count >= 0) j["count"] = count;
  if (!window.empty()) j["window"] = window;
  if (!lines.empty() || count >= 0) {
    j["lines"] = nlohmann::ordered_json::array();
    for (const auto& l : lines) j["lines"].push_back({{"time", l.time}, {"text", l.text}});
  }
  if (!search_url.empty()) j["search_url"] = search_url;
  if (!last_error.empty()) j["last_error"] = last_error;
  if (!last_good.empty()) j["last_good"] = last_good;
  if (!since_last_good.empty()) j["since_last_good"] = since_last_good;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Evidence Evidence::FromJSON(std::string_view json) {
  Evidence e;
  if (json.empty()) return e;
  // With exceptions off, text that does not parse gives a discarded value, which the object check
  // below turns into empty evidence.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return e;
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto it = j.find("count"); it != j.end() && it->is_number_integer()) e.count = it->get<int64_t>();
  e.window = str("window");
  if (auto it = j.find("lines"); it != j.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (!l.is_object()) continue;
      e.lines.push_back({l.value("time", ""), l.value("text", "")});
    }
  }
  e.search_url = str("search_url");
  e.last_error = str("last_error");
  e.last_good = str("last_good");
  e.since_last_good = str("since_last_good");
  return e;
}

AlertMessage TextMessage(std::string_view text, std::string kind) {
  AlertMessage m;
  m.kind = std::move(kind);
  m.title = CutUTF8(FirstLine(text), kTitleBytes);
  m.text = std::string(text);
  return m;
}

// The ellipsis takes 3 of the bytes, and the cut then steps back over continuation bytes
// (10xxxxxx) to the start of a character. "aébcd" is 6 bytes; with max_bytes 5 the cut starts at
// 2, inside the é, moves to 1 and gives "a…", 4 bytes. A bound under 3 has no room for the
// ellipsis and gives "".
std::string CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  if (max_bytes < kEllipsis.size()) return "";
  size_t cut = max_bytes - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + std::string(kEllipsis);
}

// From an hour up it shows two units and drops the rest by integer division: 11159 s is 185 m, so
// "3h 5m". A second part of zero is left out (7200 s gives "2h"), and negative input counts as 0.
std::string ShortDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return fmt::format("{}s", seconds);
  int64_t m = seconds / 60;
  if (m < 60) return fmt::format("{}m", m);
  int64_t h = m / 60;
  if (h < 24) return m % 60 ? fmt::format("{}h {}m", h, m % 60) : fmt::format("{}h", h);
  int64_t d = h / 24;
  return h % 24 ? fmt::format("{}d {}h", d, h % 24) : fmt::format("{}d", d);
}

std::string RenderText(const AlertMessage& m, size_t limit) {
  const Evidence& e = m.evidence;
  std::string tail;  // what follows the evidence lines
  std::string head = m.text;
  if (e.count >= 0) {
    // A statement's rows have no window: they are counted as rows.
    std::string what = e.window.empty() ? "row" : "matching line";
    std::string where = e.window.empty() ? "" : " in the last " + e.window;
    // With count 12, window "5m" and 5 lines kept, head ends in "12 matching lines in the last 5m;
    // the first 5:".
    head += fmt::format("\n{} {}{}{}", e.count, what, e.count == 1 ? "" : "s", where);
    if (!e.lines.empty()) {
      head += static_cast<size_t>(e.count) > e.lines.size()
                  ? fmt::format("; the first {}:", e.lines.size())
                  : std::string(":");
    }
  }
  if (!e.search_url.empty()) tail += "\nSearch: " + e.search_url;
  if (!e.last_error.empty()) tail += "\nLast error: " + e.last_error;
  if (!e.since_last_good.empty()) {
    tail += "\nLast good check: " + e.since_last_good + " ago" +
            (e.last_good.empty() ? "" : " (" + e.last_good + ")");
  } else if (!e.last_error.empty() || !e.last_good.empty()) {
    tail += e.last_good.empty() ? "\nNo good check on record." : "\nLast good check: " + e.last_good;
  }
  size_t fixed = head.size() + tail.size();
  // Here the evidence lines are dropped and the tail is cut from its end. Past this check limit is
  // above fixed, so the unsigned subtraction below cannot wrap.
  if (fixed >= limit) return CutUTF8(head + tail, limit);
  std::string lines;
  if (!e.lines.empty()) {
    // Equal shares, prefix included: limit 4000 and fixed 400 with 5 lines give 720 bytes each.
    // Room that a short line leaves is not passed on to the others.
    size_t share = (limit - fixed) / e.lines.size();
    for (const auto& l : e.lines) {
      std::string prefix = l.time.empty() ? "\n" : "\n" + l.time + "  ";
      // Stops when the share has no room for text beside the ellipsis. A 23-byte time makes the
      // prefix 26 bytes, so the share must be at least 30.
      if (share <= prefix.size() + kEllipsis.size()) break;
      // A line's text keeps to its first line: the rest is in the search.
      std::string text = l.text;
      for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
      lines += prefix + CutUTF8(text, share - prefix.size());
    }
  }
  return CutUTF8(head + lines + tail, limit);
}

std::string WebhookJSON(const AlertMessage& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["kind"] = m.kind;
  j["title"] = m.title;
  j["text"] = m.text;
  j["recovery"] = m.recovery;
  j["dedup_key"] = m.dedup_key;
  j["rule_id"] = m.rule_id;
  j["tag"] = m.tag;
  j["created_at"] = m.created_at;
  Evidence cut = m.evidence;
  for (auto& l : cut.lines) l.text = CutUTF8(l.text, kWebhookLineBytes);
  std::string ev = cut.ToJSON();
  j["evidence"] = ev.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json::parse(ev);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks the template once from left to right, copying the text between fields. Inserted values are
// not scanned again, so a {{tag}} inside an alert's text stays as it is.
Result<std::string> ExpandTemplate(std::string_view tmpl, const AlertMessage& m) {
  const Evidence& e = m.evidence;
  auto value = [&](std::string_view field) -> std::optional<std::string> {
    if (field == "id") return std::to_string(m.id);
    if (field == "kind") return m.kind;
    if (field == "title") return m.title;
    if (field == "text") return m.text;
    if (field == "message") return RenderText(m, kTemplateMessageBytes);
    if (field == "recovery") return m.recovery ? "true" : "false";
    if (field == "dedup_key") return m.dedup_key;
    if (field == "rule_id") return std::to_string(m.rule_id);
    if (field == "tag") return m.tag;
    if (field == "created_at") return m.created_at;
    // An unknown count becomes an empty text: fine within quotes, but {"n":{{count}}} then gives
    // {"n":}, which the check at the end refuses.
    if (field == "count") return e.count >= 0 ? std::to_string(e.count) : "";
    if (field == "search_url") return e.search_url;
    if (field == "last_error") return e.last_error;
    if (field == "since_last_good") return e.since_last_good;
    if (field == "lines") return LinesText(e);
    return std::nullopt;
  };
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open + 2);
    // A {{ without a closing }} ends the search, and the rest is copied as plain text.
    if (close == std::string_view::npos) break;
    std::string_view field = tmpl.substr(open + 2, close - open - 2);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    auto v = value(field);
    if (!v) return Fail(fmt::format("unknown field {{{{{}}}}} in the body template", field));
    out += tmpl.substr(pos, open - pos);
    out += JSONInside(*v);
    pos = close + 2;
  }
  out += tmpl.substr(pos);
  if (!nlohmann::json::accept(out)) return Fail("the body template does not give JSON");
  return out;
}

}  // namespace qm::alerts
