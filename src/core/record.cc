/*
 * Converts record fields to SQLite values and back, and brings a table in line with its
 * definition. Writing turns booleans into 0 or 1, times into text and empty optionals into NULL;
 * reading is lenient and reports no errors, falling back to a default instead. SyncTable creates a
 * missing table or adds the columns an existing one lacks, then makes the indexes; it does not
 * drop or alter columns.
 */
#include "core/record.h"

#include <charconv>
#include <set>

namespace qm::record {

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kText: return "string";
    case Kind::kInt: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kBool: return "bool";
    case Kind::kReal: return "float64";
    case Kind::kTime: return "time.Time";
    case Kind::kNullTime: return "gorm.DeletedAt";
  }
  return "";
}

std::string ColumnDef::SqlType() const {
  switch (kind) {
    case Kind::kText: return "text";
    case Kind::kInt:
    case Kind::kUint: return "integer";
    case Kind::kBool: return "numeric";
    case Kind::kReal: return "real";
    case Kind::kTime:
    case Kind::kNullTime: return "datetime";
  }
  return "text";
}

sql::Value ToValue(const std::string& v) { return v; }
sql::Value ToValue(int64_t v) { return v; }
sql::Value ToValue(int v) { return static_cast<int64_t>(v); }
// SQLite integers are signed 64-bit, so values from 2^63 up are stored as negative numbers; the
// cast back in FromValue restores them.
sql::Value ToValue(uint64_t v) { return static_cast<int64_t>(v); }
sql::Value ToValue(bool v) { return static_cast<int64_t>(v ? 1 : 0); }
sql::Value ToValue(double v) { return v; }
sql::Value ToValue(const TimePoint& v) { return timefmt::FormatDbTime(v); }
sql::Value ToValue(const std::optional<TimePoint>& v) {
  if (!v) return sql::Null{};
  return timefmt::FormatDbTime(*v);
}
sql::Value ToValue(const std::optional<int64_t>& v) {
  if (!v) return sql::Null{};
  return *v;
}
sql::Value ToValue(const std::optional<std::string>& v) {
  if (!v) return sql::Null{};
  return *v;
}

sql::Value ToValue(const std::optional<bool>& v) {
  if (!v) return sql::Null{};
  return static_cast<int64_t>(*v ? 1 : 0);
}

namespace {
// SQLite columns can hold values of other types than declared, so several are accepted: a real
// loses its fraction, the text "true" is 1, and other text gives its leading number, so "12ab"
// reads as 12 and "abc" as 0. NULL gives 0 too.
int64_t AsInt(const sql::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "true") return 1;
    int64_t out = 0;
    std::from_chars(s->data(), s->data() + s->size(), out);
    return out;
  }
  return 0;
}
}  // namespace

void FromValue(const sql::Value& v, std::string& out) { out = sql::ValueToText(v); }
void FromValue(const sql::Value& v, int64_t& out) { out = AsInt(v); }
void FromValue(const sql::Value& v, int& out) { out = static_cast<int>(AsInt(v)); }
void FromValue(const sql::Value& v, uint64_t& out) { out = static_cast<uint64_t>(AsInt(v)); }
void FromValue(const sql::Value& v, bool& out) { out = AsInt(v) != 0; }
void FromValue(const sql::Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else {
    out = static_cast<double>(AsInt(v));
  }
}
// Cleared first, so NULL or text that does not parse gives the default time and not whatever `out`
// held before.
void FromValue(const sql::Value& v, TimePoint& out) {
  out = TimePoint{};
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto t = timefmt::ParseDbTime(*s)) out = *t;
  }
}
// Here NULL and text that does not parse both read as empty.
void FromValue(const sql::Value& v, std::optional<TimePoint>& out) {
  out.reset();
  if (auto* s = std::get_if<std::string>(&v)) {
    if (auto t = timefmt::ParseDbTime(*s)) out = *t;
  }
}
// Only NULL reads as empty; a text value that holds no number becomes 0.
void FromValue(const sql::Value& v, std::optional<int64_t>& out) {
  if (std::holds_alternative<sql::Null>(v)) {
    out.reset();
  } else {
    out = AsInt(v);
  }
}
void FromValue(const sql::Value& v, std::optional<std::string>& out) {
  if (std::holds_alternative<sql::Null>(v)) {
    out.reset();
  } else {
    out = sql::ValueToText(v);
  }
}

void FromValue(const sql::Value& v, std::optional<bool>& out) {
  if (std::holds_alternative<sql::Null>(v)) {
    out.reset();
  } else {
    out = AsInt(v) != 0;
  }
}

namespace internal {
std::string SelectList(const TableDef& t) {
  std::string out;
  for (const auto& c : t.columns) {
    if (!out.empty()) out += ", ";
    out += c.column;
  }
  return out;
}

// An empty string means that the table has no soft-delete column to filter on.
std::string LiveFilter(const TableDef& t) { return t.header ? "deleted_at IS NULL" : ""; }
}  // namespace internal

namespace {
std::string Quote(const std::string& ident) { return "`" + ident + "`"; }

// Builds one column clause for CREATE TABLE or ALTER TABLE. SQLite's ADD COLUMN accepts neither
// PRIMARY KEY nor UNIQUE, so both are left out there. It also demands a non-null default for a NOT
// NULL column, so one without its own default gets '' for text and 0 for other kinds.
std::string ColumnSql(const ColumnDef& c, bool inline_pk, bool for_alter) {
  std::string s = Quote(c.column) + " " + c.SqlType();
  if (inline_pk && c.c.primary_key && !for_alter) {
    s += " PRIMARY KEY";
    if (c.c.auto_increment) s += " AUTOINCREMENT";
  }
  if (c.c.not_null) s += " NOT NULL";
  if (c.c.default_sql) {
    s += " DEFAULT " + *c.c.default_sql;
  } else if (for_alter && c.c.not_null) {
    s += c.kind == Kind::kText ? " DEFAULT ''" : " DEFAULT 0";
  }
  if (c.c.unique && !for_alter) s += " UNIQUE";
  return s;
}

std::string IndexName(const TableDef& t, const ColumnDef& c) {
  return "idx_" + t.table + "_" + c.column;
}
}  // namespace

Status SyncTable(sql::Db& db, const TableDef& t) {
  // Held from the column check to the last index, since the later statements rely on what the
  // check found.
  auto lock = db.Acquire();
  // For a table that does not exist this yields no rows rather than an error, so an empty result
  // means it must be created.
  auto existing = db.Query("SELECT name FROM pragma_table_info(?)", {t.table});
  if (!existing) return std::unexpected(existing.error());
  if (existing->empty()) {
    std::vector<const ColumnDef*> pks;
    for (const auto& c : t.columns)
      if (c.c.primary_key) pks.push_back(&c);
    // A single key is declared on its column, which AUTOINCREMENT requires. Several keys go into
    // one clause at the end, as in PRIMARY KEY (`a`,`b`), because SQLite rejects a second PRIMARY
    // KEY in a table.
    bool inline_pk = pks.size() == 1;
    std::string body;
    for (const auto& c : t.columns) {
      if (!body.empty()) body += ",";
      body += ColumnSql(c, inline_pk, false);
    }
    if (pks.size() > 1) {
      body += ",PRIMARY KEY (";
      for (size_t i = 0; i < pks.size(); ++i) {
        if (i) body += ",";
        body += Quote(pks[i]->column);
      }
      body += ")";
    }
    if (auto st = db.Exec("CREATE TABLE " + Quote(t.table) + " (" + body + ")"); !st) {
      return Failf("create table {}: {}", t.table, st.error().message);
    }
  } else {
    std::set<std::string> have;
    for (const auto& r : *existing) have.insert(r.Text("name"));
    for (const auto& c : t.columns) {
      // Compared by name only: an existing column keeps its type and constraints even when the
      // definition says otherwise.
      if (have.contains(c.column)) continue;
      if (auto st = db.Exec("ALTER TABLE " + Quote(t.table) + " ADD COLUMN " +
                            ColumnSql(c, false, true));
          !st) {
        return Failf("add column {}.{}: {}", t.table, c.column, st.error().message);
      }
    }
  }
  // Comes last because an index needs its column to exist, whether just created or just added. IF
  // NOT EXISTS lets the sync be repeated, and keeps an index that already has the name as it is.
  for (const auto& c : t.columns) {
    if (!c.c.index && !c.c.unique_index) continue;
    std::string sql = std::string("CREATE ") + (c.c.unique_index ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + Quote(IndexName(t, c)) + " ON " + Quote(t.table) +
                      "(" + Quote(c.column) + ")";
    // A unique index cannot be built over rows that already hold duplicates, so existing data can
    // make the sync fail here.
    if (auto st = db.Exec(sql); !st) {
      return Failf("create index {}: {}", IndexName(t, c), st.error().message);
    }
  }
  return Ok();
}

}  // namespace qm::record
