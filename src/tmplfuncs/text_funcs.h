#pragma once
// Text template functions and the development-mode switches.
// Pure functions except isDev(), which reads the environment; all thread-safe as long
// as nothing changes the environment concurrently.
#include <string>
#include <string_view>

namespace qm::tmplfuncs {

// Markup the system built itself, to be inserted into a page without escaping.
struct TrustedHTML {
  std::string html;
};

// Template function `toLower`: lower case of every character (invalid UTF-8 bytes
// become U+FFFD).
std::string toLower(std::string_view text);

// Template function `removeStutter`: splits the text into words at runs of white space
// (Unicode White_Space), drops every word equal to the word right before it in the
// input, and joins the rest with single blanks: "Ubuntu Ubuntu 22.04" → "Ubuntu 22.04",
// "a a b a" → "a b a"; leading, trailing and repeated blanks disappear.
std::string removeStutter(std::string_view text);

// Template function `unescapeHTML`: marks the text as trusted markup. Only for markup the
// system built itself (the highlight markers of full-text results), never for stored
// log text as such.
TrustedHTML unescapeHTML(std::string text);

// Template function `isDev`: development mode is on when the environment variable DEV
// is set and non-empty. The first form takes the variable's value (null when unset).
bool isDev(const char* dev_env_value);
bool isDev();

// Template function `appName`: "Quillmere", or "Quillmere (dev)" in development mode.
std::string appName(bool dev);
std::string appName();

}  // namespace qm::tmplfuncs
