// The administrator's status page setup: title and picked items, incidents, maintenance
// windows. Every change invalidates the public page cache.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "core/log.h"
#include "core/record.h"
#include "maintenance/maintenance.h"
#include "models/monitor.h"
#include "models/status.h"
#include "monitors/cron_logs.h"
#include "status/handlers.h"
#include "status/page_cache.h"
#include "status/snapshot.h"
#include "strutil/parse_int.h"
#include "web/base_url.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::status {
namespace {

// Back() redirects here, so the handlers that finish through it return the administrator to this
// page with a flash message.
constexpr const char* kAdminPath = "/status_page";
// Choices() also supplies the keys that a save accepts, so a job past this limit can neither be
// shown nor picked nor covered by a window.
constexpr size_t kMaxJobsListed = 1000;
constexpr size_t kMaxEndedWindows = 10;
constexpr size_t kMaxIncidentsListed = 20;

// The comparison is exact and case-sensitive, so an empty or missing form field fails too. Both
// incident handlers check this before they write, which keeps the stored states to these three
// words.
bool ValidState(const std::string& s) {
  return s == "investigating" || s == "identified" || s == "resolved";
}

// `s` cut to `max` bytes at a UTF-8 character boundary.
std::string Cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the cut
  // would split a character, so it moves back to that character's lead byte. For "aé" (61 C3 A9)
  // with max 2, s[2] is A9, so cut becomes 1; s[1] is C3, a lead byte, and the result is "a".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// Ends a form post, both on success and when input is rejected with a message. The 303 makes the
// browser fetch the page with GET, so a reload does not send the form again. The cache is dropped
// here, so a handler must write its changes before calling this.
void Back(http::Request& req, http::Response& res, const std::string& type,
          const std::string& message) {
  if (!message.empty()) web::SessionOf(req).PutFlash({type, message});  // fixed texts only
  SharedPageCache().Invalidate();
  res.status = 303;
  res.SetHeader("Location", kAdminPath);
}

// Returns 0 when the id is missing, is not a number, or is zero or negative. 0 is also the ID of a
// record that has not been stored yet, as the save handler's choice between Save and Insert shows.
uint64_t PathID(const http::Request& req) {
  auto it = req.params.find("id");
  if (it == req.params.end()) return 0;
  auto v = strutil::ParseInt64(it->second);
  return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
}

int64_t UnixOf(const record::TimePoint& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "2026-12-18T11:30" (UTC, as the form's datetime-local field sends it) as Unix seconds.
std::optional<int64_t> ParseUtcMinute(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M", &tm);
  // The whole text must match, except that a colon may follow the minutes: "2026-12-18T11:30:45"
  // gives the same result as "2026-12-18T11:30", because the seconds are not parsed and tm_sec
  // stays 0.
  if (!end || (*end != '\0' && *end != ':')) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the server's time zone and shift the
  // window.
  return static_cast<int64_t>(timegm(&tm));
}

struct Choice {
  std::string key, name, url;  // key "website:3" / "cron:backup"
};

// Everything the administrator can pick: live monitors, then jobs.
std::vector<Choice> Choices(sql::Db& db) {
  std::vector<Choice> out;
  if (auto monitors = record::Find<models::WebsiteMonitor>(db)) {
    for (const auto& m : *monitors) {
      // A monitor without a name is listed under its URL, so its row still has a readable text.
      out.push_back(
          {"website:" + std::to_string(m.Model.ID), m.Name.empty() ? m.URL : m.Name, m.URL});
    }
  }
  if (auto jobs = monitors::DistinctJobs(db)) {
    for (size_t i = 0; i < jobs->size() && i < kMaxJobsListed; ++i)
      out.push_back({"cron:" + (*jobs)[i], (*jobs)[i], ""});
  }
  return out;
}

// Splits at the first colon, so a job name may contain colons itself: "cron:db:nightly" gives
// "cron" and "db:nightly". A key without a colon gives two empty strings.
std::pair<std::string, std::string> SplitKey(const std::string& key) {
  size_t colon = key.find(':');
  if (colon == std::string::npos) return {"", ""};
  return {key.substr(0, colon), key.substr(colon + 1)};
}

}  // namespace

// Builds the setup page from the stored rows and changes nothing. The choices decide which rows
// appear, and the stored items only fill in the picked ones, so an item whose monitor or job is
// gone has no row here. The time is read once, so the window queries, states and end buttons agree
// with each other.
void StatusAdminHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  const int64_t now = std::time(nullptr);
  web::Page page(req, ctx);
  auto& d = page.dict();
  const std::string base = web::BaseURL(ctx, req);
  d.SetValue("BASE_URL", base);
  auto sp = record::First<models::StatusPage>(db);
  d.SetValue("PAGE_TITLE", sp && *sp ? (*sp)->Title : "");

  auto items = record::Find<models::StatusItem>(db, "", {}, "position, id");
  std::map<std::string, models::StatusItem> picked;
  if (items) {
    // emplace keeps the first entry for a key, so if two rows shared one, the row with the lower
    // position, then the lower id, would be shown.
    for (const auto& i : *items) picked.emplace(i.Kind + ":" + i.ItemKey, i);
  }
  auto choices = Choices(db);
  if (choices.empty()) d.ShowSection("NO_CHOICES");
  for (const auto& c : choices) {
    auto* row = d.AddSectionDictionary(c.key.starts_with("website:") ? "WEBSITE" : "JOB");
    row->SetValue("KEY", c.key);
    row->SetValue("NAME", c.name);
    row->SetValue("URL", c.url);
    auto it = picked.find(c.key);
    if (it != picked.end()) {
      row->ShowSection("PICKED");
      row->SetValue("LABEL", it->second.Label);
      if (it->second.ShowURL) row->ShowSection("SHOW_URL");
      // The badge is addressed by the stored item's ID, which exists only once the choice has been
      // picked and saved.
      auto* badge = row->AddSectionDictionary("BADGE");
      badge->SetIntValue("ID", static_cast<long>(it->second.Model.ID));
      badge->SetValue("BASE_URL", base);
    }
    // The window form offers each choice, picked for the status page or not.
    auto* cover = d.AddSectionDictionary("COVER");
    cover->SetValue("KEY", c.key);
    cover->SetValue("NAME", (c.key.starts_with("website:") ? "Website: " : "Cron job: ") + c.name);
  }

  auto incidents = record::Find<models::Incident>(db, "", {}, "id DESC", kMaxIncidentsListed);
  if (incidents) {
    for (const auto& i : *incidents) {
      auto* row = d.AddSectionDictionary("INCIDENT");
      row->SetIntValue("ID", static_cast<long>(i.Model.ID));
      row->SetValue("TITLE", i.Title);
      row->SetValue("STATE", i.State);
      row->SetValue("AT", UtcText(UnixOf(i.Model.CreatedAt)));
      auto updates = record::Find<models::IncidentUpdate>(
          db, "incident_id = ?", {static_cast<int64_t>(i.Model.ID)}, "id DESC", kMaxUpdatesShown);
      if (updates) {
        for (const auto& u : *updates) {
          auto* up = row->AddSectionDictionary("UPDATE");
          up->SetValue("STATE", u.State);
          up->SetValue("BODY", u.Body);
          up->SetValue("AT", UtcText(UnixOf(u.Model.CreatedAt)));
        }
      }
    }
  }
  // A failed query shows the same empty notice as a list without entries; the rest of the page
  // still renders.
  if (!incidents || incidents->empty()) d.ShowSection("NO_INCIDENTS");

  // The two queries split on ends_at against the same now, so no window can appear in both.
  // Current and coming windows are sorted by start, and ended ones follow with the latest end
  // first.
  auto windows =
      record::Find<models::MaintenanceWindow>(db, "ends_at > ?", {now}, "starts_at, id", 100);
  auto ended = record::Find<models::MaintenanceWindow>(db, "ends_at <= ?", {now}, "ends_at DESC",
                                                       static_cast<int64_t>(kMaxEndedWindows));
  std::map<std::string, std::string> names;
  for (const auto& c : choices) names[c.key] = c.name;
  auto add_windows = [&](const std::vector<models::MaintenanceWindow>& list) {
    for (const auto& w : list) {
      auto* row = d.AddSectionDictionary("WINDOW");
      row->SetIntValue("ID", static_cast<long>(w.Model.ID));
      row->SetValue("TITLE", w.Title);
      row->SetValue("STARTS", UtcText(w.StartsAt));
      row->SetValue("ENDS", UtcText(w.EndsAt));
      std::string covered;
      for (const auto& k : maintenance::CoveredKeys(w)) {
        // A window can outlive what it covers; a key without a current name is printed as it is,
        // such as "website:3".
        auto it = names.find(k);
        covered += (covered.empty() ? "" : ", ") + (it == names.end() ? k : it->second);
      }
      row->SetValue("COVERED", covered);
      const char* state = maintenance::ActiveAt(w, now) ? "active"
                          : w.EndsAt <= now             ? "ended"
                                                        : "scheduled";
      row->SetValue("STATE", state);
      // Active and scheduled windows both end after now, so a window can also be ended before it
      // has started.
      if (w.EndsAt > now) row->ShowSection("CAN_END");
    }
  };
  if (windows) add_windows(*windows);
  if (ended) add_windows(*ended);
  if ((!windows || windows->empty()) && (!ended || ended->empty())) d.ShowSection("NO_WINDOWS");
  page.Render(res, "status_page_admin.html");
}

// Saves the title, then makes the stored items match the submitted picks: rows no longer wanted
// are removed, kept rows are updated in place and new picks are inserted.
void StatusAdminSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  auto form = web::ParseForm(req.body);
  // The page's title.
  std::string title = Cut(web::FormValue(form, "title"), kMaxTitleBytes);
  auto sp = record::First<models::StatusPage>(db);
  if (!sp) return web::ErrorText(res, sp.error().message);
  // Without a stored page a new one is used, whose ID of 0 sends it to Insert below; an existing
  // row goes to Save.
  models::StatusPage page = *sp ? **sp : models::StatusPage{};
  page.Title = title;
  if (auto st = page.Model.ID ? record::Save(db, page) : record::Insert(db, page); !st)
    return web::ErrorText(res, st.error().message);

  // Only keys that exist may be picked.
  std::set<std::string> known;
  for (const auto& c : Choices(db)) known.insert(c.key);
  // Holds the picks without duplicates in the order the form sent them. The index in this list
  // becomes the item's Position, so the submitted order is the display order.
  std::vector<std::string> wanted;
  for (const auto& k : form["item"]) {
    if (known.contains(k) && std::find(wanted.begin(), wanted.end(), k) == wanted.end())
      wanted.push_back(k);
    if (wanted.size() >= kMaxItems) break;
  }
  std::set<std::string> show_url(form["show_url"].begin(), form["show_url"].end());

  auto current = record::Find<models::StatusItem>(db);
  if (!current) return web::ErrorText(res, current.error().message);
  // Removals, updates and inserts share one commit, so an error on the way returns before Commit
  // rather than committing half a selection.
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return web::ErrorText(res, tx.error().message);
  // Kept items keep their IDs, so badge addresses stay valid.
  for (auto& item : *current) {
    std::string key = item.Kind + ":" + item.ItemKey;
    auto pos = std::find(wanted.begin(), wanted.end(), key);
    if (pos == wanted.end()) {
      if (auto st = record::Remove<models::StatusItem>(db, item.Model.ID); !st)
        return web::ErrorText(res, st.error().message);
      continue;
    }
    // The entry is blanked below instead of erased, so later indexes do not move. With wanted =
    // [website:3, cron:backup] and only cron:backup stored, that row gets Position 1 and the
    // second loop inserts website:3 at Position 0. A second stored row with the same key no longer
    // finds a match and is removed.
    item.Position = pos - wanted.begin();
    item.ShowURL = show_url.contains(key);
    // The label field's name carries the full key, for example "label:website:3".
    item.Label = Cut(web::FormValue(form, "label:" + key), kMaxTitleBytes);
    if (auto st = record::Save(db, item); !st) return web::ErrorText(res, st.error().message);
    *pos = "";  // done
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    // Blank entries were matched to a stored row above; inserting them again would create
    // duplicates.
    if (wanted[i].empty()) continue;
    auto [kind, key] = SplitKey(wanted[i]);
    models::StatusItem item;
    item.Kind = kind;
    item.ItemKey = key;
    item.Position = static_cast<int64_t>(i);
    item.ShowURL = show_url.contains(wanted[i]);
    item.Label = Cut(web::FormValue(form, "label:" + wanted[i]), kMaxTitleBytes);
    if (auto st = record::Insert(db, item); !st) return web::ErrorText(res, st.error().message);
  }
  if (auto st = (*tx)->Commit(); !st) return web::ErrorText(res, st.error().message);
  Back(req, res, "success", "Status page saved.");
}

// Stores the incident together with a first update that copies its state and body, so the update
// list starts with the opening post.
void IncidentCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto form = web::ParseForm(req.body);
  models::Incident i;
  i.Title = Cut(web::FormValue(form, "title"), kMaxTitleBytes);
  i.Body = Cut(web::FormValue(form, "body"), kMaxBodyBytes);
  i.State = web::FormValue(form, "state");
  if (i.Title.empty() || !ValidState(i.State))
    return Back(req, res, "error", "An incident needs a title and a state.");
  sql::Db& db = *ctx.env.GDB;
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return web::ErrorText(res, tx.error().message);
  if (auto st = record::Insert(db, i); !st) return web::ErrorText(res, st.error().message);
  models::IncidentUpdate u;
  // The incident has to be inserted first, because its ID is needed to link the update.
  u.IncidentID = i.Model.ID;
  u.State = i.State;
  u.Body = i.Body;
  if (auto st = record::Insert(db, u); !st) return web::ErrorText(res, st.error().message);
  if (auto st = (*tx)->Commit(); !st) return web::ErrorText(res, st.error().message);
  Back(req, res, "success", "Incident posted.");
}

void IncidentUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  auto form = web::ParseForm(req.body);
  auto i = record::FindById<models::Incident>(db, PathID(req));
  // Two different outcomes: an outer error means the query failed, while an empty inner value
  // means no such incident exists and gives a 404.
  if (!i) return web::ErrorText(res, i.error().message);
  if (!*i) return web::ErrorText(res, "no such incident", 404);
  models::IncidentUpdate u;
  u.IncidentID = (*i)->Model.ID;
  u.State = web::FormValue(form, "state");
  u.Body = Cut(web::FormValue(form, "body"), kMaxBodyBytes);
  if (!ValidState(u.State)) return Back(req, res, "error", "An update needs a state.");
  // The new update and the incident's own State change together, so the state in the incident list
  // matches its newest update. The incident's title and first body are left alone.
  auto tx = sql::Transaction::Begin(db);
  if (!tx) return web::ErrorText(res, tx.error().message);
  if (auto st = record::Insert(db, u); !st) return web::ErrorText(res, st.error().message);
  (*i)->State = u.State;
  if (auto st = record::Save(db, **i); !st) return web::ErrorText(res, st.error().message);
  if (auto st = (*tx)->Commit(); !st) return web::ErrorText(res, st.error().message);
  Back(req, res, "success", "Update posted.");
}

void MaintenanceCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  sql::Db& db = *ctx.env.GDB;
  auto form = web::ParseForm(req.body);
  const int64_t now = std::time(nullptr);
  models::MaintenanceWindow w;
  w.Title = Cut(web::FormValue(form, "title"), kMaxTitleBytes);
  std::string starts = web::FormValue(form, "starts");
  // An empty start field means the window begins now; text that does not parse is rejected rather
  // than treated as now.
  if (starts.empty()) {
    w.StartsAt = now;
  } else if (auto t = ParseUtcMinute(starts)) {
    w.StartsAt = *t;
  } else {
    return Back(req, res, "error", "The start is not a date and time (UTC).");
  }
  auto minutes = strutil::ParseInt64(web::FormValue(form, "minutes"));
  // The range check comes before the multiplication by 60, so a huge number from the form cannot
  // overflow it.
  if (!minutes || *minutes < 1 || *minutes > kMaxWindowMinutes)
    return Back(req, res, "error", "The length must be between 1 minute and 30 days.");
  w.EndsAt = w.StartsAt + *minutes * 60;
  // A start in the past is allowed as long as the end is still ahead: begun 20 minutes ago, a
  // 60-minute window is accepted and a 15-minute one is refused.
  if (w.EndsAt <= now) return Back(req, res, "error", "That window would have ended already.");
  std::set<std::string> known;
  for (const auto& c : Choices(db)) known.insert(c.key);
  std::vector<std::string> covers;
  for (const auto& k : form["cover"]) {
    // Unknown, overlong and repeated keys are skipped silently; the request is refused only if
    // nothing remains.
    if (k.size() <= maintenance::kMaxKeyBytes && known.contains(k) &&
        std::find(covers.begin(), covers.end(), k) == covers.end())
      covers.push_back(k);
    if (covers.size() >= maintenance::kMaxCovered) break;
  }
  if (covers.empty())
    return Back(req, res, "error", "Pick the monitors and jobs the window covers.");
  if (w.Title.empty()) w.Title = "Scheduled maintenance";
  w.Covers = maintenance::CoversText(covers);
  if (auto st = record::Insert(db, w); !st) return web::ErrorText(res, st.error().message);
  Back(req, res, "success", "Maintenance window saved.");
}

void MaintenanceEndHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  // A failure of EndNow is answered with 404 and its message, whatever the cause.
  if (auto st = maintenance::EndNow(*ctx.env.GDB, PathID(req), std::time(nullptr)); !st)
    return web::ErrorText(res, st.error().message, 404);
  Back(req, res, "success", "Maintenance window ended.");
}

}  // namespace qm::status
