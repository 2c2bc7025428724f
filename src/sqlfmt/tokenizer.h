#pragma once
// A SQL tokenizer that splits text exactly where SQLite's own tokenizer does, so that the
// formatter can move white space between tokens without ever changing what SQLite reads.
// Pure functions; thread-safe.
#include <string_view>
#include <vector>

namespace qm::sqlfmt {

enum class TokenKind {
  kWord,          // identifier or keyword: select, logs, json_each
  kQuotedName,    // "name", [name], `name`
  kString,        // 'text' ('' inside)
  kBlob,          // x'00ff'
  kNumber,        // 12, 1.5e3, .5, 0x1F
  kVariable,      // ?, ?1, :name, @name, $name
  kOperator,      // + - * / % = == < <= > >= <> != << >> & | || ~ -> ->>
  kPunct,         // ( ) , ; .
  kLineComment,   // -- text (without the line feed that ends it)
  kBlockComment,  // /* text */ (possibly unterminated at the end of the text)
  kIllegal,       // what SQLite would reject (an unterminated quote, a stray byte)
};

struct Token {
  TokenKind kind = TokenKind::kIllegal;
  std::string_view text;        // a view into the tokenized text
  bool keyword = false;         // a kWord that SQLite knows as a keyword
  bool space_before = false;    // white space came directly before it
  bool newline_before = false;  // that white space held a line feed

  bool Is(std::string_view word) const;  // kWord equal to word, ignoring ASCII case
  bool IsComment() const {
    return kind == TokenKind::kLineComment || kind == TokenKind::kBlockComment;
  }
};

// Every token of the text in order; white space is dropped (recorded in the flags of the
// token after it). Never fails.
std::vector<Token> Tokenize(std::string_view sql);

// The token texts in order, comments included and white space left out. Two texts with
// equal sequences differ only in the white space between tokens.
std::vector<std::string_view> TokenTexts(std::string_view sql);

// Whether SQLite knows the word as a keyword (any case).
bool IsKeyword(std::string_view word);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qm::sqlfmt
