// The settings page.
#include <map>

#include "core/log.h"
#include "core/text.h"
#include "models/misc.h"
#include "ops/analytics.h"
#include "settings/settings.h"
#include "web/account.h"
#include "web/form.h"
#include "pages/handlers.h"
#include "web/page.h"

namespace qm::pages {

using web::CacheAdmin;
using web::FormValues;
using web::Page;
using web::ParseForm;
namespace {

// Draws the form from the rows as they are in the database now. Both maps are keyed by the
// setting's full name, and a name in errors must also be in invalid_values, since at() throws
// otherwise. A failed read is logged and the page comes out without settings.
void RenderSettings(const WebContext& ctx, http::Request& req, http::Response& res,
                    const std::map<std::string, std::string>& errors,
                    const std::map<std::string, std::string>& invalid_values) {
  auto rows = record::Find<models::Setting>(*ctx.env.GDB, "", {}, "section_name");
  if (!rows) QM_LOG("ERROR reading settings: {}", rows.error().message);
  Page page(req, ctx);
  if (!errors.empty()) page.Show("HAS_ERRORS");
  if (rows) {
    for (const auto& s : *rows) {
      auto* d = page.dict().AddSectionDictionary("SETTING");
      std::string name = s.FullName();
      d->SetValue("FULL_NAME", name);
      d->SetValue("FRIENDLY_NAME", s.FriendlyName);
      d->SetValue("DESCRIPTION", s.Description);
      auto err = errors.find(name);
      if (err != errors.end()) {
        // A refused field shows what was typed, so it can be corrected, not the stored value.
        d->SetValue("VALUE", invalid_values.at(name));
        d->AddSectionDictionary("ERROR")->SetValue("MESSAGE", err->second);
      } else {
        d->SetValue("VALUE", s.SettingValue);
        d->ShowSection("NO_ERROR");
      }
    }
  }
  page.Render(res, "settings_show.html");
}

}  // namespace

void SettingsShowHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  if (auto admin = CurrentAdmin(ctx)) ctx.env.PHClient->Enqueue(admin->Email, "settings-viewed");
  RenderSettings(ctx, req, res, {}, {});
}

// Handles each field by itself, so one bad value doesn't hold back the others: of three fields
// with one failing validation, two are stored and the third comes back with its message.
void SettingsSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  FormValues form = ParseForm(req.body);
  std::map<std::string, std::string> errors, invalid_values;
  for (const auto& [name, values] : form) {
    if (values.empty()) continue;
    // Only the first value counts when a field is sent more than once.
    const std::string& value = values.front();
    const settings::AvailableSetting* def = settings::FindAvailable(name);
    if (!def) {
      QM_LOG("invalid setting passed to settings save handler: {}", text::QuoteCut(name));
      continue;
    }
    if (def->ValueValidationFn) {
      // Validation runs before the statement, so a refused value doesn't reach the table.
      if (auto st = def->ValueValidationFn(value); !st) {
        errors[name] = st.error().message;
        invalid_values[name] = value;
        continue;
      }
    }
    auto parts = settings::SplitName(name);
    // An UPDATE only, so saving changes existing rows and creates none.
    auto r = ctx.env.DB->Run(
        "UPDATE settings SET setting_value = ? WHERE section_name = ? AND setting_name = ?",
        {value, parts[0], parts[1]});
    QM_LOG("updated setting {} {}: {}", parts[0], parts[1], r ? "ok" : r.error().message);
    if (r && name == settings::kAdminEmail) {
      // The administrator's e-mail address is the login name.
      if (auto admin = CurrentAdmin(ctx); admin && admin->Model.ID != 0 && admin->Email != value) {
        r = ctx.env.DB->Run("UPDATE users SET email = ? WHERE id = ?",
                            {value, static_cast<int64_t>(admin->Model.ID)});
        if (r) {
          // The cached account changes only after the users row did, so the two keep the same
          // address.
          admin->Email = value;
          CacheAdmin(*ctx.env.cache, *admin);
        }
      }
    }
    if (!r) {
      // Shown beside the field with the value that was not stored.
      errors[name] = "not saved: " + r.error().message;
      invalid_values[name] = value;
    }
  }
  // Comes after the loop, so the rows read for the page already hold the new values.
  RenderSettings(ctx, req, res, errors, invalid_values);
}

}  // namespace qm::pages
