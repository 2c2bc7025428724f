#include "logs/log_insert.h"

#include <algorithm>
#include <string>

#include "core/log.h"

namespace qm::logs {
namespace {

constexpr int kVarsPerRow = 3;
constexpr const char* kJsonEachSql =
    "insert into logs (source, timestamp, msg) select ?1, ?2, value from json_each(?3)";

// An empty view may carry no data pointer, and SQLite binds NULL for a null pointer.
int BindText(sqlite3_stmt* s, int index, std::string_view text) {
  return sqlite3_bind_text(s, index, text.empty() ? "" : text.data(),
                           static_cast<int>(text.size()), SQLITE_STATIC);
}

// Binds one row's three values from parameter `first` on; SQLITE_OK or the first failure
// (a text over SQLite's length limit).
int BindRow(sqlite3_stmt* s, int first, const LogRow& row) {
  if (int rc = BindText(s, first, row.source); rc != SQLITE_OK) return rc;
  if (int rc = sqlite3_bind_int64(s, first + 1, row.timestamp); rc != SQLITE_OK) return rc;
  return BindText(s, first + 2, row.msg);
}

std::string ValuesSql(size_t rows) {
  std::string sql = "insert into logs (source, timestamp, msg) values ";
  sql.reserve(sql.size() + rows * 8);
  for (size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?)" : "(?,?,?)";
  return sql;
}

// Steps a statement whose values are bound; the error text when it fails ("" when done).
std::string StepOnce(sqlite3* db, sqlite3_stmt* s, int bind_rc) {
  std::string err;
  if (bind_rc != SQLITE_OK) {
    err = sqlite3_errstr(bind_rc);
  } else if (sqlite3_step(s) != SQLITE_DONE) {
    err = sqlite3_errmsg(db);
    if (err.empty()) err = "insert failed";
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);  // the texts are the caller's; never keep them past the call
  return err;
}

Status RolledBack(const std::string& err) { return Failf("transaction rolled back: {}", err); }

// One statement per row: every row the store refuses is logged and left out. `first` is the
// position of rows[0] in the caller's call, for the log line.
Status InsertOneByOne(sql::Db& db, std::span<const LogRow> rows, size_t first, InsertOutcome& out) {
  auto stmt = db.Cached(kInsertOneLogSql);
  if (!stmt) return Failf("prepare: {}", stmt.error().message);
  sqlite3_stmt* s = (*stmt)->raw();
  for (size_t k = 0; k < rows.size(); ++k) {
    std::string err = StepOnce(db.raw(), s, BindRow(s, 1, rows[k]));
    if (err.empty()) {
      ++out.inserted;
      continue;
    }
    QM_LOG("ERROR rejected log line {} of the transaction (timestamp {}, {} bytes): {}", first + k + 1,
           rows[k].timestamp, rows[k].msg.size(), err);
    // Some errors (disk full, I/O) roll the whole transaction back; going on would commit
    // the remaining rows on their own and the retry would write them twice.
    if (sqlite3_get_autocommit(db.raw())) return RolledBack(err);
    ++out.rejected;
  }
  return Ok();
}

// After a failed many-row statement: SQLite undid that statement alone if the transaction is
// still open; then its rows go again one by one to find the ones the store refuses.
Status Fallback(sql::Db& db, const std::string& err, std::span<const LogRow> rows, size_t first,
                InsertOutcome& out) {
  if (sqlite3_get_autocommit(db.raw())) {
    QM_LOG("ERROR {}", err);
    return RolledBack(err);
  }
  return InsertOneByOne(db, rows, first, out);
}

Result<InsertOutcome> InsertValues(sql::Db& db, std::span<const LogRow> rows, size_t per_statement) {
  InsertOutcome out;
  int max_vars = sqlite3_limit(db.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  size_t cap = static_cast<size_t>(std::max(1, max_vars / kVarsPerRow));
  size_t per = std::clamp<size_t>(per_statement, 1, cap);
  const std::string full_sql = per > 1 ? ValuesSql(per) : std::string();
  for (size_t i = 0; i < rows.size();) {
    size_t n = std::min(per, rows.size() - i);
    auto chunk = rows.subspan(i, n);
    if (n == 1) {
      if (auto st = InsertOneByOne(db, chunk, i, out); !st) return std::unexpected(st.error());
      i += n;
      continue;
    }
    // Full statements are kept prepared; the last, shorter one is prepared for this call.
    sql::Stmt tail;
    sqlite3_stmt* s = nullptr;
    if (n == per) {
      auto cached = db.Cached(full_sql);
      if (!cached) return Failf("prepare: {}", cached.error().message);
      s = (*cached)->raw();
    } else {
      auto prepared = db.Prepare(ValuesSql(n));
      if (!prepared) return Failf("prepare: {}", prepared.error().message);
      tail = std::move(*prepared);
      s = tail.raw();
    }
    int bind_rc = SQLITE_OK;
    for (size_t k = 0; k < n && bind_rc == SQLITE_OK; ++k) {
      bind_rc = BindRow(s, static_cast<int>(k) * kVarsPerRow + 1, chunk[k]);
    }
    std::string err = StepOnce(db.raw(), s, bind_rc);
    if (err.empty()) {
      out.inserted += static_cast<int64_t>(n);
    } else if (auto st = Fallback(db, err, chunk, i, out); !st) {
      return std::unexpected(st.error());
    }
    i += n;
  }
  return out;
}

// `msgs` as a JSON array of strings: quotes, backslashes and control characters escaped,
// every other byte as it is.
void AppendJsonArray(std::span<const LogRow> rows, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  out += '[';
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k) out += ',';
    out += '"';
    for (unsigned char c : rows[k].msg) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += ']';
}

Result<InsertOutcome> InsertJsonEach(sql::Db& db, std::span<const LogRow> rows) {
  InsertOutcome out;
  auto stmt = db.Cached(kJsonEachSql);
  if (!stmt) return Failf("prepare: {}", stmt.error().message);
  sqlite3_stmt* s = (*stmt)->raw();
  std::string json;
  for (size_t i = 0; i < rows.size();) {
    size_t n = 1;
    while (i + n < rows.size() && rows[i + n].source == rows[i].source &&
           rows[i + n].timestamp == rows[i].timestamp) {
      ++n;
    }
    auto run = rows.subspan(i, n);
    AppendJsonArray(run, json);
    int bind_rc = BindText(s, 1, run[0].source);
    if (bind_rc == SQLITE_OK) bind_rc = sqlite3_bind_int64(s, 2, run[0].timestamp);
    if (bind_rc == SQLITE_OK) bind_rc = BindText(s, 3, json);
    std::string err = StepOnce(db.raw(), s, bind_rc);
    if (err.empty()) {
      out.inserted += static_cast<int64_t>(n);
    } else if (auto st = Fallback(db, err, run, i, out); !st) {
      return std::unexpected(st.error());
    }
    i += n;
  }
  return out;
}

}  // namespace

Result<InsertOutcome> InsertLogRows(sql::Db& db, std::span<const LogRow> rows, const InsertForm& form) {
  if (form.kind == InsertForm::Kind::kJsonEach) return InsertJsonEach(db, rows);
  return InsertValues(db, rows, form.rows_per_statement);
}

}  // namespace qm::logs
