#include "search/highlight.h"

#include "form/escape.h"
#include "strutil/rand_str.h"

namespace qm::search {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    pos = s.find(from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

}  // namespace

Markers NewMarkers() {
  std::string r = strutil::RandStr(20);
  return {"\xEE\x80\x80" + r + "\xEE\x80\x81", "\xEE\x80\x80" + r + "\xEE\x80\x82"};
}

std::string HighlightHTML(std::string_view text, const Markers& m) {
  std::string out = form::EscapeHTML(text);
  // The markers hold only letters and private-use characters, which escaping keeps as they
  // are, so they are found unchanged in the escaped text.
  ReplaceAll(out, m.open, "<mark>");
  ReplaceAll(out, m.close, "</mark>");
  return out;
}

}  // namespace qm::search
