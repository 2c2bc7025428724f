/*
 * Ties the single administrator record to logins and sessions. The record comes from the process
 * cache or, once setup is complete, from the database, and CheckLogin and SignedIn both read it
 * through CurrentAdmin. After a matching login a session is given a digest of the stored salt and
 * hash, and later requests compare that digest with one computed afresh, so the session keeps no
 * copy of the password record itself.
 */
#include "web/account.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "auth/passwords.h"
#include "core/log.h"
#include "core/internal_log.h"
#include "web/failed_auth_log.h"
#include "web/pipeline.h"

namespace qm::web {
namespace {

constexpr const char* kAdminKey = "admin_user";
constexpr const char* kSignedInKey = "signed_in";

}  // namespace

void CacheAdmin(Cache& cache, const models::User& admin) {
  cache.Set(kAdminKey, admin, kAdminRecheck);
}

std::optional<models::User> CurrentAdmin(const WebContext& ctx) {
  if (auto admin = ctx.env.cache->GetAs<models::User>(kAdminKey)) return admin;
  if (!ctx.env.cache->Has("setup_complete")) return std::nullopt;
  auto first = record::First<models::User>(*ctx.env.GDB, "", {}, "id");
  // A failed read is not cached, so the next call asks the database again.
  if (!first) {
    QM_LOG("ERROR reading the administrator: {}", first.error().message);
    return std::nullopt;
  }
  // With no row, an empty record is cached and returned; its empty Email makes CheckLogin answer
  // kNoMatch and SignInMark give "".
  models::User admin = first->value_or(models::User{});
  CacheAdmin(*ctx.env.cache, admin);
  return admin;
}

LoginResult CheckLogin(const WebContext& ctx, std::string_view user, std::string_view password) {
  if (password.empty()) return LoginResult::kNoMatch;
  auto admin = CurrentAdmin(ctx);
  // The name must equal the stored Email byte for byte, and an empty Email matches nobody, not
  // even an empty name.
  if (!admin || admin->Email.empty() || user != admin->Email) return LoginResult::kNoMatch;
  auto checked = ctx.passwords->Check({user, password, admin->PasswordSalt, admin->PasswordHash});
  switch (checked) {
    case auth::Passwords::CheckResult::kMatch: return LoginResult::kMatch;
    case auth::Passwords::CheckResult::kBusy: return LoginResult::kBusy;
    case auth::Passwords::CheckResult::kNoMatch: break;
  }
  return LoginResult::kNoMatch;
}

void NoteFailedLogin(const WebContext& ctx, const http::Request& req, std::string_view user) {
  if (!ctx.failed_auth) return;
  // Admit decides whether this failure yields a message; without one, nothing is written.
  if (auto msg = ctx.failed_auth->Admit(req.remote_ip, req.remote_addr, user, req.target)) {
    log::WriteInternalLogMsg(*ctx.env.DB, *ctx.env.LogWritingMu, *msg);
  }
}

std::string SignInMark(const models::User& admin) {
  if (admin.PasswordHash.empty() || admin.Email.empty()) return "";
  // The newline keeps the boundary visible: "ab" with "c" and "a" with "bc" give different inputs.
  // Email is not digested, so changing only that keeps sessions signed in.
  std::string input = admin.PasswordSalt + "\n" + admin.PasswordHash;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

bool SignedIn(const WebContext& ctx, http::Request& req) {
  if (!req.context) return false;
  auto mark = SessionOf(req).Get(kSignedInKey);
  if (!mark || !mark->is_string()) return false;
  auto admin = CurrentAdmin(ctx);
  if (!admin) return false;
  std::string want = SignInMark(*admin);
  // MarkSignedIn stores "" for a record without a password, so two empty marks must not count as
  // equal.
  return !want.empty() && mark->get<std::string>() == want;
}

// The mark is made from the record passed in, while SignedIn compares with the cached one. After a
// password change, call CacheAdmin with the new record too, or the session may look signed out
// until the cached copy expires.
void MarkSignedIn(http::Request& req, const models::User& admin) {
  Session& s = SessionOf(req);
  s.Renew();
  s.Put(kSignedInKey, SignInMark(admin));
}

std::string LocalPath(std::string_view next) {
  if (next.size() < 1 || next.size() > 2048 || next.front() != '/' || next.starts_with("//") ||
      next.find('\\') != std::string_view::npos) {
    return "/";
  }
  for (char c : next) {
    // Browsers drop tabs and newlines from URLs, so "/\t/host" would turn into "//host". The cast
    // lets UTF-8 bytes from 0x80 up pass where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "/";
  }
  return std::string(next);
}

}  // namespace qm::web
