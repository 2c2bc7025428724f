// The alert rules page (with the channels table) and the rule form: new, create, show,
// update, delete.
#include <map>

#include "alerts/engine.h"
#include "alerts/handler_util.h"
#include "alerts/handlers.h"
#include "alerts/rule.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "form/form.h"
#include "form/html.h"
#include "logs/sources.h"
#include "models/alert.h"
#include "models/source.h"
#include "strutil/parse_int.h"
#include "web/form.h"
#include "web/page.h"

namespace qm::alerts {
namespace {

// The rule form with the settings both the new and the edit form share.
Result<form::Form> RuleForm(const web::WebContext& ctx, const models::AlertRule& rule,
                            const std::string& statement) {
  auto sources = logs::LogSourceMap(*ctx.env.GDB);
  if (!sources.status) return std::unexpected(sources.status.error());
  form::Form f = form::New(rule);
  f.Kinds["query"] = std::string(form::kTextarea);
  f.IDs["query"] = "query";
  f.Values["query"] = statement;
  f.Labels["ftsquery"] = "FTS Query";
  f.Kinds["logsourceid"] = std::string(form::kSelect);
  f.Options["logsourceid"] = std::move(sources.names);
  f.Help["logsourceid"] = "The log source to run the query on";
  return f;
}

void RenderRulePage(const web::WebContext& ctx, http::Request& req, http::Response& res,
                    const form::Form& f, const std::string& name, bool with_saved_queries) {
  web::Page page(req, ctx);
  if (with_saved_queries) page.AddSavedQueries();
  page.Set("FORM", form::HTML(f));
  page.Set("RULE_NAME", name);
  page.Render(res, "alert_rule_show.html", name);
}

// The values the create and update forms post.
struct PostedRule {
  std::string name, title, query, description;
  bool is_active, alert_on_empty, alert_on_results;
  int64_t log_source_id;
};

PostedRule ReadRule(const http::Request& req) {
  auto posted = web::ParseForm(req.body);
  auto on = [&](const char* key) { return web::FormValue(posted, key) == "on"; };
  PostedRule r{.name = web::FormValue(posted, "name"),
               .title = web::FormValue(posted, "title"),
               .query = web::FormValue(posted, "query"),
               .description = web::FormValue(posted, "description"),
               .is_active = on("isactive"),
               .alert_on_empty = on("alertonempty"),
               .alert_on_results = on("alertonresults"),
               .log_source_id = strutil::ParseInt64(web::FormValue(posted, "logsourceid")).value_or(0)};
  return r;
}

std::string SearchLink(const models::AlertRule& rule, const std::string& token) {
  return "/search?sql=" + text::QueryEscape(DecodedQuery(rule)) +
         "&query_type=" + text::QueryEscape(QueryType(rule)) + "&source=" + text::QueryEscape(token);
}

}  // namespace

void AlertsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto rules = record::Find<models::AlertRule>(*ctx.env.GDB, "", {}, "name ASC");
  if (!rules) {
    QM_LOG("ERROR loading alert rules: {}", rules.error().message);
    web::ErrorText(res, rules.error().message);
    return;
  }
  auto channels = record::Find<models::NotificationChannel>(*ctx.env.GDB);
  if (!channels) {
    QM_LOG("ERROR loading notification channels: {}", channels.error().message);
    web::ErrorText(res, channels.error().message);
    return;
  }
  auto sources = record::Find<models::LogSource>(*ctx.env.GDB);
  std::map<uint64_t, const models::LogSource*> by_id;
  if (sources) {
    for (const auto& s : *sources) by_id[s.Model.ID] = &s;
  }
  web::Page page(req, ctx);
  for (const auto& rule : *rules) {
    auto* row = page.dict().AddSectionDictionary("RULE");
    auto it = by_id.find(rule.LogSourceID);
    const models::LogSource* source = it == by_id.end() ? nullptr : it->second;
    row->SetIntValue("ID", static_cast<long>(rule.Model.ID));
    row->SetValue("NAME", rule.Name);
    row->SetValue("TITLE", rule.Title);
    row->SetValue("SOURCE_NAME", source ? source->Name : "");
    row->SetValue("SEARCH_LINK", SearchLink(rule, source ? source->Token : ""));
    row->SetValue("ALERT_ON_EMPTY", rule.AlertOnEmpty ? "true" : "false");
    row->SetValue("ALERT_ON_RESULTS", rule.AlertOnResults ? "true" : "false");
    row->SetValue("IS_ACTIVE", rule.IsActive ? "true" : "false");
    row->ShowSection(rule.Firing ? "FIRING" : "NOT_FIRING");
    row->ShowSection(rule.IsActive ? "ACTIVE" : "INACTIVE");
  }
  if (!channels->empty()) {
    auto* table = page.dict().AddSectionDictionary("HAS_CHANNELS");
    for (const auto& c : *channels) {
      auto* row = table->AddSectionDictionary("CHANNEL");
      row->SetIntValue("ID", static_cast<long>(c.Model.ID));
      row->SetValue("NAME", c.Name);
      row->SetValue("TYPE", c.Type);
    }
  }
  page.Render(res, "alerts.html");
}

void AlertRuleNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  models::AlertRule rule;
  rule.IsActive = true;
  // Coming from a search: the statement and the source it ran on.
  std::string statement = text::QueryValue(req.query, "sql");
  std::string token = text::QueryValue(req.query, "source");
  if (!token.empty()) {
    auto source = record::First<models::LogSource>(*ctx.env.GDB, "token = ?", {token});
    if (source && *source) rule.LogSourceID = (*source)->Model.ID;
  }
  auto f = RuleForm(ctx, rule, statement);
  if (!f) {
    QM_LOG("ERROR reading log sources: {}", f.error().message);
    web::ErrorText(res, f.error().message);
    return;
  }
  f->Action = "/alert_rules/create";
  RenderRulePage(ctx, req, res, *f, "", true);
}

void AlertRuleCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  PostedRule r = ReadRule(req);
  std::string now = timefmt::NowDbTime();
  auto st = ctx.env.GDB->Run(
      "insert into alert_rules (name,title,query,description,max_frequency,alert_on_empty,"
      "alert_on_results,is_active,log_source_id,created_at,updated_at)\n"
      "\t\tvalues (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.name, r.title, text::Base64Encode(r.query), r.description, kDefaultMaxFrequency,
       int64_t{r.alert_on_empty}, int64_t{r.alert_on_results}, int64_t{r.is_active},
       r.log_source_id, now, now});
  if (!st) {
    QM_LOG("ERROR creating alert rule: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  Redirect(res, "/alerts");
}

void AlertRuleShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  models::AlertRule rule;
  if (id) {
    auto row = record::FindById<models::AlertRule>(*ctx.env.GDB, *id);
    if (!row) {
      QM_LOG("ERROR loading alert rule: {}", row.error().message);
      web::ErrorText(res, row.error().message);
      return;
    }
    if (*row) rule = std::move(**row);  // no such rule: an empty form
  }
  auto f = RuleForm(ctx, rule, DecodedQuery(rule));
  if (!f) {
    QM_LOG("ERROR reading log sources: {}", f.error().message);
    web::ErrorText(res, f.error().message);
    return;
  }
  f->Action = "/alert_rule/" + std::to_string(id.value_or(0)) + "/update";
  f->Class = "alert-rule";
  f->Help["name"] = "Use a descriptive slug-ifed-name for alert";
  f->Help["title"] = "A title or subject for the alert";
  f->Help["query"] = "SQL query that will trigger the alert";
  f->Help["description"] = "Will be sent with alert message";
  RenderRulePage(ctx, req, res, *f, rule.Name, false);
}

void AlertRuleUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) {
    web::ErrorText(res, "record not found", 404);
    return;
  }
  auto row = record::FindById<models::AlertRule>(*ctx.env.GDB, *id);
  if (!row || !*row) {
    std::string err = row ? "record not found" : row.error().message;
    QM_LOG("ERROR loading alert rule: {}", err);
    web::ErrorText(res, err, 404);
    return;
  }
  PostedRule r = ReadRule(req);
  auto st = ctx.env.GDB->Run(
      "update alert_rules set name=?, title=?, query=?, description=?, is_active=?, "
      "alert_on_empty=?, alert_on_results=?, log_source_id=? where id=?",
      {r.name, r.title, text::Base64Encode(r.query), r.description, int64_t{r.is_active},
       int64_t{r.alert_on_empty}, int64_t{r.alert_on_results}, r.log_source_id,
       static_cast<int64_t>(*id)});
  if (!st) {
    QM_LOG("ERROR updating alert rule: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  Redirect(res, "/alerts");
}

void AlertRuleDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (id) {
    // The rule's alerts go first, so none of them is delivered after the rule is gone.
    (void)record::RemoveWhere<models::Alert>(*ctx.env.GDB, "alert_rule_id = ?",
                                             {static_cast<int64_t>(*id)});
    if (auto st = record::Remove<models::AlertRule>(*ctx.env.GDB, *id); !st) {
      QM_LOG("ERROR removing alert rule: {}", st.error().message);
      web::ErrorText(res, st.error().message);
      return;
    }
  }
  HxRedirect(res, "/alerts");
}

}  // namespace qm::alerts
