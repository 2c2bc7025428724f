#pragma once
// Escaping for the markup the form builder writes. Pure functions; thread-safe.
#include <string>
#include <string_view>

namespace qm::form {

// Appends `text` to `out` escaped for HTML text and double- or single-quoted attribute
// values: & < > " ' become &amp; &lt; &gt; &#34; &#39;, and a NUL byte becomes U+FFFD.
// Everything else (including invalid UTF-8) is copied as it is.
void AppendEscapedHTML(std::string& out, std::string_view text);
std::string EscapeHTML(std::string_view text);

// A URL that is safe as a link or form target: relative URLs and those with the scheme
// http, https or mailto (case-insensitive, ignoring blanks and control characters a browser
// would skip) are returned unchanged; any other scheme ("javascript:", "data:", …) gives
// "#". The result still needs EscapeHTML inside an attribute.
std::string FilterURL(std::string_view url);

}  // namespace qm::form
