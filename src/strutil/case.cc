#include "strutil/case.h"

#include "strutil/runes.h"
#include "strutil/utf8.h"

namespace qm::strutil {
namespace {

enum class RuneClass { kLower, kUpper, kDigit, kOther };

RuneClass Classify(char32_t r) {
  if (IsLower(r)) return RuneClass::kLower;
  if (IsUpper(r)) return RuneClass::kUpper;
  if (IsDigit(r)) return RuneClass::kDigit;
  return RuneClass::kOther;
}

}  // namespace

std::vector<std::string> CamelCaseSplit(std::string_view name) {
  if (name.empty()) return {};
  if (!ValidUtf8(name)) return {std::string(name)};

  // Runs of one class, kept as byte ranges of the name.
  struct Run {
    size_t begin, end;
    RuneClass cls;
  };
  std::vector<Run> runs;
  for (size_t pos = 0; pos < name.size();) {
    DecodedRune d = DecodeRune(name, pos);
    RuneClass cls = Classify(d.rune);
    if (!runs.empty() && runs.back().cls == cls) {
      runs.back().end = pos + d.width;
    } else {
      runs.push_back({pos, pos + d.width, cls});
    }
    pos += d.width;
  }

  // An upper-case run followed by a lower-case run gives its last letter to the
  // lower-case run: "PDFLoader" is PDF + Loader, not PDFL + oader.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runs[i].cls == RuneClass::kUpper && runs[i + 1].cls == RuneClass::kLower) {
      size_t last = runs[i].end - 1;
      while (last > runs[i].begin && (static_cast<unsigned char>(name[last]) & 0xC0) == 0x80) {
        --last;  // step back to the lead byte of the last code point
      }
      runs[i].end = last;
      runs[i + 1].begin = last;
    }
  }

  std::vector<std::string> words;
  for (const Run& run : runs) {
    if (run.end > run.begin) words.emplace_back(name.substr(run.begin, run.end - run.begin));
  }
  return words;
}

std::string CamelToTitle(std::string_view name) {
  std::string out;
  for (const std::string& word : CamelCaseSplit(name)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string TitleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_word = false;
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    if (d.width == 1 && d.rune == kRuneError) {
      out += text[pos];  // keep a bad byte as it is; it separates words
      in_word = false;
      ++pos;
      continue;
    }
    char32_t r = d.rune;
    bool word_char = IsLetter(r) || IsDigit(r);
    if (word_char) {
      AppendRune(out, in_word ? ToLowerRune(r) : ToUpperRune(r));
      in_word = true;
    } else {
      out.append(text.substr(pos, d.width));
      in_word = (r == '_' || r == '\'' || r == U'\u2019') && in_word;
    }
    pos += d.width;
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = DecodeRune(text, pos);
    AppendRune(out, ToLowerRune(d.rune));
    pos += d.width;
  }
  return out;
}

}  // namespace qm::strutil
