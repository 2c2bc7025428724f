#include "jsonutil/nesting.h"

#include <fmt/format.h>

namespace qm::jsonutil {

bool JsonNestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is, cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        // Unbalanced closers are the parser's to refuse; they must not buy extra depth here.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::string JsonTooDeepMessage(int max_depth) {
  return fmt::format("JSON nested deeper than {} levels", max_depth);
}

}  // namespace qm::jsonutil
