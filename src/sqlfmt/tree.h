#pragma once
// The token list folded into nested groups: parentheses and CASE … END. The layout works
// on this tree so that it can see, at each level, which keywords start clauses and which
// commas separate items. Pure; thread-safe.
#include <vector>

#include "sqlfmt/tokenizer.h"

namespace qm::sqlfmt {

struct Node {
  enum class Kind { kToken, kParen, kCase };
  Kind kind = Kind::kToken;
  const Token* token = nullptr;  // the token; for kParen the "(", for kCase the CASE
  const Token* close = nullptr;  // kParen: ")", kCase: END; null when the text lacks it
  std::vector<Node> kids;        // kParen, kCase: the nodes between open and close

  const Token* First() const { return token; }
  const Token* Last() const;
};

// Folds the tokens (which must outlive the tree) into nodes. Never fails: a ")" with no
// "(" stays a plain token, and groups still open at the end are closed without a token.
// Reading the tree's tokens in order gives back the input tokens in order.
std::vector<Node> BuildTree(const std::vector<Token>& tokens);

// An upper bound of the nesting depth BuildTree would produce, found without building it
// (the layout recurses once per level, so callers refuse very deep texts first).
size_t NestingDepth(const std::vector<Token>& tokens);

}  // namespace qm::sqlfmt
