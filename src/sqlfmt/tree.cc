/*
 * Groups a flat token list into a tree in one pass, using a stack of the parentheses and CASE
 * groups still open. An opening token pushes a group, a matching close moves it into its parent,
 * and any other token is added to the innermost open group. The nodes hold pointers into the token
 * vector and copy no tokens.
 */
#include "sqlfmt/tree.h"

#include <algorithm>

namespace qm::sqlfmt {

// A group without a closing token ends with the last token of its last child, found by recursion;
// if it has no children either, the opening token is also the last.
const Token* Node::Last() const {
  if (close) return close;
  if (!kids.empty()) return kids.back().Last();
  return token;
}

std::vector<Node> BuildTree(const std::vector<Token>& tokens) {
  std::vector<Node> root;
  std::vector<Node> open;  // groups not yet closed, innermost last
  auto current = [&]() -> std::vector<Node>& { return open.empty() ? root : open.back().kids; };
  // Moves the innermost open group, as it is, into its parent.
  auto fold = [&]() {
    // Needs at least one open group. The group leaves the stack before current() is called, so
    // that current() names its parent, or the root if nothing else is open.
    Node n = std::move(open.back());
    open.pop_back();
    current().push_back(std::move(n));
  };
  for (const Token& t : tokens) {
    const bool punct = t.kind == TokenKind::kPunct;
    if (punct && t.text == "(") {
      open.push_back(Node{Node::Kind::kParen, &t, nullptr, {}});
    } else if (punct && t.text == ")") {
      bool has_paren = false;
      for (const Node& n : open) has_paren = has_paren || n.kind == Node::Kind::kParen;
      // Without this check the loop below would empty the stack looking for a parenthesis. With a
      // match, as in "(case a)", the CASE is folded into the parenthesis first and then the
      // parenthesis is closed.
      if (!has_paren) {
        current().push_back(Node{Node::Kind::kToken, &t, nullptr, {}});
        continue;
      }
      while (open.back().kind != Node::Kind::kParen) fold();  // a CASE left without END
      open.back().close = &t;
      fold();
    } else if (t.Is("case")) {
      open.push_back(Node{Node::Kind::kCase, &t, nullptr, {}});
    } else if (t.Is("end") && !open.empty() && open.back().kind == Node::Kind::kCase) {
      // END closes a CASE only if that is the innermost group; in "(end)" it stays a plain token.
      open.back().close = &t;
      fold();
    } else {
      current().push_back(Node{Node::Kind::kToken, &t, nullptr, {}});
    }
  }
  while (!open.empty()) fold();
  return root;
}

size_t NestingDepth(const std::vector<Token>& tokens) {
  size_t depth = 0;
  size_t max = 0;
  for (const Token& t : tokens) {
    const bool punct = t.kind == TokenKind::kPunct;
    if ((punct && t.text == "(") || t.Is("case")) {
      max = std::max(max, ++depth);
    } else if (((punct && t.text == ")") || t.Is("end")) && depth > 0) {
      --depth;
    }
  }
  return max;
}

}  // namespace qm::sqlfmt
