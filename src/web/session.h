#pragma once
// Web sessions: a random token in the "session" cookie names a record in the on-disk
// session store. The only value in use is the flash message under "flash". A session lives
// 30 days from its creation; it is written back (and the cookie set) only when changed.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "http/server.h"
#include "sessions/session_store.h"

namespace qm::web {

// A one-time message shown on the next page ("success" is the only type in use).
struct Flash {
  std::string Type;
  std::string Message;  // trusted HTML
};

class Session {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  void Put(const std::string& key, nlohmann::json value);
  std::optional<nlohmann::json> Pop(const std::string& key);
  std::optional<nlohmann::json> Get(const std::string& key) const;
  void Destroy();
  // Keeps the values under a new token (given out when the session is saved) and deletes the
  // old record: for a sign-in, so that a token known before it is worth nothing after.
  void Renew();

  void PutFlash(const Flash& f);
  std::optional<Flash> PopFlash();

  bool modified() const { return modified_; }
  bool destroyed() const { return destroyed_; }

 private:
  friend class SessionManager;
  std::string token_;
  std::string dropped_token_;  // the record Renew() left behind, deleted on save
  TimePoint expiry_{};
  nlohmann::json values_ = nlohmann::json::object();
  bool modified_ = false;
  bool destroyed_ = false;
};

// Thread-safe (the store is).
class SessionManager {
 public:
  explicit SessionManager(sessions::SessionStore& store,
                          std::chrono::hours lifetime = std::chrono::hours(24 * 30))
      : store_(store), lifetime_(lifetime) {}

  // The session named by the request's cookie; an unknown or expired token gives a new one.
  Result<Session> Load(const http::Request& req) const;
  // Writes a changed session and sets (or expires) the cookie on the response. `secure`
  // (the request came over TLS) marks the cookie Secure, so no plain connection carries it.
  Status Save(Session& s, http::Response& res, bool secure = false) const;

 private:
  sessions::SessionStore& store_;
  std::chrono::hours lifetime_;
};

inline constexpr const char* kSessionCookie = "session";

// The value of cookie `name` in the request's Cookie headers, or "".
std::string CookieValue(const http::Request& req, std::string_view name);

}  // namespace qm::web
