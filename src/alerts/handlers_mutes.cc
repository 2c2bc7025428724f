// Muting: the Mutes section of the Alerts page, adding a mute (also "mute all for 1 h" from
// the header) and ending one.
#include <ctemplate/template.h>

#include "alerts/handler_util.h"
#include "alerts/handlers.h"
#include "alerts/mute.h"
#include "core/log.h"
#include "core/record.h"
#include "form/escape.h"
#include "models/monitor.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pipeline.h"

namespace qm::alerts {
namespace {

// `value` is what the form posts and what a mute stores as its target; `label` is only for
// display.
struct Target {
  std::string value, label;
};

// Everything that can be muted, as the target selector lists it.
std::vector<Target> Targets(sql::Db& db) {
  // Values are a kind prefix plus a key, such as "rule:12" or "cron:backup". The groups are read
  // one by one, and a failed read only leaves its own group out of the list.
  std::vector<Target> out{{std::string(kMuteAll), "Everything"}};
  if (auto rules = record::Find<models::AlertRule>(db, "", {}, "name ASC")) {
    for (const auto& r : *rules) {
      out.push_back({"rule:" + std::to_string(r.Model.ID), "Rule: " + (r.Name.empty() ? r.Title : r.Name)});
    }
  }
  if (auto monitors = record::Find<models::WebsiteMonitor>(db, "", {}, "name ASC")) {
    for (const auto& m : *monitors) {
      out.push_back({"website:" + std::to_string(m.Model.ID),
                     "Website: " + (m.Name.empty() ? m.URL : m.Name)});
    }
  }
  // Job names are gathered from the logs, so a job can be chosen once it has logged something. The
  // limit keeps the selector to 500 jobs.
  if (auto jobs = db.Query("SELECT DISTINCT job_name FROM cron_logs ORDER BY job_name LIMIT 500")) {
    for (const auto& row : *jobs) {
      std::string name = row.Text("job_name");
      out.push_back({"cron:" + name, "Cron job: " + name});
    }
  }
  if (auto hosts = record::Find<models::Host>(db, "", {}, "hostname ASC")) {
    for (const auto& h : *hosts) out.push_back({"host:" + h.HostID, "Host: " + h.Hostname});
  }
  return out;
}

// Sixteen characters reach as far as the minutes in "YYYY-MM-DD HH:MM".
std::string LocalTime(timefmt::TimePoint t) { return timefmt::FormatDbTime(t).substr(0, 16); }

}  // namespace

// Fills the selector and the list of active mutes in the caller's dictionary, so it has to run
// before that page is rendered. The targets come first because their labels also name the active
// mutes.
void AddMutesSection(const web::WebContext& ctx, ctemplate::TemplateDictionary& dict) {
  sql::Db& db = *ctx.env.GDB;
  auto targets = Targets(db);
  std::map<std::string, std::string> labels;
  for (const auto& t : targets) {
    labels[t.value] = t.label;
    auto* option = dict.AddSectionDictionary("MUTE_TARGET");
    option->SetValue("VALUE", t.value);
    option->SetValue("LABEL", t.label);
  }
  auto active = ActiveMutes::Load(db, std::chrono::system_clock::now());
  // The page goes on without the list, and NO_MUTES stays hidden too, so a failed read does not
  // claim that nothing is muted.
  if (!active) {
    QM_LOG("ERROR loading mutes: {}", active.error().message);
    return;
  }
  for (const auto& m : active->list()) {
    auto* row = dict.AddSectionDictionary("MUTE");
    row->SetIntValue("ID", static_cast<long>(m.Model.ID));
    auto label = labels.find(m.Target);
    // A mute can outlast its place in the selector, for example when its rule is gone; then the
    // stored value, such as "rule:12", is shown.
    row->SetValue("TARGET", label != labels.end() ? label->second : m.Target);
    row->SetValue("UNTIL", LocalTime(m.Until));
  }
  if (active->list().empty()) dict.ShowSection("NO_MUTES");
}

// The duration is turned into an end time before anything is written, so a bad duration stores no
// mute. A refusal by AddMute is answered with 400 in the same way.
void MuteCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto posted = web::ParseForm(req.body);
  std::string target = web::FormValue(posted, "target");
  std::string duration = web::FormValue(posted, "for");
  auto until = ParseMuteUntil(duration, std::chrono::system_clock::now());
  if (!until) {
    web::ErrorText(res, until.error().message, 400);
    return;
  }
  auto mute = AddMute(*ctx.env.GDB, target, *until);
  if (!mute) {
    web::ErrorText(res, mute.error().message, 400);
    return;
  }
  QM_LOG("muted {} until {}", target == kMuteAll ? "everything" : target, LocalTime(*until));
  // The description may contain a posted target, so it is escaped before going into the flash
  // message.
  web::SessionOf(req).PutFlash(
      {"success", form::EscapeHTML(DescribeMute(*mute) + ": its alerts are kept and not sent.")});
  Redirect(res, "/alerts#mutes");
}

void MuteEndHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto id = PathID(req);
  if (!id) {
    web::ErrorText(res, "record not found", 404);
    return;
  }
  if (auto st = EndMute(*ctx.env.GDB, *id); !st) {
    web::ErrorText(res, st.error().message);
    return;
  }
  // The fragment brings the browser back to the mutes section of the alerts page.
  Redirect(res, "/alerts#mutes");
}

}  // namespace qm::alerts
