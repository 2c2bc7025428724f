#include "sqlfmt/pretty_sql.h"

#include <array>

#include "core/migrate.h"
#include "sqlfmt/layout.h"
#include "sqlfmt/tokenizer.h"
#include "sqlfmt/tree.h"

namespace qm::sqlfmt {
namespace {

// Compiling a PRAGMA applies some of them at once (soft_heap_limit, threads,
// temp_store_directory act on the whole process); as no-ops they still parse.
int Authorize(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_PRAGMA ? SQLITE_IGNORE : SQLITE_OK;
}

// Messages that only say the in-memory schema lacks a name the statement uses.
bool IsUnknownName(std::string_view msg) {
  constexpr std::array<std::string_view, 10> kPrefixes = {
      "no such table:",
      "no such column:",
      "no such function:",
      "no such collation sequence:",
      "no such window:",
      "no such index:",
      "no such module:",
      "ambiguous column name:",
      "wrong number of arguments to function ",
      "unknown database ",
  };
  for (std::string_view p : kPrefixes) {
    if (msg.starts_with(p)) return true;
  }
  return false;
}

// The outcome of preparing a text: ok, a name unknown to the schema, or a parse failure.
struct Parse {
  bool parsed = false;
  bool empty = false;     // no statement at all
  bool more = false;      // text after the first statement
  bool read_only = true;  // sqlite3_stmt_readonly (true when not prepared)
  bool explain = false;
  std::string error;  // SQLite's message when not prepared
};

// Whether tokens other than comments and ";" follow the first top-level ";".
bool MoreThanOneStatement(const std::vector<Node>& tree) {
  bool after = false;
  for (const Node& n : tree) {
    const bool semi =
        n.kind == Node::Kind::kToken && n.token->kind == TokenKind::kPunct && n.token->text == ";";
    if (semi) {
      after = true;
    } else if (after && !(n.kind == Node::Kind::kToken && n.token->IsComment())) {
      return true;
    }
  }
  return false;
}

// Query: first keyword SELECT or VALUES, or WITH whose main statement is a SELECT/VALUES.
bool LooksLikeQuery(const std::vector<Node>& tree) {
  size_t i = 0;
  while (i < tree.size() && tree[i].kind == Node::Kind::kToken && tree[i].token->IsComment()) ++i;
  if (i == tree.size() || tree[i].kind != Node::Kind::kToken) return false;
  const Token& first = *tree[i].token;
  if (first.Is("select") || first.Is("values")) return true;
  if (!first.Is("with")) return false;
  for (; i < tree.size(); ++i) {
    if (tree[i].kind != Node::Kind::kToken) continue;  // CTE bodies are in parentheses
    const Token& t = *tree[i].token;
    if (t.Is("select") || t.Is("values")) return true;
    if (t.Is("insert") || t.Is("update") || t.Is("delete") || t.Is("replace")) return false;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Formatter>> Formatter::Create() {
  auto db = sql::Db::Open(":memory:");
  if (!db) return std::unexpected(db.error());
  auto set = migrate::EmbeddedSet();
  if (!set) return std::unexpected(set.error());
  if (auto st = migrate::Apply(**db, *set); !st) return std::unexpected(st.error());
  sqlite3_set_authorizer((*db)->raw(), Authorize, nullptr);
  return std::unique_ptr<Formatter>(new Formatter(std::move(*db)));
}

namespace {

Parse Prepare(sql::Db& db, std::string_view text) {
  Parse out;
  auto lock = db.Acquire();
  sqlite3* h = db.raw();
  const char* p = text.data();
  const char* end = text.data() + text.size();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = p;
  while (p < end) {
    if (sqlite3_prepare_v2(h, p, static_cast<int>(end - p), &stmt, &tail) != SQLITE_OK) {
      out.error = sqlite3_errmsg(h);
      out.parsed = IsUnknownName(out.error);
      return out;
    }
    if (stmt != nullptr || tail == nullptr || tail <= p) break;
    p = tail;
  }
  sql::Stmt owned(stmt);
  out.parsed = true;
  if (stmt == nullptr) {
    out.empty = true;
    return out;
  }
  out.read_only = sqlite3_stmt_readonly(stmt) != 0;
  out.explain = sqlite3_stmt_isexplain(stmt) != 0;
  for (const Token& t : Tokenize(std::string_view(tail, static_cast<size_t>(end - tail)))) {
    if (!t.IsComment() && t.text != ";") out.more = true;
  }
  return out;
}

// Same outcome for the formatted text as for the input: both prepare, or both stop at the
// same unknown name.
bool SameParse(const Parse& a, const Parse& b) {
  return a.parsed == b.parsed && a.empty == b.empty && a.more == b.more &&
         a.read_only == b.read_only && a.error == b.error;
}

}  // namespace

Formatted Formatter::Format(std::string_view sql) const {
  Formatted out;
  out.text = std::string(sql);
  if (sql.size() > kMaxFormatBytes) {
    out.error = "text too long to format";
    return out;
  }
  if (sql.find('\0') != std::string_view::npos) {
    out.error = "the text contains a NUL byte";
    return out;
  }
  Parse parse = Prepare(*db_, sql);
  if (!parse.parsed) {
    out.error = parse.error;
    return out;
  }
  if (parse.empty) {
    out.error = "empty statement";
    return out;
  }
  std::vector<Token> tokens = Tokenize(sql);
  std::vector<Node> tree = BuildTree(tokens);
  if (parse.more || (!parse.error.empty() && MoreThanOneStatement(tree))) {
    out.error = "only one statement is allowed";
    return out;
  }
  if (!LooksLikeQuery(tree) || !parse.read_only || parse.explain) {
    out.kind = StatementKind::kOther;
    return out;
  }
  out.kind = StatementKind::kSelect;
  std::string pretty = PrettyPrint(sql);
  if (SameParse(Prepare(*db_, pretty), parse)) {
    out.text = std::move(pretty);
    return out;
  }
  std::string canonical = CanonicalSQL(sql);
  if (SameParse(Prepare(*db_, canonical), parse)) out.text = std::move(canonical);
  return out;
}

Result<Formatted> PrettySQL(std::string_view sql) {
  auto f = Formatter::Create();
  if (!f) return std::unexpected(f.error());
  return (*f)->Format(sql);
}

}  // namespace qm::sqlfmt
