/*
 * Fills a ctemplate dictionary with what ordinary pages share and renders views from it. The
 * constructor with a request adds the path, navigation, sign-in state and flash message; the other
 * leaves the dictionary empty. Handlers then add their own values and call Render last, which
 * turns the dictionary into the response.
 */
#include "web/page.h"

#include <array>

#include "core/log.h"
#include "core/record.h"
#include "models/misc.h"
#include "web/account.h"
#include "web/pipeline.h"
#include "web/views.h"

namespace qm::web {
namespace {

struct NavLink {
  const char* href;
  const char* label;
};

// The order here is the order on the page. The size must match the entries: more do not compile,
// and fewer leave links with null pointers.
constexpr std::array<NavLink, 9> kNav = {{
    {"/search", "Search"},
    {"/alerts/history", "Alerts"},
    {"/crons", "Cron Monitoring"},
    {"/website_monitors", "Web Monitoring"},
    {"/hosts", "Hosts"},
    {"/metrics", "Metrics"},
    {"/sources", "Log Sources"},
    {"/metric_sources", "Metric Sources"},
    {"/status_page", "Status Page"},
}};

constexpr std::string_view kAlertsHref = "/alerts/history";

bool IsAlertsPage(std::string_view path) {
  return path.starts_with("/alert") || path.starts_with("/notification_channel");
}

// Live alerts whose delivery failed and is not yet done (the history page's "failed").
int64_t FailedAlerts(sql::Db& db) {
  auto row = db.QueryRow(
      "SELECT count(*) AS n FROM alerts WHERE deleted_at IS NULL AND sent = 0 AND send_error != ''");
  // A failed query counts as 0, so the page still appears, just without a badge.
  return row && *row ? (*row)->Int("n") : 0;
}

}  // namespace

Page::Page(const WebContext& ctx)
    : ctx_(ctx), dict_(std::make_unique<ctemplate::TemplateDictionary>("page")) {}

// Delegates first, so that the dictionary exists before the body fills it.
Page::Page(http::Request& req, const WebContext& ctx) : Page(ctx) {
  path_ = req.path;
  dict_->SetValue("REQUEST_PATH", req.path);
  for (const auto& link : kNav) {
    auto* nav = dict_->AddSectionDictionary("NAV");
    nav->SetValue("HREF", link.href);
    nav->SetValue("LABEL", link.label);
    // Comparing with a string_view compares the text, not the pointers. Other links need the exact
    // path, while Alerts is also current on pages such as "/notification_channels".
    if (req.path == link.href || (link.href == kAlertsHref && IsAlertsPage(req.path))) {
      nav->ShowSection("CURRENT");
    }
    if (link.href == kAlertsHref && ctx.env.GDB) {
      // Failed deliveries are counted where the administrator looks first.
      if (int64_t failed = FailedAlerts(*ctx.env.GDB); failed > 0) {
        nav->SetIntValue("BADGE", static_cast<long>(failed));
        nav->ShowSection("HAS_BADGE");
      }
    }
  }
  if (req.context && SignedIn(ctx, req)) dict_->ShowSection("SIGNED_IN");
  if (req.context) {
    // Popping happens on construction, even if rendering fails later. A second Page for the same
    // request would find no message, so build one per request.
    if (auto flash = SessionOf(req).PopFlash()) {
      auto* f = dict_->AddSectionDictionary("FLASH");
      f->SetValue("TYPE", flash->Type);
      f->SetValue("FLASH_HTML", flash->Message);
      if (flash->Type == "success") f->ShowSection("SUCCESS");
      if (flash->Type == "error") f->ShowSection("ERROR");
    }
  }
}

void Page::AddSavedQueries() {
  // Added before the query, so the side bar and its "Manage Queries" link appear even if the read
  // fails.
  auto* sidebar = dict_->AddSectionDictionary("SAVED_QUERIES");
  if (path_ == "/search") sidebar->ShowSection("MANAGE");
  auto rows = record::Find<models::SavedQuery>(*ctx_.env.GDB, "", {}, "name asc");
  if (!rows) {
    QM_LOG("ERROR reading saved queries: {}", rows.error().message);
    return;
  }
  for (const auto& q : *rows) {
    auto* item = sidebar->AddSectionDictionary("QUERY");
    item->SetValue("NAME", q.Name);
    item->SetValue("QUERY_TYPE", q.QueryType.value_or(""));
  }
}

void Page::Render(http::Response& res, std::string_view view, std::string_view title_detail) {
  // The response is not touched until the whole view has rendered, so a failure cannot leave half
  // a page in it.
  auto html = ctx_.views->Render(view, *dict_, title_detail);
  if (!html) {
    QM_LOG("ERROR rendering {}: {}", view, html.error().message);
    ErrorText(res, html.error().message);
    return;
  }
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(*html);
}

void ErrorText(http::Response& res, std::string_view message, int status) {
  http::PlainError(res, status, message);
}

}  // namespace qm::web
