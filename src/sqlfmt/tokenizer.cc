/*
 * Cuts SQL text into tokens in one pass from left to right. Tokenize repeatedly hands the
 * remaining text to Scan, which looks at the first byte, decides the kind and returns a length;
 * Tokenize then either stores a token or remembers that white space was seen, for the flags of the
 * next token. Bad input never stops the pass: it becomes a token of kind kIllegal. No state
 * outlives a call, but the tokens point into the caller's text, which must stay alive and
 * unchanged while they are used.
 */
#include "sqlfmt/tokenizer.h"

#include <sqlite3.h>

namespace qm::sqlfmt {
namespace {

// The character classes below follow SQLite's tokenize.c (3.40). White space starts with
// a space, \t, \n, \f or \r and may go on with those and \v (a \v where a token would
// start is an illegal character). Identifier characters are ASCII letters, digits, '_',
// '$' and every byte from 0x80 up.
bool IsSpaceStart(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// The range from \t to \r is bytes 9 to 13, so it takes in \v (11), which IsSpaceStart leaves out.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsXDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsIdStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool IsIdChar(unsigned char c) { return IsIdStart(c) || IsDigit(c) || c == '$'; }

// Reads the token (or the run of white space, reported through `space`) that starts at
// s[0] and returns its length, always at least 1.
size_t Scan(std::string_view s, TokenKind& kind, bool& space) {
  // Reading past the end gives 0, which belongs to none of the character classes, so look-ahead
  // and the digit and identifier loops need no bounds check. Loops that run up to a delimiter
  // compare with s.size() instead, so that a zero byte in the text does not end them. The unsigned
  // return type keeps bytes from 0x80 up from turning negative.
  auto at = [&](size_t i) -> unsigned char { return i < s.size() ? s[i] : 0; };
  space = false;
  unsigned char c = at(0);
  if (IsSpaceStart(c)) {
    size_t i = 1;
    while (IsSpace(at(i))) ++i;
    space = true;
    return i;
  }
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {  // a byte-order mark reads as space
    space = true;
    return 3;
  }
  // The default for the cases below that return only a length; the others overwrite it.
  kind = TokenKind::kOperator;
  switch (c) {
    case '-':
      if (at(1) == '-') {
        size_t i = 2;
        while (i < s.size() && s[i] != '\n') ++i;
        kind = TokenKind::kLineComment;
        return i;
      }
      if (at(1) == '>') return at(2) == '>' ? 3 : 2;
      return 1;
    case '(':
    case ')':
    case ';':
    case ',':
      kind = TokenKind::kPunct;
      return 1;
    case '+':
    case '*':
    case '%':
    case '&':
    case '~':
      return 1;
    case '/': {
      // SQLite reads "/*" as a comment only when a byte follows it.
      if (at(1) != '*' || s.size() < 3) return 1;
      size_t end = s.find("*/", 2);
      kind = TokenKind::kBlockComment;
      return end == std::string_view::npos ? s.size() : end + 2;
    }
    case '=':
      return at(1) == '=' ? 2 : 1;
    case '<':
      return (at(1) == '=' || at(1) == '>' || at(1) == '<') ? 2 : 1;
    case '>':
      return (at(1) == '=' || at(1) == '>') ? 2 : 1;
    case '!':
      if (at(1) == '=') return 2;
      kind = TokenKind::kIllegal;
      return 1;
    case '|':
      return at(1) == '|' ? 2 : 1;
    case '\'':
    case '"':
    case '`': {
      size_t i = 1;
      for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) == c) {
          // A doubled quote stands for one quote inside the text, so both bytes are skipped. In
          // 'it''s' the quote at index 3 is followed by another at 4, the scan goes on from 5, and
          // the quote at 6 ends a token of length 7.
          if (at(i + 1) == c) {
            ++i;
          } else {
            break;
          }
        }
      }
      if (i >= s.size()) {
        kind = TokenKind::kIllegal;
        return s.size();
      }
      kind = c == '\'' ? TokenKind::kString : TokenKind::kQuotedName;
      return i + 1;
    }
    case '[': {
      size_t end = s.find(']', 1);
      if (end == std::string_view::npos) {
        kind = TokenKind::kIllegal;
        return s.size();
      }
      kind = TokenKind::kQuotedName;
      return end + 1;
    }
    case '?': {
      size_t i = 1;
      while (IsDigit(at(i))) ++i;
      kind = TokenKind::kVariable;
      return i;
    }
    case '$':
    case '@':
    case ':':
    case '#': {
      // Named parameters, with SQLite's TCL forms $a::b and $a(index).
      size_t i = 1;
      // Counts the identifier characters after the prefix. A parenthesis opens an index only once
      // there is a name, and a lone ":" or "$" ends with n at 0 and becomes kIllegal.
      int n = 0;
      kind = TokenKind::kVariable;
      for (; i < s.size(); ++i) {
        unsigned char ch = s[i];
        if (IsIdChar(ch)) {
          ++n;
        } else if (ch == '(' && n > 0) {
          do {
            ++i;
          } while (i < s.size() && !IsSpace(s[i]) && s[i] != ')');
          if (i < s.size() && s[i] == ')') {
            ++i;
          } else {
            kind = TokenKind::kIllegal;
          }
          break;
        } else if (ch == ':' && at(i + 1) == ':') {
          ++i;
        } else {
          break;
        }
      }
      if (n == 0) kind = TokenKind::kIllegal;
      return i;
    }
    default:
      break;
  }
  if (c == '.' && !IsDigit(at(1))) {
    kind = TokenKind::kPunct;
    return 1;
  }
  if (IsDigit(c) || c == '.') {
    kind = TokenKind::kNumber;
    // At least one hex digit must follow the x. A bare "0x" goes to the decimal path, which reads
    // the 0 and then takes the x as an illegal tail.
    if (c == '0' && (at(1) == 'x' || at(1) == 'X') && IsXDigit(at(2))) {
      size_t i = 3;
      while (IsXDigit(at(i))) ++i;
      return i;
    }
    size_t i = 0;
    while (IsDigit(at(i))) ++i;
    if (at(i) == '.') {
      ++i;
      while (IsDigit(at(i))) ++i;
    }
    // The e belongs to the number only when a digit follows, with or without a sign. For "1e+5", i
    // goes from 1 to 3 and the loop takes the 5; for "1e" the test fails, and the tail loop below
    // makes the token kIllegal.
    if ((at(i) == 'e' || at(i) == 'E') &&
        (IsDigit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && IsDigit(at(i + 2))))) {
      i += 2;
      while (IsDigit(at(i))) ++i;
    }
    while (IsIdChar(at(i))) {
      kind = TokenKind::kIllegal;
      ++i;
    }
    return i;
  }
  // Must come before the word branch, which would otherwise split x'00' into the word x and a
  // string.
  if ((c == 'x' || c == 'X') && at(1) == '\'') {
    size_t i = 2;
    while (IsXDigit(at(i))) ++i;
    kind = TokenKind::kBlob;
    // The two bytes x' shift the index by an even amount, so i has the parity of the digit count:
    // x'0aFF' stops at 6 and is valid, x'0aF' stops at 5 and is not. An illegal literal still runs
    // on to its closing quote, or to the end of the text.
    if (at(i) != '\'' || i % 2 != 0) {
      kind = TokenKind::kIllegal;
      while (i < s.size() && s[i] != '\'') ++i;
    }
    if (i < s.size()) ++i;
    return i;
  }
  if (IsIdStart(c)) {
    size_t i = 1;
    while (IsIdChar(at(i))) ++i;
    kind = TokenKind::kWord;
    return i;
  }
  kind = TokenKind::kIllegal;
  return 1;
}

}  // namespace

// Folds only A to Z and ignores the locale; bytes from 0x80 up must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Token::Is(std::string_view word) const {
  return kind == TokenKind::kWord && EqualsIgnoreCase(text, word);
}

bool IsKeyword(std::string_view word) {
  // The length is passed along, so the view need not end in a zero byte.
  return sqlite3_keyword_check(word.data(), static_cast<int>(word.size())) != 0;
}

std::vector<Token> Tokenize(std::string_view sql) {
  std::vector<Token> out;
  // Both flags stay set until a token takes them, because white space can arrive in several
  // pieces, such as a byte-order mark followed by spaces. White space after the last token is
  // dropped.
  bool space = false;
  bool newline = false;
  size_t pos = 0;
  while (pos < sql.size()) {
    std::string_view rest = sql.substr(pos);
    TokenKind kind = TokenKind::kIllegal;
    bool is_space = false;
    size_t n = Scan(rest, kind, is_space);
    if (is_space) {
      space = true;
      // A line feed inside a block comment does not count, as it belongs to that token. The one
      // that ends a line comment does, because Scan stops before it.
      if (rest.substr(0, n).find('\n') != std::string_view::npos) newline = true;
    } else {
      Token t;
      t.kind = kind;
      t.text = rest.substr(0, n);
      t.keyword = kind == TokenKind::kWord && IsKeyword(t.text);
      t.space_before = space;
      t.newline_before = newline;
      out.push_back(t);
      space = newline = false;
    }
    // Scan returns at least 1 for a non-empty rest, so the loop always moves on and ends.
    pos += n;
  }
  return out;
}

std::vector<std::string_view> TokenTexts(std::string_view sql) {
  std::vector<std::string_view> out;
  for (const Token& t : Tokenize(sql)) out.push_back(t.text);
  return out;
}

}  // namespace qm::sqlfmt
