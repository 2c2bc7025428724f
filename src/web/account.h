#pragma once
// The administrator's sign-in: who the administrator is right now, checking a login, the
// signed-in mark a session carries, and the record of failed logins.
//
// A session counts as signed in while the mark it carries matches the administrator's current
// password record: a new password (settings page, first password, `quillmere -reset-password`)
// ends every session that was signed in before, without visiting the session store.
//
// Thread safety: every function may be called from any request thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/cache.h"
#include "http/server.h"
#include "models/misc.h"
#include "web/context.h"

namespace qm::web {

// How long the cached administrator record is used before it is read again: a password
// written by another process (the reset command) counts after at most this long.
inline constexpr std::chrono::seconds kAdminRecheck{5};

// Puts `admin` into the process cache as the administrator.
void CacheAdmin(Cache& cache, const models::User& admin);

// The administrator record (cached; read from the main database once the cached copy is
// older than kAdminRecheck). nullopt before setup, or when the database does not answer.
std::optional<models::User> CurrentAdmin(const WebContext& ctx);

enum class LoginResult { kMatch, kNoMatch, kBusy };
// Checks a login name and password against the administrator through the derivation
// limiter (kBusy: too many derivations wait already; answer 503).
LoginResult CheckLogin(const WebContext& ctx, std::string_view user, std::string_view password);

// Records a failed login (or a wrong setup code) from the request's client: the bounded
// internal message of FailedAuthLog.
void NoteFailedLogin(const WebContext& ctx, const http::Request& req, std::string_view user);

// True when the request's session is signed in as the current administrator.
bool SignedIn(const WebContext& ctx, http::Request& req);
// Signs the request's session in as `admin` under a new session token (a token known
// before the sign-in is worth nothing after it).
void MarkSignedIn(http::Request& req, const models::User& admin);

// The session's sign-in mark for `admin`: a digest of the password record, "" without one.
std::string SignInMark(const models::User& admin);

// A path of this site to go to after signing in: `next` when it is a local path ("/..."),
// else "/". Refuses "//host" and backslashes, which browsers take as another site.
std::string LocalPath(std::string_view next);

}  // namespace qm::web
