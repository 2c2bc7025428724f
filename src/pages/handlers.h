#pragma once
// The server's own pages, built on the web framework: health, settings, setup, first
// password, sign-in and sign-out, password change, API keys, restart.
#include "web/pipeline.h"

namespace qm::pages {

using web::WebContext;

void HealthHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SettingsShowHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SettingsSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SetupShowHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SetupSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void PasswordResetHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void PasswordResetSaveHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SignInShowHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SignInHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void SignOutHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void PasswordChangeHandler(const WebContext& ctx, http::Request& req, http::Response& res);
// POST /api_keys/create: a new key; back to /api_keys when the form says next=/api_keys,
// else to /crons.
void APIKeyCreateHandler(const WebContext& ctx, http::Request& req, http::Response& res);
// GET /api_keys: every live key with its creation and last use, and a revoke button each.
void APIKeysListHandler(const WebContext& ctx, http::Request& req, http::Response& res);
// DELETE /api_key/:id: revokes (soft-removes) the key; its check-ins are refused from then on
// exactly like an unknown key's. Answers HX-Redirect to /api_keys.
void APIKeyDeleteHandler(const WebContext& ctx, http::Request& req, http::Response& res);
void RestartHandler(const WebContext& ctx, http::Request& req, http::Response& res);

// A random version-4 UUID, lower case with hyphens; fails when the random generator does.
Result<std::string> NewUUID();

}  // namespace qm::pages
