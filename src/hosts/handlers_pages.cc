// The administrator's host pages: the list, one host with its silence limit, its processes.
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "form/escape.h"
#include "hosts/handlers.h"
#include "hosts/host_ops.h"
#include "models/monitor.h"
#include "strutil/path_escape.h"
#include "timeutil/duration.h"
#include "timeutil/duration_text.h"
#include "tmplfuncs/relative_time.h"
#include "tmplfuncs/text_funcs.h"
#include "web/form.h"
#include "web/page.h"
#include "web/pager.h"

namespace qm::hosts {
namespace {

// A missing parameter gives an empty id, which the handlers then treat like any other id.
std::string IdParam(const http::Request& req) {
  auto it = req.params.find("id");
  return it == req.params.end() ? "" : it->second;
}

// Host ids are whatever text the agent sent, so they are escaped before they become part of a link
// or a redirect header.
std::string HostPath(const std::string& host_id) { return "/host/" + strutil::PathEscape(host_id); }

// The stored host with this id; nullopt when there is none.
Result<std::optional<models::Host>> LoadHost(sql::Db& db, const std::string& host_id) {
  // Callers have two things to check: the outer result for a failed query and the inner optional
  // for a missing row.
  return record::First<models::Host>(db, "host_id = ?", {host_id});
}

// The fields every host page shows, under `d`.
void SetHostFields(ctemplate::TemplateDictionary& d, const models::Host& h, TimePoint now) {
  d.SetValue("HOST_PATH", HostPath(h.HostID));
  d.SetValue("HOST_ID", h.HostID);
  d.SetValue("HOSTNAME", h.Hostname);
  d.SetValue("LAST_SEEN", LastSeenAgo(h, now));
  d.SetValue("FIRST_SEEN", FirstSeenAgo(h, now));
  d.SetValue("UPTIME", UptimeHuman(h));
  d.SetValue("EXTERNAL_IP", h.ExternalIP);
  d.SetValue("OS_CATEGORY", OSMajorCategory(h.OSVersion));
  d.SetValue("OS_VERSION", tmplfuncs::removeStutter(h.OSVersion));
  d.SetValue("KERNEL_VERSION", h.KernelVersion);
  d.SetValue("ARCHITECTURE", h.Architecture);
  d.SetValue("AGENT_VERSION", h.QMAgentVersion);
  // Exactly one of the two sections is shown. It is judged at the same `now` as the ages above, so
  // one host's fields cannot disagree about the time.
  d.ShowSection(IsMIA(h, now) ? "MIA" : "OK");
}

// Rows per page of the hosts list and of a host's processes.
constexpr int64_t kHostsPerPage = 100;
constexpr int64_t kProcsPerPage = 200;

// The rows of `table` matching `where`, in `order`, one page of them.
template <typename R>
Result<std::vector<R>> FindPage(sql::Db& db, const std::string& where,
                                const std::vector<sql::Value>& args, const std::string& order,
                                const web::Pager& pager) {
  // The page bounds are our own integers, so they are written into the statement.
  const auto& t = R::Schema().table;
  // `where` and `order` become part of the statement and must be fixed text from the code;
  // anything a user typed belongs in `args`, which is bound. The column list and FromRow both rest
  // on R's schema, so the columns read match those selected. With 100 rows a page, page 3 would be
  // LIMIT 100 OFFSET 200.
  auto rows = db.Query("SELECT " + record::internal::SelectList(t) + " FROM " + t.table +
                           (where.empty() ? "" : " WHERE " + where) + " ORDER BY " + order +
                           " LIMIT " + std::to_string(pager.per_page) + " OFFSET " +
                           std::to_string(pager.Offset()),
                       args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(record::FromRow<R>(row));
  return out;
}

// Callers pass the same condition and arguments as to FindPage, or the pager's total would not fit
// the rows shown. A failed count gives 0, the same as no match; the handler then goes on to its
// row query, which checks for errors itself.
int64_t CountWhere(sql::Db& db, const std::string& table, const std::string& where,
                   const std::vector<sql::Value>& args) {
  auto row = db.QueryRow("SELECT count(*) AS n FROM " + table +
                             (where.empty() ? "" : " WHERE " + where),
                         args);
  if (!row || !*row) return 0;
  return (*row)->Int("n");
}

}  // namespace

void HostsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  // One page at a time: the list must stay small and quick however many hosts there are.
  auto pager =
      web::PagerFromQuery(req.query, CountWhere(*ctx.env.GDB, "hosts", "", {}), kHostsPerPage);
  std::vector<models::Host> hosts;
  // Host names need not be unique, so host_id breaks ties. Without it, hosts of the same name
  // could change order between requests and appear on two pages or on none. A failed query is
  // logged and the page is still rendered, with an empty list.
  if (auto rows = FindPage<models::Host>(*ctx.env.GDB, "", {}, "hostname, host_id", pager)) {
    hosts = std::move(*rows);
  } else {
    QM_LOG("ERROR listing hosts: {}", rows.error().message);
  }
  // Taken once, so the ages and states of all rows on the page refer to the same moment.
  auto now = std::chrono::system_clock::now();
  web::Page page(req, ctx);
  for (const auto& h : hosts) SetHostFields(*page.dict().AddSectionDictionary("HOST"), h, now);
  if (hosts.empty()) page.Show("NO_HOSTS");
  web::FillPager(page.dict(), pager, "/hosts");
  page.Render(res, "hosts_list.html");
}

void HostsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string id = IdParam(req);
  auto host = LoadHost(*ctx.env.GDB, id);
  if (!host) {
    QM_LOG("ERROR loading host {}: {}", text::QuoteCut(id), host.error().message);
    web::ErrorText(res, host.error().message, 404);
    return;
  }
  // The query worked but found no row. This must be tested apart from the error above, before
  // **host is used below.
  if (!*host) {
    web::ErrorText(res, "host not found", 404);
    return;
  }
  web::Page page(req, ctx);
  SetHostFields(page.dict(), **host, std::chrono::system_clock::now());
  page.Set("MAX_CHECK_IN", timeutil::FormatDuration((*host)->MaxCheckin));
  page.Render(res, "host_show.html", (*host)->Hostname);
}

void HostsUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string id = IdParam(req);
  // The duration is parsed before the database is touched, so a bad value changes nothing and is
  // reported even when the host does not exist.
  auto limit = timeutil::ParseDuration(web::FormValue(web::ParseForm(req.body), "max_check_in"));
  if (!limit) {
    // These headers tell htmx to put the answer in place of the whole #errors element, not where
    // the form would normally swap. No error status is set, because htmx by default does not swap
    // 4xx and 5xx answers.
    res.SetHeader("HX-Retarget", "#errors");
    res.SetHeader("HX-Reswap", "outerHTML");
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    // The replacement carries id="errors" itself; otherwise the next failed attempt would find no
    // box to replace. The message is escaped because it goes into hand-built HTML.
    res.body = "<div class=\"text-center bg-red-300 text-red-800 py-4\" id=\"errors\">" +
               form::EscapeHTML(limit.error().message) + "</div>";
    return;
  }
  auto host = LoadHost(*ctx.env.GDB, id);
  // A missing host is turned into an error so that one branch answers both cases. The check is
  // needed because an UPDATE that matches no row still succeeds in SQL, and an unknown id would
  // end in the redirect below.
  if (host && !*host) host = std::unexpected(Error("host not found"));
  if (!host) {
    QM_LOG("ERROR loading host {}: {}", text::QuoteCut(id), host.error().message);
    web::ErrorText(res, host.error().message, 404);
    return;
  }
  // Only the limit is written: saving the whole row loaded above could put back an older
  // last_seen over a check-in that arrived in between.
  if (auto st =
          ctx.env.GDB->Run("UPDATE hosts SET max_checkin = ? WHERE host_id = ?", {*limit, id});
      !st) {
    QM_LOG("ERROR saving host {}: {}", text::QuoteCut(id), st.error().message);
    web::ErrorText(res, st.error().message, 404);
    return;
  }
  // htmx follows this header with a full page load. An ordinary 3xx would be followed inside the
  // request, and its page swapped into the current one.
  res.SetHeader("HX-Redirect", HostPath(id));
}

void HostsDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string id = IdParam(req);
  // From here on the host counts as unknown: its process reports get 404, but its next check-in
  // adds it again as a new host, with a fresh first_seen and the default limit.
  if (auto st = record::RemoveWhere<models::Host>(*ctx.env.GDB, "host_id = ?", {id}); !st) {
    QM_LOG("ERROR deleting host {}: {}", text::QuoteCut(id), st.error().message);
    web::ErrorText(res, st.error().message);
    return;
  }
  res.SetHeader("HX-Redirect", "/hosts");
}

void ProcsShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string id = IdParam(req);
  std::string q = text::QueryValue(req.query, "q");
  // The number of placeholders must match `args` below: one without a filter, two with it. For q =
  // ssh the bound pattern is %ssh%, which finds the text anywhere in the command.
  std::string where = q.empty() ? "host_id = ?" : "host_id = ? AND cmd LIKE ?";
  std::vector<sql::Value> args =
      q.empty() ? std::vector<sql::Value>{id} : std::vector<sql::Value>{id, "%" + q + "%"};
  auto pager = web::PagerFromQuery(req.query, CountWhere(*ctx.env.GDB, "procs", where, args),
                                   kProcsPerPage);
  // Rows first stored by the same report share one first_seen, so cmd decides their order. Within
  // a host cmd is unique, which keeps the order fixed from page to page.
  auto procs = FindPage<models::Proc>(*ctx.env.GDB, where, args, "first_seen DESC, cmd", pager);
  if (!procs) {
    QM_LOG("ERROR loading processes of host {}: {}", text::QuoteCut(id), procs.error().message);
    web::ErrorText(res, procs.error().message);
    return;
  }
  auto host = LoadHost(*ctx.env.GDB, id);
  if (!host) {
    QM_LOG("ERROR loading host {}: {}", text::QuoteCut(id), host.error().message);
    web::ErrorText(res, host.error().message, 404);
    return;
  }
  // A removed host's processes stay; they are shown under an empty host name.
  models::Host h = host->value_or(models::Host{});
  h.HostID = id;
  auto now = std::chrono::system_clock::now();
  web::Page page(req, ctx);
  page.Set("HOST_PATH", HostPath(id));
  page.Set("HOSTNAME", h.Hostname);
  page.Set("Q", q);
  page.Set("PROCS_PATH", HostPath(id) + "/procs");
  // This counts all rows that match the filter, not just those on the page.
  page.Set("PROC_COUNT", std::to_string(pager.total));
  // The filter travels with the page links, or moving to page 2 would drop it. For q = ssh the
  // extra text is "q=ssh&", ending in & so that another parameter can follow.
  web::FillPager(page.dict(), pager, HostPath(id) + "/procs",
                 q.empty() ? "" : "q=" + text::QueryEscape(q) + "&");
  for (const auto& p : *procs) {
    auto* row = page.dict().AddSectionDictionary("PROC");
    row->SetValue("LAST_SEEN", tmplfuncs::timeAgo(p.LastSeen, now));
    row->SetValue("FIRST_SEEN", tmplfuncs::timeAgo(p.FirstSeen, now));
    row->SetValue("CMD", p.Cmd);
    row->SetIntValue("PID", static_cast<long>(p.PID));
    row->SetValue("USERNAME", p.Username);
  }
  // Shown for a host without processes, and also when the filter matches nothing.
  if (procs->empty()) page.Show("NO_PROCS");
  page.Render(res, "proc_list.html", h.Hostname);
}

}  // namespace qm::hosts
