// The saved-query pages: list, list fragment, new and edit forms, create, update, delete.
#include <algorithm>
#include <cctype>

#include "core/log.h"
#include "core/text.h"
#include "form/form.h"
#include "form/html.h"
#include "search/handler_util.h"
#include "search/handlers.h"
#include "search/saved_queries.h"
#include "strutil/path_escape.h"
#include "web/form.h"
#include "web/page.h"

namespace qm::search {
namespace {

// The form of a saved query, with the field settings both forms share.
Result<form::Form> QueryForm(const web::WebContext& ctx, const models::SavedQuery& q) {
  // Read first, since it is the one step that can fail; without the source list neither form is
  // shown.
  auto sources = LogSourceMap(*ctx.env.GDB);
  if (!sources) return std::unexpected(sources.error());
  // The lower-case keys below are the field names that the create and update handlers read back
  // from the posted form, so a renamed key must change there too.
  form::Form f = form::New(q);
  f.Labels["name"] = "Name";
  f.Kinds["query"] = std::string(form::kTextarea);
  f.IDs["query"] = "sql";
  f.Labels["query"] = "Query";
  // Queries are stored as Base64, so the text is decoded for editing. A new query has nothing to
  // decode and starts blank.
  f.Values["query"] = q.Query.empty() ? "" : DecodedQuery(q);
  f.Kinds["querytype"] = std::string(form::kSelect);
  f.Labels["querytype"] = "Query Type";
  f.Options["querytype"] = {{"sql", "SQL"}, {"fts", "Full Text Search"}};
  f.Kinds["logsourceid"] = std::string(form::kSelect);
  f.Labels["logsourceid"] = "Log Source";
  f.Help["logsourceid"] = "The log source to run the query on";
  f.Options["logsourceid"] = std::move(*sources);
  return f;
}

// Strips white space at both ends and keeps it inside: "  a b " gives a = 2, b = 5 and returns "a
// b". The casts matter because std::isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// A number posted for an integer column, or NULL when blank or not a number.
sql::Value OptionalInt(const std::string& v) {
  if (v.empty()) return sql::Null{};
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    // std::stoll accepts a leading number, so the whole text must have been used: "12" is bound as
    // 12, while "12a" stops at used = 2 of 3 characters and is bound as text below.
    if (used == v.size()) return static_cast<int64_t>(n);
  } catch (...) {
  }
  // Reached after a partial parse and after an exception from std::stoll (no digits, or out of
  // range); the text is bound unchanged.
  return v;
}

// A blank field is stored as NULL, not as an empty string.
sql::Value OptionalText(const std::string& v) {
  if (v.empty()) return sql::Null{};
  return v;
}

// Fills one template section per saved query, or shows the "no queries" section when there are
// none. NAME is for display and NAME_PATH is the same name escaped for use in a URL path.
void FillList(web::Page& page, const std::vector<models::SavedQuery>& rows) {
  if (rows.empty()) page.Show("NO_QUERIES");
  for (const auto& q : rows) {
    auto* item = page.dict().AddSectionDictionary("SAVED_QUERY");
    item->SetValue("NAME", q.Name);
    item->SetValue("NAME_PATH", strutil::PathEscape(q.Name));
    item->SetValue("TEXT", DecodedQuery(q));
  }
}

}  // namespace

void SavedQueriesListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  web::Page page(req, ctx);
  page.AddSavedQueries();
  page.Render(res, "saved_queries.html");
}

void SavedQueriesListPartialHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res) {
  web::Page page(req, ctx);
  // The fragment fills its rows here from the main database, while the full pages call
  // AddSavedQueries on the page.
  FillList(page, savedQueries(*ctx.env.GDB));
  page.Render(res, "_saved_queries_list.html");
}

void SavedQueryNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  // An empty model gives a blank form with the same field settings as the edit form.
  auto f = QueryForm(ctx, models::SavedQuery{});
  if (!f) {
    QM_LOG("ERROR reading log sources: {}", f.error().message);
    web::ErrorText(res, f.error().message);
    return;
  }
  f->Action = "/saved_queries/create";
  web::Page page(req, ctx);
  page.AddSavedQueries();
  page.Set("SAVED_QUERY_FORM", form::HTML(*f));
  page.Render(res, "saved_query_show.html");
}

// Turns the posted name into its stored form before checking it: " My Query " is trimmed,
// lower-cased and hyphenated to "my-query". A name of nothing but spaces becomes empty and is
// refused. Each inner space gives its own hyphen, so two in a row give two.
void SavedQueryCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  auto posted = web::ParseForm(req.body);
  std::string name = Trim(web::FormValue(posted, "name"));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(name.begin(), name.end(), ' ', '-');
  std::string query = web::FormValue(posted, "query");
  if (name.empty() || query.empty()) {
    web::ErrorText(res, "all fields required", 400);
    return;
  }
  // Creating under a name already in use overwrites that row's query and leaves its type and
  // source as they were. The numbered parameters let ?2 serve both the insert and the update.
  auto r = ctx.env.GDB->Run(
      "insert into saved_queries (name, query, query_type, log_source_id) values (?1, ?2, ?3, ?4)\n"
      "\tON CONFLICT(name) DO UPDATE SET query=?2",
      {name, text::Base64Encode(query), OptionalText(web::FormValue(posted, "querytype")),
       OptionalInt(web::FormValue(posted, "logsourceid"))});
  if (!r) {
    QM_LOG("ERROR creating saved query: {}", r.error().message);
    web::ErrorText(res, r.error().message, 400);
    return;
  }
  res.status = 302;
  res.SetHeader("Location", "/saved_queries");
}

void SavedQueriesShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string name = PathParam(req, "name");
  auto saved = LoadSavedQuery(*ctx.env.GDB, name);
  if (!saved) {
    web::ErrorText(res, saved.error().message, 404);
    return;
  }
  auto f = QueryForm(ctx, *saved);
  if (!f) {
    QM_LOG("ERROR reading log sources: {}", f.error().message);
    web::ErrorText(res, f.error().message);
    return;
  }
  // The URL carries the name the row has now, while the form's name field may be edited; the
  // update handler needs the old name to find the row.
  f->Action = "/saved_query/" + strutil::PathEscape(name) + "/update";
  f->SubmitLabel = "Save";
  web::Page page(req, ctx);
  page.AddSavedQueries();
  page.Set("SAVED_QUERY_FORM", form::HTML(*f));
  page.Set("NAME", name);
  page.Set("NAME_PATH", strutil::PathEscape(name));
  page.Show("EDIT");
  page.Render(res, "saved_query_show.html", name);
}

// Works with two names: path_name from the URL finds the row, and the posted name replaces it, so
// a rename is an ordinary update.
void SavedQueryUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res) {
  std::string path_name = PathParam(req, "name");
  // Loaded to answer 404 for an unknown name, since an SQL update that matches no row is not an
  // error.
  auto saved = LoadSavedQuery(*ctx.env.GDB, path_name);
  if (!saved) {
    web::ErrorText(res, saved.error().message, 404);
    return;
  }
  auto posted = web::ParseForm(req.body);
  std::string name = web::FormValue(posted, "name");
  std::string query = web::FormValue(posted, "query");
  if (name.empty() || query.empty()) {
    web::ErrorText(res, "name and query must not be blank", 404);
    return;
  }
  // The placeholders are positional: the arguments must follow the order of the SET list, source
  // before type, with the old name last for the WHERE clause.
  auto r = ctx.env.GDB->Run(
      "update saved_queries set name=?, query=?, log_source_id=?, query_type=? where name=?",
      {name, text::Base64Encode(query), OptionalInt(web::FormValue(posted, "logsourceid")),
       OptionalText(web::FormValue(posted, "querytype")), path_name});
  if (!r) {
    QM_LOG("ERROR updating saved query: {}", r.error().message);
    web::ErrorText(res, r.error().message);
    return;
  }
  res.status = 302;
  res.SetHeader("Location", "/saved_queries");
}

// Deleting a name that does not exist removes no row, is no SQL error, and still leads back to the
// list.
void SavedQueriesDeleteHandler(const web::WebContext& ctx, http::Request& req,
                               http::Response& res) {
  auto r = ctx.env.GDB->Run("delete from saved_queries where name=$1", {PathParam(req, "name")});
  if (!r) {
    QM_LOG("ERROR removing saved query: {}", r.error().message);
    web::ErrorText(res, r.error().message);
    return;
  }
  // htmx acts on HX-Redirect by loading the list as a whole page. A 302 would be followed inside
  // the browser's background request, so htmx would never see this header.
  res.status = 200;
  res.SetHeader("HX-Redirect", "/saved_queries");
}

}  // namespace qm::search
