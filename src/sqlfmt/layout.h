#pragma once
// The pretty-printer for SELECT statements. Works on tokens only (tokenizer.h), so it
// never needs a schema; whether the text is a SELECT and parses is decided elsewhere
// (pretty_sql.h). Pure functions; thread-safe.
//
// Canonical form (CanonicalSQL): the statement on one line, every token kept exactly as
// written (keyword case, identifiers, literals, comments, a trailing semicolon), with the
// white space between tokens normalised:
//  - one space between tokens, except none before "," ";" ")" ".", none after "(" ".",
//    none after a unary "-", "+" or "~", and none between a function name and its "("
//    (for a keyword used as a function, such as CAST or REPLACE, only when the input had
//    none there either);
//  - a line feed after a "--" comment (it would swallow the rest of the line otherwise);
//  - a space wherever two tokens would otherwise run together into something else.
//
// Pretty form (PrettyPrint): the canonical spacing laid out in lines of at most `width`
// columns where the tokens allow it, indenting by tab characters counted as `tab_width`
// columns, without alignment and without changing keyword case:
//  - anything that fits on one line stays on one line;
//  - otherwise every clause (WITH, SELECT, FROM, WHERE, GROUP BY, HAVING, WINDOW,
//    ORDER BY, LIMIT, UNION/INTERSECT/EXCEPT, VALUES) starts a line; a clause that does
//    not fit puts its keyword alone on the line and its body one tab deeper;
//  - a list (select columns, GROUP BY, ORDER BY, VALUES rows, function arguments) that
//    does not fit puts each item on a line of its own, ending with its comma, so a line
//    breaks after every column name;
//  - FROM puts each JOIN on a line of its own and moves a long ON condition below it;
//  - WHERE, HAVING and ON conditions that do not fit break before each top-level AND / OR;
//  - a parenthesised subquery, window definition or argument list that does not fit opens
//    "(" on the current line, indents its content and closes ")" on a line of its own;
//  - CASE that does not fit puts each WHEN and ELSE on its own line and END below CASE;
//  - WITH keeps "name AS (" on its line and its subquery indented below.
// Parentheses are kept as written (none are removed), since deciding which are redundant
// needs a full expression tree and a wrong guess would change the statement.
//
// Guarantee: the output holds exactly the input's tokens in the input's order; if a layout
// ever broke that, the canonical form is returned, and if that broke it too, the input.
// A text with a token SQLite would reject (an unterminated quote, a stray byte) or nested
// more than 200 levels deep in parentheses and CASE comes back unchanged.
#include <string>
#include <string_view>

namespace qm::sqlfmt {

struct LayoutOptions {
  int width = 60;
  int tab_width = 4;
};

std::string CanonicalSQL(std::string_view sql);
std::string PrettyPrint(std::string_view sql, const LayoutOptions& options = {});

}  // namespace qm::sqlfmt
