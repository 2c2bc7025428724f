#include "search/highlight.h"

#include "form/escape.h"
#include "strutil/rand_str.h"

namespace qm::search {

Markers NewMarkers() {
  std::string r = strutil::RandStr(20);
  return {"\xEE\x80\x80" + r + "\xEE\x80\x81", "\xEE\x80\x80" + r + "\xEE\x80\x82"};
}

void AppendHighlightHTML(std::string& out, std::string_view text, const Markers& m) {
  // Both markers start with U+E000; everything between those is escaped as one run. The
  // markers hold only letters and private-use characters, which escaping keeps as they are,
  // so finding them before escaping finds exactly what the escaped text would hold.
  static constexpr std::string_view kLead = "\xEE\x80\x80";
  const bool marked = !m.open.empty() && !m.close.empty();
  size_t done = 0;
  while (marked) {
    size_t at = text.find(kLead, done);
    if (at == std::string_view::npos) break;
    std::string_view rest = text.substr(at);
    std::string_view tag;
    size_t skip = 0;
    if (rest.starts_with(m.open)) {
      tag = "<mark>", skip = m.open.size();
    } else if (rest.starts_with(m.close)) {
      tag = "</mark>", skip = m.close.size();
    } else {
      form::AppendEscapedHTML(out, text.substr(done, at + kLead.size() - done));
      done = at + kLead.size();
      continue;
    }
    form::AppendEscapedHTML(out, text.substr(done, at - done));
    out += tag;
    done = at + skip;
  }
  form::AppendEscapedHTML(out, text.substr(done));
}

std::string HighlightHTML(std::string_view text, const Markers& m) {
  std::string out;
  AppendHighlightHTML(out, text, m);
  return out;
}

}  // namespace qm::search
