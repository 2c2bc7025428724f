#include "tmplfuncs/text_funcs.h"

#include <cstdlib>
#include <utility>

#include "strutil/case.h"
#include "strutil/runes.h"
#include "strutil/utf8.h"

namespace qm::tmplfuncs {

std::string toLower(std::string_view text) { return strutil::ToLower(text); }

std::string removeStutter(std::string_view text) {
  std::string out;
  std::string_view prev;
  bool have_prev = false;
  size_t word_start = std::string_view::npos;
  auto end_word = [&](size_t end) {
    std::string_view word = text.substr(word_start, end - word_start);
    // Compared with the word before it in the input, kept or not: in "a a a" both
    // repeats go, and in "a a b a" the last "a" stays.
    if (!have_prev || word != prev) {
      if (!out.empty()) out += ' ';
      out.append(word);
    }
    prev = word;
    have_prev = true;
    word_start = std::string_view::npos;
  };
  for (size_t pos = 0; pos < text.size();) {
    strutil::DecodedRune d = strutil::DecodeRune(text, pos);
    // A bad byte is not white space, so it belongs to a word.
    bool space = !(d.width == 1 && d.rune == strutil::kRuneError) && strutil::IsSpace(d.rune);
    if (space) {
      if (word_start != std::string_view::npos) end_word(pos);
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += d.width;
  }
  if (word_start != std::string_view::npos) end_word(text.size());
  return out;
}

TrustedHTML unescapeHTML(std::string text) { return TrustedHTML{std::move(text)}; }

bool isDev(const char* dev_env_value) {
  return dev_env_value != nullptr && dev_env_value[0] != '\0';
}

bool isDev() { return isDev(std::getenv("DEV")); }

std::string appName(bool dev) { return dev ? "Quillmere (dev)" : "Quillmere"; }

std::string appName() { return appName(isDev()); }

}  // namespace qm::tmplfuncs
