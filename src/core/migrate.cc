#include "core/migrate.h"

#include <algorithm>
#include <charconv>

#include "resources/resources.h"

namespace qm::migrate {

Result<std::vector<Migration>> EmbeddedSet() {
  std::vector<Migration> out;
  for (const auto& f : resources::List("migrations")) {
    std::string_view name = f.path.substr(f.path.rfind('/') + 1);
    if (!name.ends_with(".up.sql")) continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (ec != std::errc() || p == name.data() || *p != '_') {
      return Failf("bad migration file name {:?}", name);
    }
    out.push_back({v, std::string(name), f.data});
  }
  if (out.empty()) return Fail("no embedded migrations found");
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.version < b.version; });
  return out;
}

Result<State> ReadState(sql::Db& db) {
  if (auto st = db.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version uint64, dirty bool);"
                        "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version);");
      !st) {
    return std::unexpected(st.error());
  }
  auto row = db.QueryRow("SELECT version, dirty FROM schema_migrations LIMIT 1");
  if (!row) return std::unexpected(row.error());
  State s;
  if (*row) {
    s.present = true;
    s.version = static_cast<uint64_t>((*row)->Int("version"));
    s.dirty = (*row)->Int("dirty") != 0;
  }
  return s;
}

namespace {
// The one version row; the caller holds a transaction.
Status WriteVersion(sql::Db& db, uint64_t version, bool dirty) {
  if (auto r = db.Run("DELETE FROM schema_migrations"); !r) return std::unexpected(r.error());
  if (auto r = db.Run("INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)",
                      {static_cast<int64_t>(version), static_cast<int64_t>(dirty ? 1 : 0)});
      !r) {
    return std::unexpected(r.error());
  }
  return Ok();
}

Status SetVersion(sql::Db& db, uint64_t version, bool dirty) {
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto st = WriteVersion(db, version, dirty); !st) return st;
  return (*tx)->Commit();
}
}  // namespace

Status Apply(sql::Db& db, const std::vector<Migration>& set) {
  auto lock = db.Acquire();
  auto state = ReadState(db);
  if (!state) return std::unexpected(state.error());
  if (state->dirty) {
    return Failf("Dirty database version {}. Fix and force version.", state->version);
  }
  for (const auto& m : set) {
    if (state->present && m.version <= state->version) continue;
    // The migration and its clean version row commit together: a process killed half-way
    // (a server stopped while it creates a source's store) leaves the earlier version, and
    // the next start runs the migration again instead of finding the store marked dirty.
    Status failed = Ok();
    {
      auto tx = sql::Transaction::Begin(db);
      if (!tx) return std::unexpected(tx.error());
      if (auto st = db.Exec(m.up_sql); !st) {
        failed = Failf("migration failed in line 0: {} ({})", m.name, st.error().message);
      } else if (auto st = WriteVersion(db, m.version, false); !st) {
        failed = Failf("migration {}: {}", m.name, st.error().message);
      } else if (auto st = (*tx)->Commit(); !st) {
        failed = Failf("migration {}: {}", m.name, st.error().message);
      }
    }  // rolled back unless committed
    if (!failed) {
      // A migration that fails on its own is marked dirty, for a person to look at.
      (void)SetVersion(db, m.version, true);
      return failed;
    }
  }
  return Ok();
}

Status ApplyToFile(const std::string& path) {
  auto set = EmbeddedSet();
  if (!set) return std::unexpected(set.error());
  auto db = sql::Db::Open(path);
  if (!db) return std::unexpected(db.error());
  (void)(*db)->Exec("PRAGMA busy_timeout=5000;");
  return Apply(**db, *set);
}

}  // namespace qm::migrate
