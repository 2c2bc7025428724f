// The API key page: every live key with when it was made and last used, and revocation.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "models/misc.h"
#include "strutil/parse_int.h"
#include "tmplfuncs/relative_time.h"
#include "pages/handlers.h"
#include "web/page.h"

namespace qm::pages {

using web::ErrorText;
using web::Page;
using web::SessionOf;

void APIKeysListHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  auto keys = record::Find<models::APIKey>(*ctx.env.GDB, "", {}, "id asc");
  if (!keys) {
    QM_LOG("ERROR loading API keys: {}", keys.error().message);
    return ErrorText(res, keys.error().message);
  }
  // Read once, so the ages in all rows are measured from the same instant.
  const auto now = std::chrono::system_clock::now();
  Page page(req, ctx);
  for (const auto& k : *keys) {
    auto* row = page.dict().AddSectionDictionary("KEY");
    row->SetIntValue("ID", static_cast<long>(k.Model.ID));
    row->SetValue("KEY", k.Key);
    row->SetValue("CREATED_AGO", tmplfuncs::RelativeTime(k.Model.CreatedAt, now));
    // A LastUsed of 0 stands for a key not used so far, and is shown as "never" instead of an age.
    row->SetValue("LAST_USED", k.LastUsed > 0 ? tmplfuncs::RelativeTimeUnix(k.LastUsed, now) : "never");
  }
  if (keys->empty()) page.Show("NO_KEYS");
  page.Render(res, "api_keys.html");
}

void APIKeyDeleteHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  auto it = req.params.find("id");
  auto id = strutil::ParseInt64(it == req.params.end() ? "" : it->second);
  // The sign is checked before the cast to unsigned, where -1 would become 18446744073709551615. A
  // missing id parameter is parsed as empty text.
  if (!id || *id <= 0) return ErrorText(res, "invalid API key id", 404);
  auto key = record::FindById<models::APIKey>(*ctx.env.GDB, static_cast<uint64_t>(*id));
  // The outer result tells of a database error, the inner one of a key that isn't there; only the
  // second is a 404.
  if (!key) return ErrorText(res, key.error().message);
  if (!*key) return ErrorText(res, "record not found", 404);
  if (auto st = record::Remove<models::APIKey>(*ctx.env.GDB, (*key)->Model.ID); !st) {
    QM_LOG("ERROR revoking API key {}: {}", *id, st.error().message);
    return ErrorText(res, st.error().message);
  }
  QM_LOG("API key {} revoked", *id);
  // The message waits in the session because this response has no page of its own: HX-Redirect
  // makes htmx load /api_keys in the browser.
  SessionOf(req).PutFlash({"success", "API key revoked: check-ins with it are refused from now on."});
  res.SetHeader("HX-Redirect", "/api_keys");
}

}  // namespace qm::pages
