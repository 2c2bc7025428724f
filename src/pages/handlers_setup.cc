// First-run setup, the first password and API keys.

#include <fmt/format.h>

#include "auth/passwords.h"
#include "core/log.h"
#include "models/misc.h"
#include "ops/analytics.h"
#include "settings/settings.h"
#include "strutil/rand_str.h"
#include "web/account.h"
#include "web/base_url.h"
#include "web/form.h"
#include "pages/handlers.h"
#include "web/page.h"
#include "web/setup_code.h"

namespace qm::pages {

using web::BaseURL;
using web::CacheAdmin;
using web::ErrorText;
using web::FormValue;
using web::FormValues;
using web::MarkSignedIn;
using web::Page;
using web::ParseForm;
using web::SessionOf;
namespace {

void NotFound(http::Response& res) { http::PlainError(res, 404, "not found"); }

std::optional<models::User> FirstUser(const WebContext& ctx) {
  auto u = record::First<models::User>(*ctx.env.GDB);
  // The result wraps an optional, so both layers are checked before the double dereference below.
  if (!u || !*u) return std::nullopt;
  return **u;
}

// Adding the section dictionary is what makes the section appear in the template, so a field
// without an error needs no call.
void AddError(Page& page, const char* section, const std::string& message) {
  page.dict().AddSectionDictionary(section)->SetValue("MESSAGE", message);
}

constexpr const char* kCodeAccepted = "setup_code_ok";

// True when this browser gave the setup code before (kept in its session).
bool CodeGivenBefore(const WebContext& ctx, http::Request& req) {
  // A mark in the session counts only while the code is still active.
  if (!ctx.setup_code || !ctx.setup_code->Active()) return false;
  auto ok = SessionOf(req).Get(kCodeAccepted);
  // The session holds loosely typed values, so the type is tested before get; anything but a true
  // boolean counts as no.
  return ok && ok->is_boolean() && ok->get<bool>();
}

// Checks the setup code of a setup form; a wrong one counts as a failed login. True when the
// code was given now or before; remembered in the session for the first-password page.
bool CodeAccepted(const WebContext& ctx, http::Request& req, const FormValues& form) {
  if (!ctx.setup_code) return true;  // the password was set before this process started
  // Looked at before the form, so a browser that gave the code once need not send it again with
  // the next form.
  if (CodeGivenBefore(ctx, req)) return true;
  if (ctx.setup_code->Matches(FormValue(form, "setup_code"))) {
    SessionOf(req).Put(kCodeAccepted, true);
    return true;
  }
  NoteFailedLogin(ctx, req, "setup code");
  QM_LOG("wrong setup code from {}", req.remote_addr);
  return false;
}

// The code field is shown unless this browser gave the code already.
void ShowCodeField(const WebContext& ctx, http::Request& req, Page& page) {
  if (ctx.setup_code && !CodeGivenBefore(ctx, req)) page.Show("ASK_CODE");
}

constexpr const char* kWrongCode =
    "wrong setup code: use the one the server printed when it started (its terminal or log)";

}  // namespace

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto st = strutil::RandomBytes(b); !st) return std::unexpected(st.error());
  // Overwrites six of the 128 bits and leaves 122 random. A byte of 0xff becomes 0x4f here and
  // 0xbf in b[8], so the third group starts with 4 and the fourth with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

void SetupShowHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  // Only the presence of the key matters. SetupSaveHandler sets it at the end of a successful
  // setup, which closes both setup handlers.
  if (ctx.env.cache->Has("setup_complete")) return NotFound(res);
  Page page(req, ctx);
  ShowCodeField(ctx, req, page);
  page.Render(res, "setup_show.html");
}

// Checks the code first, then the fields, then stores. Each failed check draws the form again with
// what was typed, and nothing is written until all have passed.
void SetupSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  if (ctx.env.cache->Has("setup_complete")) return NotFound(res);
  FormValues form = ParseForm(req.body);
  std::string host = FormValue(form, "host");
  std::string email = FormValue(form, "email");
  if (!CodeAccepted(ctx, req, form)) {
    Page page(req, ctx);
    page.Show("HAS_ERRORS");
    page.Show("ASK_CODE");
    page.Set("HOST", host);
    page.Set("EMAIL", email);
    AddError(page, "CODE_ERROR", kWrongCode);
    page.Render(res, "setup_show.html");
    // Set after Render, so the page goes out with 403 whatever status was there before.
    res.status = 403;
    return;
  }
  std::string host_error, email_error;
  if (host.empty()) host_error = "host can't be blank";
  if (email.empty()) email_error = "email can't be blank";
  if (host.find('/') != std::string::npos) host_error = "host shouldn't include path or end in /";
  // Both fields are checked before answering, so two mistakes show up together.
  if (!host_error.empty() || !email_error.empty()) {
    Page page(req, ctx);
    page.Show("HAS_ERRORS");
    // By now the code has been accepted and noted in the session, so an active code isn't asked
    // for a second time.
    ShowCodeField(ctx, req, page);
    page.Set("HOST", host);
    page.Set("EMAIL", email);
    if (!host_error.empty()) AddError(page, "HOST_ERROR", host_error);
    if (!email_error.empty()) AddError(page, "EMAIL_ERROR", email_error);
    page.Render(res, "setup_show.html");
    return;
  }
  ctx.env.PHClient->Enqueue(email, "setup-saved");
  for (auto [name, value] : {std::pair{"host", host}, std::pair{"admin_email", email}}) {
    auto r = ctx.env.DB->Run(
        "UPDATE settings SET setting_value = ? WHERE section_name = 'global' AND setting_name = ?",
        {value, std::string(name)});
    // Leaves before setup_complete is set, so the form stays open and can be sent again; repeating
    // an update that already went through does no harm.
    if (!r) return ErrorText(res, r.error().message);
  }
  // Comes after both updates and has no expiry, so the setup pages don't reopen while this entry
  // is in the cache.
  ctx.env.cache->Set("setup_complete", true, Cache::kNoExpiry);
  Page page(ctx);
  // After the switch to TLS the server is at https://<host>; with PORT set it stays where
  // this browser reached it, plain HTTP included.
  page.Set("URL", ctx.tls_after_setup ? "https://" + host : BaseURL(ctx, req));
  page.Set("HOST", host);
  page.Render(res, "setup_finished.html");
}

void PasswordResetHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  // Closed as soon as the first user has an e-mail address, which is what PasswordResetSaveHandler
  // gives the account it creates.
  if (auto u = FirstUser(ctx); u && !u->Email.empty()) return NotFound(res);
  Page page(req, ctx);
  ShowCodeField(ctx, req, page);
  page.Render(res, "password_reset.html");
}

void PasswordResetSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  if (auto u = FirstUser(ctx); u && !u->Email.empty()) return NotFound(res);
  FormValues form = ParseForm(req.body);
  if (!CodeAccepted(ctx, req, form)) {
    Page page(req, ctx);
    page.Show("HAS_ERRORS");
    page.Show("ASK_CODE");
    AddError(page, "CODE_ERROR", kWrongCode);
    page.Render(res, "password_reset.html");
    res.status = 403;
    return;
  }
  std::string password = FormValue(form, "password");
  std::string confirm = FormValue(form, "password_confirm");
  std::string password_error, confirm_error;
  if (password.empty()) password_error = "password can't be blank";
  // Blank entries in both fields match each other, so they give only the "can't be blank" message.
  if (confirm != password) confirm_error = "password must match password confirm";
  if (!password_error.empty() || !confirm_error.empty()) {
    Page page(req, ctx);
    page.Show("HAS_ERRORS");
    ShowCodeField(ctx, req, page);
    if (!password_error.empty()) AddError(page, "PASSWORD_ERROR", password_error);
    if (!confirm_error.empty()) AddError(page, "PASSWORD_CONFIRM_ERROR", confirm_error);
    page.Render(res, "password_reset.html");
    return;
  }
  models::User user;
  // The login name is the address stored by the setup form, so setup has to be done before this
  // step.
  user.Email = settings::SettingString(*ctx.env.DB, settings::kAdminEmail);
  user.IsAdmin = true;
  auto stored = ctx.passwords->Set(password);
  if (!stored) return ErrorText(res, stored.error().message);
  user.PasswordSalt = stored->salt;
  user.PasswordHash = stored->hash;
  // At this point confirm equals password. Checking it against the new salt and hash before the
  // insert keeps an account that couldn't sign in out of the table.
  if (!auth::VerifyPassword({user.PasswordSalt, user.PasswordHash}, confirm)) {
    return ErrorText(res, "can't verify pw hash");
  }
  if (auto st = record::Insert(*ctx.env.GDB, user); !st) return ErrorText(res, st.error().message);
  // The cache, the setup code and the session are touched only after the insert succeeded; a
  // failure before that leaves the code usable for another try.
  CacheAdmin(*ctx.env.cache, user);
  // The code has done its work; the browser that set the password is signed in.
  if (ctx.setup_code) ctx.setup_code->End();
  SessionOf(req).Pop(kCodeAccepted);
  MarkSignedIn(req, user);
  QM_LOG("administrator password set from {}", req.remote_addr);
  res.status = 302;
  res.SetHeader("Location", "/");
}

void APIKeyCreateHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  models::APIKey key;
  auto uuid = NewUUID();
  if (!uuid) {
    QM_LOG("ERROR creating api key: {}", uuid.error().message);
    return ErrorText(res, uuid.error().message);
  }
  key.Key = std::move(*uuid);
  // The redirect is set up only after the insert, so a failure shows its message instead of a list
  // without the new key.
  if (auto st = record::Insert(*ctx.env.GDB, key); !st) {
    QM_LOG("ERROR creating api key: {}", st.error().message);
    return ErrorText(res, st.error().message);
  }
  res.status = 302;
  // Only the two known pages: the field never becomes an arbitrary redirect.
  const bool from_keys = FormValue(ParseForm(req.body), "next") == "/api_keys";
  // A missing field or another value such as "/hosts" leads to /crons.
  res.SetHeader("Location", from_keys ? "/api_keys" : "/crons");
}

}  // namespace qm::pages
