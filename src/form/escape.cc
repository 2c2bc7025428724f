#include "form/escape.h"

namespace qm::form {

void AppendEscapedHTML(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  size_t done = 0;  // text before this index is in `out`
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      // Browsers replace NUL themselves, but not every parser on the way does.
      case '\0':
        rep = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    out.append(text.data() + done, i - done);
    out.append(rep);
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
}

std::string EscapeHTML(std::string_view text) {
  std::string out;
  AppendEscapedHTML(out, text);
  return out;
}

std::string FilterURL(std::string_view url) {
  // The scheme is whatever precedes the first ':' when no '/', '?' or '#' comes before it.
  size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return std::string(url);
  // Browsers drop blanks and control characters around and inside the scheme
  // ("  java\tscript:"), so compare what they would see.
  std::string scheme;
  for (char c : url.substr(0, end)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) continue;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return std::string(url);
  return "#";
}

}  // namespace qm::form
