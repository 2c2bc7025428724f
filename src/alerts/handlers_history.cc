// The alert history page and its actions: retry a failed alert, remove one.
#include <map>

#include "alerts/delivery.h"
#include "alerts/engine.h"
#include "alerts/handler_util.h"
#include "alerts/handlers.h"
#include "alerts/history.h"
#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "form/escape.h"
#include "strutil/parse_int.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::alerts {
namespace {

// QueryID's 0 for a missing or unusable "per" becomes this value, and LinkWith leaves it out of
// links, so the usual page has a short address.
constexpr int64_t kDefaultPerPage = 100;
constexpr int64_t kMaxPerPage = 500;
constexpr const char* kHistoryPath = "/alerts/history";

// Missing, unparsable, zero and negative values come back as 0, which the caller reads as "not
// given": any rule, the newest page, or the default page size. The cast is reached only for
// positive numbers, so it cannot wrap.
uint64_t QueryID(const http::Request& req, std::string_view key) {
  auto v = strutil::ParseInt64(text::QueryValue(req.query, key));
  return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

// Where an action goes back to: the history page with the filters it came from; anything
// else posted there is ignored, so the form cannot send the browser elsewhere.
std::string BackTo(const http::Request& req) {
  std::string back = web::FormValue(web::ParseForm(req.body), "back");
  // The path has to match whole or be followed by "?", so a longer path that merely begins with
  // the same text falls through to the plain history page.
  if (back == kHistoryPath || back.starts_with(std::string(kHistoryPath) + "?")) {
    // The result goes into a redirect, where a line break could end the header early, so a value
    // holding one is dropped.
    if (back.find_first_of("\r\n") == std::string::npos) return back;
  }
  return kHistoryPath;
}

// Builds the address of a history page from the filter, leaving out whatever is at its default.
// `before` is a parameter instead of being read from `f`, so one filter serves the current, older
// and newest links. With status "failed", per 100 and before 0 the result is
// "/alerts/history?status=failed".
std::string LinkWith(const HistoryFilter& f, uint64_t before, int64_t per) {
  std::string q;
  auto add = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    q += (q.empty() ? "?" : "&") + std::string(k) + "=" + text::QueryEscape(v);
  };
  add("status", f.status);
  add("kind", f.kind);
  add("rule", f.rule ? std::to_string(f.rule) : "");
  add("per", per != kDefaultPerPage ? std::to_string(per) : "");
  add("before", before ? std::to_string(before) : "");
  return kHistoryPath + q;
}

// Adds one `section` entry per choice and marks the one equal to `selected`. An unset filter is
// the empty string, which matches the leading "Any ..." choice.
void AddChoices(ctemplate::TemplateDictionary& dict, const char* section,
                const std::vector<std::pair<std::string, std::string>>& choices,
                const std::string& selected) {
  for (const auto& [value, label] : choices) {
    auto* o = dict.AddSectionDictionary(section);
    o->SetValue("VALUE", value);
    o->SetValue("LABEL", label);
    if (value == selected) o->ShowSection("SELECTED");
  }
}

}  // namespace

void AlertHistoryHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  HistoryFilter filter;
  filter.status = text::QueryValue(req.query, "status");
  // An unknown status would add no condition to the query, so it is cleared here to make the
  // selector say "Any status" as well. The kind is treated the same way below.
  if (!ValidStatus(filter.status)) filter.status.clear();
  filter.kind = text::QueryValue(req.query, "kind");
  if (!ValidKind(filter.kind)) filter.kind.clear();
  filter.rule = QueryID(req, "rule");
  filter.before = QueryID(req, "before");
  int64_t per = static_cast<int64_t>(QueryID(req, "per"));
  // The default has to be filled in before the clamp, which would otherwise turn a missing value
  // into 10. After it, 5 becomes 10 and 1000 becomes 500.
  if (per == 0) per = kDefaultPerPage;
  per = std::clamp<int64_t>(per, 10, kMaxPerPage);
  filter.limit = per;

  auto history = ListHistory(db, filter);
  if (!history) {
    QM_LOG("ERROR loading alerts: {}", history.error().message);
    web::ErrorText(res, history.error().message);
    return;
  }
  // Rules by ID, removed ones included, so old alerts still name theirs.
  std::map<uint64_t, models::AlertRule> rules;
  // If this query fails the map stays empty and the page still renders, with origins shown as
  // "rule 12" instead of a name.
  if (auto rows = db.Query("SELECT id, name, title, description, deleted_at FROM alert_rules ORDER BY name")) {
    for (const auto& row : *rows) {
      auto r = record::FromRow<models::AlertRule>(row);
      rules[r.Model.ID] = std::move(r);
    }
  }
  std::map<uint64_t, std::string> channel_names;
  if (auto rows = db.Query("SELECT id, name FROM notification_channels")) {
    for (const auto& row : *rows) channel_names[row.Int("id")] = row.Text("name");
  }

  web::Page page(req, ctx);
  // The address of this very page, paging position included. It starts with kHistoryPath, so
  // BackTo accepts it when an action posts it back.
  std::string here = LinkWith(filter, filter.before, per);
  page.Set("BACK", here);
  auto& dict = page.dict();
  AddChoices(dict, "STATUS_OPTION",
             {{"", "Any status"}, {"pending", "Pending"}, {"sent", "Sent"}, {"failed", "Failed"},
              {"muted", "Muted"}, {"removed", "Removed"}},
             filter.status);
  AddChoices(dict, "KIND_OPTION",
             {{"", "Any kind"}, {"rule", "Log rule"}, {"cron", "Cron"}, {"website", "Website"},
              {"host", "Host"}},
             filter.kind);
  std::vector<std::pair<std::string, std::string>> rule_choices{{"", "Any rule"}};
  for (const auto& [id, r] : rules) {
    // Removed rules are not offered, except the one being filtered on, which must stay in the list
    // for the selector to show it as selected.
    if (r.Model.DeletedAt && id != filter.rule) continue;
    rule_choices.emplace_back(std::to_string(id), r.Name.empty() ? "rule " + std::to_string(id) : r.Name);
  }
  AddChoices(dict, "RULE_OPTION", rule_choices, filter.rule ? std::to_string(filter.rule) : "");

  for (const auto& h : history->rows) {
    const models::Alert& a = h.alert;
    auto* row = dict.AddSectionDictionary("ALERT");
    row->SetIntValue("ID", static_cast<long>(a.Model.ID));
    row->SetValue("WHEN", timefmt::FormatDbTime(a.Model.CreatedAt).substr(0, 19));
    row->SetValue("STATUS", h.status);
    // Turns "failed" into the section name "STATUS_FAILED". The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    row->ShowSection("STATUS_" + [&] {
      std::string up = h.status;
      for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return up;
    }());
    // at() throws for a key that is not here, so this map must cover every string KindOf can
    // return. A new kind needs an entry in this map and a choice in KIND_OPTION above.
    static const std::map<std::string, std::string> kKindLabels = {
        {"rule", "Log rule"}, {"cron", "Cron"}, {"website", "Website"}, {"host", "Host"}};
    row->SetValue("KIND", kKindLabels.at(h.kind));
    std::string text = a.Message;
    auto rule = rules.find(a.AlertRuleID);
    if (a.AlertRuleID != 0) {
      row->SetValue("ORIGIN", rule != rules.end() ? rule->second.Name : "rule " + std::to_string(a.AlertRuleID));
      // A removed rule still gives the alert its name but gets no link.
      if (rule != rules.end() && !rule->second.Model.DeletedAt) {
        auto* link = row->AddSectionDictionary("RULE_LINK");
        link->SetIntValue("RULE_ID", static_cast<long>(a.AlertRuleID));
      }
      // An alert without a message of its own shows its rule's description instead.
      if (text.empty() && rule != rules.end()) text = rule->second.Description;
    } else {
      row->SetValue("ORIGIN", a.Tag);
    }
    row->SetValue("TEXT", text);
    if (a.NotificationChannelID != 0) {
      auto c = channel_names.find(a.NotificationChannelID);
      row->SetValue("CHANNEL", c != channel_names.end() ? c->second : "#" + std::to_string(a.NotificationChannelID));
    }
    if (a.InDigest) row->ShowSection("IN_DIGEST");
    if (a.MaintenanceWindowID != 0) row->ShowSection(a.Held ? "HELD" : "DURING_MAINTENANCE");
    row->SetValue("ERROR", a.SendError);
    row->SetValue("MUTED_BY", a.MutedBy);
    // Sent, muted and removed alerts get no retry, and neither does a held one, whatever its
    // status.
    if ((h.status == "failed" || h.status == "pending") && !a.Held) row->ShowSection("CAN_RETRY");
    if (h.status != "removed") row->ShowSection("CAN_REMOVE");
    row->SetValue("BACK", here);
  }
  if (history->rows.empty()) {
    // `before` counts as a filter here: an empty page reached by paging does not mean that the
    // history itself is empty.
    bool filtered = !filter.status.empty() || !filter.kind.empty() || filter.rule || filter.before;
    page.Show(filtered ? "NONE_MATCH" : "EMPTY");
  } else {
    page.Show("HAS_ALERTS");
  }
  if (history->next_before) {
    page.Set("OLDER_LINK", LinkWith(filter, *history->next_before, per));
    page.Show("HAS_OLDER");
  }
  if (filter.before) {
    // Passing 0 drops "before" and keeps the other filters, which leads back to the first page.
    page.Set("NEWEST_LINK", LinkWith(filter, 0, per));
    page.Show("HAS_NEWER");
  }
  // Alerts that cannot go anywhere are said, not kept quiet.
  auto channels = LiveChannels(db);
  // Channel 0 stands for no particular channel, the same value the rule form uses for "The newest
  // active channel". If the channels cannot be read, the notice is left out and the page still
  // renders.
  if (channels && !ChooseChannel(*channels, 0)) {
    auto waiting = db.QueryRow(
        "SELECT count(*) AS n FROM alerts WHERE deleted_at IS NULL AND sent = 0");
    if (waiting && *waiting && (*waiting)->Int("n") > 0) {
      page.SetInt("WAITING", static_cast<long>((*waiting)->Int("n")));
      page.Show(channels->empty() ? "WAITING_NO_CHANNEL" : "WAITING_ALL_OFF");
    }
  }
  page.Render(res, "alert_history.html");
}

void AlertRetryHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  std::string back = BackTo(req);
  if (!id) {
    web::ErrorText(res, "record not found", 404);
    return;
  }
  auto done = RetryAlert(ctx.env, *id);
  if (done) {
    // Both outcomes redirect, so the flash message is the only place where the user learns the
    // result. The text is escaped before it is stored, since an error message may contain markup
    // characters.
    web::SessionOf(req).PutFlash(
        {"success", form::EscapeHTML("Alert " + std::to_string(*id) + " " + *done)});
  } else {
    QM_LOG("retrying alert {}: {}", *id, done.error().message);
    web::SessionOf(req).PutFlash(
        {"error", form::EscapeHTML("Alert " + std::to_string(*id) + " not delivered: " +
                                   done.error().message)});
  }
  Redirect(res, back);
}

// Success shows no message, because the alert itself then appears as "removed" in the list. A
// database error ends in an error page instead of the redirect.
void AlertRemoveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  std::string back = BackTo(req);
  if (!id) {
    web::ErrorText(res, "record not found", 404);
    return;
  }
  if (auto st = RemoveAlert(*ctx.env.GDB, *id); !st) {
    QM_LOG("ERROR removing alert: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  Redirect(res, back);
}

}  // namespace qm::alerts
