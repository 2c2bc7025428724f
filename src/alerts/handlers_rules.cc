// The alert rules page (with the channels table) and the rule form: new, create, show,
// update, delete.
#include <map>
#include <optional>
#include <span>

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

// The choices of "at most once per" and of the full-text window, in minutes. Option values
// are zero-padded so that the form's ordered choices read shortest first.
constexpr int64_t kFrequencyMinutes[] = {10, 30, 60, 180, 360, 720, 1440};
constexpr int64_t kWindowMinutes[] = {1, 5, 15, 30, 60, 240, 1440};
// Rules store their durations in nanoseconds while the form works in minutes; this factor converts
// both ways.
constexpr int64_t kNanosPerMinute = 60'000'000'000;

// 30 becomes "00030" and 1440 becomes "01440". Without the zeros, "1440" would sort before "30" as
// text.
std::string MinutesValue(int64_t minutes) { return fmt::format("{:05d}", minutes); }

// Whole hours are written as hours and everything else as minutes: 60 gives "1 hour", 90 gives "90
// minutes" and 1440 gives "24 hours".
std::string MinutesText(int64_t minutes) {
  if (minutes % 60 != 0) return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  int64_t hours = minutes / 60;
  return fmt::format("{} hour{}", hours, hours == 1 ? "" : "s");
}

// A select of minute choices holding `current_ns` (added when it is not one of them).
void MinutesSelect(form::Form& f, const std::string& key, std::span<const int64_t> choices,
                   int64_t current_ns) {
  f.Kinds[key] = std::string(form::kSelect);
  auto& options = f.Options[key];
  for (int64_t m : choices) options[MinutesValue(m)] = MinutesText(m);
  int64_t current = current_ns / kNanosPerMinute;
  // A rule stored with 90 minutes gets an extra "00090" option, so the form shows its real
  // setting. Zero adds nothing, which is why RuleForm passes a default in place of an unset
  // duration.
  if (current > 0 && !options.contains(MinutesValue(current)))
    options[MinutesValue(current)] = MinutesText(current);
  // Has to be formatted exactly like the option keys, or no option would match the current value.
  f.Values[key] = MinutesValue(current);
}

// Posted minutes as nanoseconds when they are one of `choices`; `fallback` otherwise.
int64_t PostedMinutes(const std::string& posted, std::span<const int64_t> choices,
                      int64_t fallback) {
  // Only listed values get through, so a forged or garbled post cannot store an arbitrary
  // duration. With the frequency choices, 30 returns 1,800,000,000,000 and 31 returns the
  // fallback.
  auto m = strutil::ParseInt64(posted);
  if (!m) return fallback;
  for (int64_t c : choices)
    if (c == *m) return c * kNanosPerMinute;
  return fallback;
}

// The rule form with the settings both the new and the edit form share.
Result<form::Form> RuleForm(const web::WebContext& ctx, const models::AlertRule& rule,
                            const std::string& statement) {
  auto sources = logs::LogSourceMap(*ctx.env.GDB);
  if (!sources.status) return std::unexpected(sources.status.error());
  auto channels = record::Find<models::NotificationChannel>(*ctx.env.GDB, "", {}, "id desc");
  if (!channels) return std::unexpected(channels.error());
  form::Form f = form::New(rule);
  f.Kinds["query"] = std::string(form::kTextarea);
  f.IDs["query"] = "query";
  // The stored query is Base64 text, so the caller passes the readable statement separately and it
  // replaces what the model holds.
  f.Values["query"] = statement;
  f.Labels["ftsquery"] = "FTS Query";
  f.Help["ftsquery"] =
      "Full-text query, used when the SQL query is empty: the rule has results when it matches "
      "a line of the source within the FTS window (e.g. error AND disk, \"connection refused\")";
  MinutesSelect(f, "ftswindow", kWindowMinutes,
                rule.FTSWindow > 0 ? rule.FTSWindow : kDefaultFTSWindow);
  f.Labels["ftswindow"] = "FTS Window";
  f.Help["ftswindow"] = "How far back the full-text query looks, by the lines' timestamps";
  f.Kinds["logsourceid"] = std::string(form::kSelect);
  f.Options["logsourceid"] = std::move(sources.names);
  f.Help["logsourceid"] = "The log source to run the query on";
  f.Kinds["notificationchannelid"] = std::string(form::kSelect);
  f.Labels["notificationchannelid"] = "Notification Channel";
  auto& choices = f.Options["notificationchannelid"];
  // "0" is also what ReadRule yields for a missing, unparsable or negative channel, so all of
  // those mean this choice.
  choices["0"] = "The newest active channel";
  for (const auto& c : *channels) {
    // A channel whose active flag was never set counts as active, here and on the alerts page.
    // Inactive ones stay selectable, so editing a rule does not silently change its channel.
    choices[std::to_string(c.Model.ID)] =
        c.Name + (c.IsActive.value_or(true) ? "" : " (inactive: alerts go to the newest active one)");
  }
  f.Help["notificationchannelid"] =
      "Where this rule's alerts go; while that channel is inactive they go to the newest active "
      "channel, and with no active channel they wait on the Alerts page";
  MinutesSelect(f, "maxfrequency", kFrequencyMinutes,
                rule.MaxFrequency > 0 ? rule.MaxFrequency : kDefaultMaxFrequency);
  f.Labels["maxfrequency"] = "Alert At Most Once Per";
  f.Help["maxfrequency"] = "While the rule keeps firing, a new alert after this much time";
  f.Labels["recoverymessage"] = "Recovery Message";
  f.Help["recoverymessage"] = "Sent once when a firing rule clears; leave empty to send nothing";
  f.Labels["alertonempty"] = "Alert On Empty";
  f.Labels["alertonresults"] = "Alert On Results";
  // Shown on the page, never edited: the engine sets and clears it.
  f.Kinds["firing"] = "shown";
  // ReadRule looks up the posted values under these same names, so a renamed field has to change
  // in both places.
  f.Fields = {"name",          "title",      "query",        "ftsquery",
              "ftswindow",     "description", "logsourceid", "notificationchannelid",
              "maxfrequency",  "recoverymessage", "alertonempty", "alertonresults",
              "isactive"};
  return f;
}

// Shared by the new and the show page. Without `firing` neither state is shown, and with rule_id 0
// the mute controls stay hidden, because a rule that is not stored yet has no ID to mute.
void RenderRulePage(const web::WebContext& ctx, http::Request& req, http::Response& res,
                    const form::Form& f, const std::string& name, bool with_saved_queries,
                    std::optional<bool> firing = std::nullopt, uint64_t rule_id = 0) {
  web::Page page(req, ctx);
  if (rule_id != 0) {
    page.SetInt("MUTE_RULE_ID", static_cast<long>(rule_id));
    page.Show("CAN_MUTE");
  }
  if (with_saved_queries) page.AddSavedQueries();
  page.Set("FORM", form::HTML(f));
  page.Set("RULE_NAME", name);
  if (firing) page.Show(*firing ? "FIRING" : "NOT_FIRING");
  page.Render(res, "alert_rule_show.html", name);
}

// The values the create and update forms post.
struct PostedRule {
  std::string name, title, query, fts_query, description, recovery_message;
  bool is_active, alert_on_empty, alert_on_results;
  int64_t log_source_id, channel_id, max_frequency, fts_window;
};

// Reads the form leniently: nothing is rejected, and unusable numbers fall back to a default. A
// bad source or channel becomes 0, and a bad duration becomes its default.
PostedRule ReadRule(const http::Request& req) {
  auto posted = web::ParseForm(req.body);
  // Browsers leave an unchecked box out of the post and send "on" for a checked box without a
  // value of its own, so anything else counts as off.
  auto on = [&](const char* key) { return web::FormValue(posted, key) == "on"; };
  // Designated initializers must follow the order in which PostedRule declares its members, so a
  // new field needs the same position in both.
  PostedRule r{.name = web::FormValue(posted, "name"),
               .title = web::FormValue(posted, "title"),
               .query = web::FormValue(posted, "query"),
               .fts_query = web::FormValue(posted, "ftsquery"),
               .description = web::FormValue(posted, "description"),
               .recovery_message = web::FormValue(posted, "recoverymessage"),
               .is_active = on("isactive"),
               .alert_on_empty = on("alertonempty"),
               .alert_on_results = on("alertonresults"),
               .log_source_id = strutil::ParseInt64(web::FormValue(posted, "logsourceid")).value_or(0),
               .channel_id = std::max<int64_t>(
                   0, strutil::ParseInt64(web::FormValue(posted, "notificationchannelid")).value_or(0)),
               .max_frequency = PostedMinutes(web::FormValue(posted, "maxfrequency"),
                                              kFrequencyMinutes, kDefaultMaxFrequency),
               .fts_window = PostedMinutes(web::FormValue(posted, "ftswindow"), kWindowMinutes,
                                           kDefaultFTSWindow)};
  return r;
}

// Each part is escaped separately, so an "&" or "=" inside the SQL cannot break up the address. An
// empty token leaves "source" blank.
std::string SearchLink(const models::AlertRule& rule, const std::string& token) {
  return "/search?sql=" + text::QueryEscape(DecodedQuery(rule)) +
         "&query_type=" + text::QueryEscape(QueryType(rule)) + "&source=" + text::QueryEscape(token);
}

}  // namespace

// Rules and channels are required, and failing to read either one ends in an error page. Log
// sources only add names and search links, so without them the table still appears with those
// parts blank.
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
    // The map points into `sources`, which therefore has to stay alive and unchanged until the
    // rows are built. The loop variable must remain a reference, since the address of a copy would
    // dangle.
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
    // An unset frequency is shown as the default, the same substitution RuleForm makes when the
    // rule is opened.
    row->SetValue("FREQUENCY", MinutesText((rule.MaxFrequency > 0 ? rule.MaxFrequency
                                                                   : kDefaultMaxFrequency) /
                                           kNanosPerMinute));
    // This text stays when no channel matches, which covers both rules with channel 0 and rules
    // whose channel is no longer listed.
    std::string channel = "newest active";
    for (const auto& c : *channels) {
      if (c.Model.ID != rule.NotificationChannelID) continue;
      channel = c.Name + (c.IsActive.value_or(true) ? "" : " (inactive: newest active instead)");
    }
    row->SetValue("CHANNEL", channel);
  }
  page.Show(rules->empty() ? "NO_RULES" : "HAS_RULES");
  if (!channels->empty()) {
    // The channel rows are nested inside this section's own dictionary, so the table and its rows
    // appear or vanish together.
    auto* table = page.dict().AddSectionDictionary("HAS_CHANNELS");
    for (const auto& c : *channels) {
      auto* row = table->AddSectionDictionary("CHANNEL");
      row->SetIntValue("ID", static_cast<long>(c.Model.ID));
      row->SetValue("NAME", c.Name);
      row->SetValue("TYPE", c.Type);
      row->ShowSection(c.IsActive.value_or(true) ? "CHANNEL_ACTIVE" : "CHANNEL_INACTIVE");
    }
    bool any_active = false;
    for (const auto& c : *channels) any_active = any_active || c.IsActive.value_or(true);
    if (!any_active) page.Show("ALL_CHANNELS_OFF");
  } else {
    page.Show("NO_CHANNELS");
  }
  // Adds to the same dictionary, so it has to come before Render.
  AddMutesSection(ctx, page.dict());
  page.Render(res, "alerts.html");
}

void AlertRuleNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  models::AlertRule rule;
  // Makes the active box start out ticked; the posted form decides the stored value.
  rule.IsActive = true;
  // Coming from a search: the statement and the source it ran on.
  std::string statement = text::QueryValue(req.query, "sql");
  std::string token = text::QueryValue(req.query, "source");
  if (!token.empty()) {
    // The link carries a token while a rule stores the source's ID. An unknown token or a failed
    // lookup leaves the source unselected and the form still opens.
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
  // Taken once, so that created_at and updated_at are identical on a new rule.
  std::string now = timefmt::NowDbTime();
  // Values are bound by position, so the list must follow the column order exactly. That order
  // differs from the one in the update statement, where max_frequency comes near the end, so the
  // two lists cannot be copied across. The query is stored as Base64, which DecodedQuery undoes
  // for the form and the search link.
  auto st = ctx.env.GDB->Run(
      "insert into alert_rules (name,title,query,fts_query,description,max_frequency,"
      "alert_on_empty,alert_on_results,is_active,log_source_id,notification_channel_id,"
      "recovery_message,fts_window,created_at,updated_at)\n"
      "\t\tvalues (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.name, r.title, text::Base64Encode(r.query), r.fts_query, r.description, r.max_frequency,
       int64_t{r.alert_on_empty}, int64_t{r.alert_on_results}, int64_t{r.is_active},
       r.log_source_id, r.channel_id, r.recovery_message, r.fts_window, now, now});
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
  // The text area gets the decoded statement; ReadRule takes it back as plain text and the update
  // encodes it again.
  auto f = RuleForm(ctx, rule, DecodedQuery(rule));
  if (!f) {
    QM_LOG("ERROR reading log sources: {}", f.error().message);
    web::ErrorText(res, f.error().message);
    return;
  }
  // Replaces the create address with the update address of this ID, or of 0 when the path held no
  // usable ID.
  f->Action = "/alert_rule/" + std::to_string(id.value_or(0)) + "/update";
  f->Class = "alert-rule";
  f->Help["name"] = "Use a descriptive slug-ifed-name for alert";
  f->Help["title"] = "A title or subject for the alert";
  f->Help["query"] = "SQL query that will trigger the alert (leave empty to use the FTS query)";
  f->Help["description"] = "Will be sent with alert message";
  // The model's own ID is passed instead of the one from the path: it stays 0 when no rule was
  // loaded, and that hides the mute controls.
  RenderRulePage(ctx, req, res, *f, rule.Name, false,
                 id ? std::optional<bool>(rule.Firing) : std::nullopt, rule.Model.ID);
}

void AlertRuleUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) {
    web::ErrorText(res, "record not found", 404);
    return;
  }
  // The rule is looked up first because an UPDATE that matches no row still succeeds, and the user
  // would be sent back as if the change had been saved.
  auto row = record::FindById<models::AlertRule>(*ctx.env.GDB, *id);
  if (!row || !*row) {
    // A `row` that holds a value here means that the query worked and found nothing; otherwise it
    // carries the database error.
    std::string err = row ? "record not found" : row.error().message;
    QM_LOG("ERROR loading alert rule: {}", err);
    web::ErrorText(res, err, 404);
    return;
  }
  PostedRule r = ReadRule(req);
  // Leaves created_at and the firing state alone, since the form does not post them. The values
  // are bound by position and the ID comes last, for the WHERE clause.
  auto st = ctx.env.GDB->Run(
      "update alert_rules set name=?, title=?, query=?, fts_query=?, description=?, is_active=?, "
      "alert_on_empty=?, alert_on_results=?, log_source_id=?, notification_channel_id=?, "
      "recovery_message=?, max_frequency=?, fts_window=?, updated_at=? where id=?",
      {r.name, r.title, text::Base64Encode(r.query), r.fts_query, r.description,
       int64_t{r.is_active}, int64_t{r.alert_on_empty}, int64_t{r.alert_on_results},
       r.log_source_id, r.channel_id, r.recovery_message, r.max_frequency, r.fts_window,
       timefmt::NowDbTime(), static_cast<int64_t>(*id)});
  if (!st) {
    QM_LOG("ERROR updating alert rule: {}", st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  Redirect(res, "/alerts");
}

// Without a usable ID nothing is removed and the browser is still sent to the list. The history
// page reads removed rules too, so old alerts keep the rule's name.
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
