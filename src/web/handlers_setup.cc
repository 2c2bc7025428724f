// First-run setup, the first password and API keys.

#include <fmt/format.h>

#include "auth/passwords.h"
#include "core/log.h"
#include "models/misc.h"
#include "ops/analytics.h"
#include "settings/settings.h"
#include "strutil/rand_str.h"
#include "web/form.h"
#include "web/handlers.h"
#include "web/page.h"

namespace qm::web {
namespace {

void NotFound(http::Response& res) { http::PlainError(res, 404, "not found"); }

// The result has two layers, the read and the row; a user comes back only when both are there.
std::optional<models::User> FirstUser(const WebContext& ctx) {
  auto u = record::First<models::User>(*ctx.env.GDB);
  if (!u || !*u) return std::nullopt;
  return **u;
}

// Each call adds one instance of the section; ctemplate leaves out a section that was never added,
// so a field without an error shows nothing.
void AddError(Page& page, const char* section, const std::string& message) {
  page.dict().AddSectionDictionary(section)->SetValue("MESSAGE", message);
}

}  // namespace

// Formats 16 random bytes as a UUID. Six bits are fixed, which leaves 122 random ones. If no
// random bytes can be had, the error is returned instead of a weaker key.
Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto st = strutil::RandomBytes(b); !st) return std::unexpected(st.error());
  // The masks replace just the marker bits: 0xab in b[6] becomes 0x4b, and 0x12 in b[8] becomes
  // 0x92.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

void SetupShowHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  if (ctx.env.cache->Has("setup_complete")) return NotFound(res);
  Page page(req, ctx);
  page.Render(res, "setup_show.html");
}

void SetupSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  // Checked here as well as when showing the form, since a POST can arrive without the form having
  // been opened, or after another one finished the setup.
  if (ctx.env.cache->Has("setup_complete")) return NotFound(res);
  FormValues form = ParseForm(req.body);
  std::string host = FormValue(form, "host");
  std::string email = FormValue(form, "email");
  std::string host_error, email_error;
  if (host.empty()) host_error = "host can't be blank";
  if (email.empty()) email_error = "email can't be blank";
  if (host.find('/') != std::string::npos) host_error = "host shouldn't include path or end in /";
  if (!host_error.empty() || !email_error.empty()) {
    Page page(req, ctx);
    // Shows the form again with what was typed, so that only the wrong field has to be corrected.
    page.Show("HAS_ERRORS");
    page.Set("HOST", host);
    page.Set("EMAIL", email);
    if (!host_error.empty()) AddError(page, "HOST_ERROR", host_error);
    if (!email_error.empty()) AddError(page, "EMAIL_ERROR", email_error);
    page.Render(res, "setup_show.html");
    return;
  }
  ctx.env.PHClient->Enqueue(email, "setup-saved");
  // UPDATE changes existing rows only, so both settings must already have a row in the 'global'
  // section. An error returns before the flag below is set, so the form can be sent again.
  for (auto [name, value] : {std::pair{"host", host}, std::pair{"admin_email", email}}) {
    auto r = ctx.env.DB->Run(
        "UPDATE settings SET setting_value = ? WHERE section_name = 'global' AND setting_name = ?",
        {value, std::string(name)});
    if (!r) return ErrorText(res, r.error().message);
  }
  // From here on both setup handlers answer 404, so this must come after both settings are
  // written. The entry has no expiry, as a lapse would open setup again.
  ctx.env.cache->Set("setup_complete", true, Cache::kNoExpiry);
  Page page(ctx);
  // Works as a plain join because the check above refused any host with a slash, and so any with a
  // scheme.
  page.Set("URL", "https://" + host);
  page.Render(res, "setup_finished.html");
}

void PasswordResetHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  // The form is offered only while the first user is absent or has no email; saving repeats the
  // same test.
  if (auto u = FirstUser(ctx); u && !u->Email.empty()) return NotFound(res);
  Page page(req, ctx);
  page.Render(res, "password_reset.html");
}

void PasswordResetSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  if (auto u = FirstUser(ctx); u && !u->Email.empty()) return NotFound(res);
  FormValues form = ParseForm(req.body);
  std::string password = FormValue(form, "password");
  std::string confirm = FormValue(form, "password_confirm");
  std::string password_error, confirm_error;
  if (password.empty()) password_error = "password can't be blank";
  // Compared apart from the blank check, so both messages can appear at once, for an empty
  // password with a filled confirmation.
  if (confirm != password) confirm_error = "password must match password confirm";
  if (!password_error.empty() || !confirm_error.empty()) {
    Page page(req, ctx);
    page.Show("HAS_ERRORS");
    if (!password_error.empty()) AddError(page, "PASSWORD_ERROR", password_error);
    if (!confirm_error.empty()) AddError(page, "PASSWORD_CONFIRM_ERROR", confirm_error);
    page.Render(res, "password_reset.html");
    return;
  }
  models::User user;
  // The address comes from the settings, not from the form. Once it is stored with the first user,
  // a non-empty address closes both password handlers.
  user.Email = settings::SettingString(*ctx.env.DB, settings::kAdminEmail);
  user.IsAdmin = true;
  auto stored = ctx.passwords->Set(password);
  if (!stored) return ErrorText(res, stored.error().message);
  user.PasswordSalt = stored->salt;
  user.PasswordHash = stored->hash;
  // Proves that the new salt and hash accept the password before the user is inserted; a pair that
  // did not would lock the administrator out. `confirm` equals `password` at this point.
  if (!auth::VerifyPassword({user.PasswordSalt, user.PasswordHash}, confirm)) {
    return ErrorText(res, "can't verify pw hash");
  }
  if (auto st = record::Insert(*ctx.env.GDB, user); !st) return ErrorText(res, st.error().message);
  // Cached only after the insert succeeded, so the cache never holds a user the database refused.
  ctx.env.cache->Set("admin_user", user, Cache::kNoExpiry);
  res.status = 302;
  res.SetHeader("Location", "/");
}

void APIKeyCreateHandler(const WebContext& ctx, http::Request&, http::Response& res) {
  models::APIKey key;
  auto uuid = NewUUID();
  if (!uuid) {
    QM_LOG("ERROR creating api key: {}", uuid.error().message);
    return ErrorText(res, uuid.error().message);
  }
  key.Key = std::move(*uuid);
  if (auto st = record::Insert(*ctx.env.GDB, key); !st) {
    QM_LOG("ERROR creating api key: {}", st.error().message);
    return ErrorText(res, st.error().message);
  }
  // The browser follows the redirect with a GET, so reloading the page it lands on does not create
  // a second key.
  res.status = 302;
  res.SetHeader("Location", "/crons");
}

}  // namespace qm::web
