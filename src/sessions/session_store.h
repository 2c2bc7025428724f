#pragma once
// The on-disk session store: a LevelDB directory (qm-data/sessions.db) mapping a session
// token to its encoded data and expiry. LevelDB locks the directory, so a second process
// cannot open it; open it only once per process (a second open in the same process would
// release the lock for others). Thread-safe.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace leveldb {
class DB;
}

namespace qm::sessions {

class SessionStore {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Creates the directory and its parents when missing; fails when another process holds it.
  static Result<std::unique_ptr<SessionStore>> Open(const std::string& dir);
  ~SessionStore();

  // The data of a live session, nullopt when unknown or expired.
  Result<std::optional<std::string>> Find(const std::string& token, TimePoint now) const;
  Status Commit(const std::string& token, const std::string& data, TimePoint expiry);
  Status Delete(const std::string& token);
  // Removes every expired session; returns how many.
  Result<size_t> DeleteExpired(TimePoint now);

 private:
  explicit SessionStore(std::unique_ptr<leveldb::DB> db);
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace qm::sessions
