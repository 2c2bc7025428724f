#pragma once
// SearchService: the search module's per-process state, created once at start-up and reached
// by the handlers through WebContext::Search.
//
// - The SQL formatter behind /_sql_pretty (one sqlfmt::Formatter for the process).
// - Pools of read-only connections (sqlsafe::OpenReadOnly) for SQL typed by the
//   administrator, one pool per database file (a source's log store, the main database).
//   Opening a read-only connection costs a file open, a schema read and the guard set-up, so
//   connections are kept between requests; each request leases one of its own.
//
// Thread safety: every method may be called from any thread. A lease must not outlive the
// service.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/sqlite.h"
#include "sqlfmt/pretty_sql.h"

namespace qm::logs {
class LogService;
}

namespace qm::search {

struct SearchOptions {
  // Idle read-only connections kept per database file.
  size_t max_idle_per_file = 4;
};

class SearchService {
 public:
  // Fails only when the formatter cannot be built (a broken build).
  static Result<std::unique_ptr<SearchService>> Create(SearchOptions options = {});
  ~SearchService();
  SearchService(const SearchService&) = delete;
  SearchService& operator=(const SearchService&) = delete;

  const sqlfmt::Formatter& formatter() const { return *formatter_; }

  // A read-only connection to the database file `path` for as long as the lease lives; it
  // returns to the pool afterwards (unless its file was forgotten meanwhile).
  class Lease {
   public:
    Lease(Lease&& o) noexcept
        : service_(std::exchange(o.service_, nullptr)), path_(std::move(o.path_)),
          db_(std::move(o.db_)), generation_(o.generation_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sql::Db& db() { return *db_; }

   private:
    friend class SearchService;
    Lease(SearchService* s, std::string path, std::unique_ptr<sql::Db> db, uint64_t generation)
        : service_(s), path_(std::move(path)), db_(std::move(db)), generation_(generation) {}
    SearchService* service_;
    std::string path_;
    std::unique_ptr<sql::Db> db_;
    uint64_t generation_;
  };
  // Errors: those of sqlsafe::OpenReadOnly (the file must exist).
  Result<Lease> ReadOnly(const std::string& path);

  // Closes the idle connections of every file under `dir_prefix` (a path prefix) and keeps
  // leased ones from coming back. Used when a source (and its directory) is removed.
  void Forget(const std::string& dir_prefix);

  // Registers Forget() for each removed source's directory with the log service.
  void AttachTo(logs::LogService& logs);

  // Idle connections currently pooled for `path` (tests).
  size_t IdleCount(const std::string& path) const;

 private:
  SearchService(SearchOptions options, std::unique_ptr<sqlfmt::Formatter> f)
      : options_(options), formatter_(std::move(f)) {}
  void Return(const std::string& path, std::unique_ptr<sql::Db> db, uint64_t generation);

  const SearchOptions options_;
  std::unique_ptr<sqlfmt::Formatter> formatter_;
  mutable std::mutex mu_;
  struct Pool {
    uint64_t generation = 0;
    std::vector<std::unique_ptr<sql::Db>> idle;
  };
  std::map<std::string, Pool> pools_;
  uint64_t next_generation_ = 1;
};

}  // namespace qm::search
