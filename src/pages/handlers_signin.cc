// The sign-in page, signing out, and changing the administrator's password.
#include "auth/passwords.h"
#include "core/log.h"
#include "core/text.h"
#include "web/account.h"
#include "web/form.h"
#include "pages/handlers.h"
#include "web/page.h"

namespace qm::pages {

using web::CacheAdmin;
using web::CheckLogin;
using web::ErrorText;
using web::FormValue;
using web::FormValues;
using web::LocalPath;
using web::LoginResult;
using web::MarkSignedIn;
using web::Page;
using web::ParseForm;
using web::SessionOf;
namespace {

void RenderSignIn(const WebContext& ctx, http::Request& req, http::Response& res,
                  const std::string& email, const std::string& next, const char* error) {
  Page page(req, ctx);
  page.Set("EMAIL", email);
  // next comes from the request, so it is passed through LocalPath before going into the form. It
  // returns with the next POST and is passed through again before the redirect.
  page.Set("NEXT", LocalPath(next));
  // A null error is the first visit, when the page shows no message.
  if (error) page.dict().AddSectionDictionary("ERROR")->SetValue("MESSAGE", error);
  page.Render(res, "signin.html");
}

void SeeOther(http::Response& res, const std::string& location) {
  // 303 makes the browser fetch the target with GET even after a POST, so reloading the new page
  // doesn't send the form again.
  res.status = 303;
  res.SetHeader("Location", location);
}

}  // namespace

void SignInShowHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  std::string next = text::QueryValue(req.query, "next");
  // A browser already signed in skips the form and goes straight on to its target.
  if (SignedIn(ctx, req)) return SeeOther(res, LocalPath(next));
  RenderSignIn(ctx, req, res, "", next, nullptr);
}

// Acts on the three answers of CheckLogin: a match marks the session and redirects, busy asks to
// come back later, and a mismatch falls out of the switch to the code below.
void SignInHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  FormValues form = ParseForm(req.body);
  std::string email = FormValue(form, "email");
  std::string password = FormValue(form, "password");
  std::string next = FormValue(form, "next");
  switch (CheckLogin(ctx, email, password)) {
    case LoginResult::kMatch: {
      if (auto admin = CurrentAdmin(ctx)) MarkSignedIn(req, *admin);
      QM_LOG("signed in from {}", req.remote_addr);
      return SeeOther(res, LocalPath(next));
    }
    // The login was not decided, so it isn't noted as a failed one; Retry-After suggests a wait of
    // 5 seconds.
    case LoginResult::kBusy:
      res.SetHeader("Retry-After", "5");
      return http::PlainError(res, 503, "too many logins in progress, try again later");
    case LoginResult::kNoMatch:
      break;
  }
  NoteFailedLogin(ctx, req, email);
  // One message for both cases, so the page doesn't tell whether the address or the password was
  // wrong.
  RenderSignIn(ctx, req, res, email, next, "Wrong email or password.");
  res.status = 401;
}

void SignOutHandler(const WebContext&, http::Request& req, http::Response& res) {
  SessionOf(req).Destroy();
  SeeOther(res, "/signin");
}

// The current password is checked before the new one is looked at, and a wrong one is noted like a
// failed sign-in. Nothing changes until all checks have passed.
void PasswordChangeHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  FormValues form = ParseForm(req.body);
  std::string current = FormValue(form, "current_password");
  std::string password = FormValue(form, "new_password");
  std::string confirm = FormValue(form, "new_password_confirm");
  auto admin = CurrentAdmin(ctx);
  if (!admin || admin->Email.empty()) return ErrorText(res, "no administrator account");
  // Refusals return to the password part of the settings page, with the reason carried over the
  // redirect in the session.
  auto fail = [&](const std::string& message) {
    SessionOf(req).PutFlash({"error", "Password not changed: " + message});
    SeeOther(res, "/settings#password");
  };
  switch (CheckLogin(ctx, admin->Email, current)) {
    case LoginResult::kMatch: break;
    case LoginResult::kBusy:
      res.SetHeader("Retry-After", "5");
      return http::PlainError(res, 503, "too many logins in progress, try again later");
    case LoginResult::kNoMatch:
      NoteFailedLogin(ctx, req, admin->Email);
      return fail("the current password is wrong.");
  }
  if (password.empty()) return fail("the new password can't be blank.");
  if (password != confirm) return fail("the two new passwords differ.");
  auto stored = ctx.passwords->Set(password);
  if (!stored) return ErrorText(res, stored.error().message);
  // Salt and hash go in one statement, because a hash can only be verified with the salt it was
  // made with.
  auto r = ctx.env.DB->Run("UPDATE users SET password_salt = ?, password_hash = ? WHERE id = ?",
                           {stored->salt, stored->hash, static_cast<int64_t>(admin->Model.ID)});
  if (!r) return ErrorText(res, r.error().message);
  // The local copy is brought up to date only after the row was, and before CacheAdmin and
  // MarkSignedIn, which both work from it.
  admin->PasswordSalt = stored->salt;
  admin->PasswordHash = stored->hash;
  CacheAdmin(*ctx.env.cache, *admin);
  // Every session signed in with the old password ends with it; this one goes on.
  MarkSignedIn(req, *admin);
  QM_LOG("administrator password changed from {}", req.remote_addr);
  SessionOf(req).PutFlash({"success", "Password changed. Other sessions are signed out."});
  SeeOther(res, "/settings");
}

}  // namespace qm::pages
