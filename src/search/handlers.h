#pragma once
// HTTP handlers of log search, saved queries, the log viewing API and the live tail.
// Handlers that run SQL typed by the administrator need ctx.Search (SearchService); the
// log-store ones need ctx.env.Logs. All of them only read, except the saved-query writes
// on the main database.
//
// Routes (the application's route table; "admin" = administrator credentials):
//   GET    /search                         SearchHandler                   admin
//   GET    /search/csv                     SearchCSVHandler                admin
//   GET    /search/_results                SearchResultsHandler            admin
//   POST   /search/_results                SearchResultsSaveHandler        admin (runs, then saves)
//   GET    /search/_results/_expand_row    SearchResultsExpandRowHandler   admin
//   GET    /search/_histogram              SearchHistogramHandler          admin (explore.h)
//   GET    /search/_context                SearchContextHandler            admin (explore.h)
//   GET    /search/_line_fields            SearchLineFieldsHandler         admin (explore.h)
//   GET    /search/_facets                 SearchFacetsHandler             admin (explore.h)
//   GET    /saved_queries                  SavedQueriesListHandler         admin
//   GET    /saved_queries/new              SavedQueryNewHandler            admin
//   POST   /saved_queries/create           SavedQueryCreateHandler         admin
//   GET    /saved_query/:name/edit         SavedQueriesShowHandler         admin
//   POST   /saved_query/:name/update       SavedQueryUpdateHandler         admin
//   DELETE /saved_query/:name              SavedQueriesDeleteHandler       admin
//   GET    /_saved_queries                 SavedQueriesListPartialHandler  admin
//   GET    /_sql_pretty                    SQLPrettyHandler                open
//   GET    /source/:id/tail                SourceTailHandler               admin (:id numeric ID)
//   GET    /source/:id/tail/:last_log_id   SourceTailRowHandler            admin (:id token)
//   GET    /api/v1/log/:source/:id         LogShowHandler                  admin
//   GET    /api/v1/logs/:source            LogListHandler                  admin
//   GET    /api/v1/jsonlogs                JSONLogListHandler              admin
//   GET    /api/v1/show/:table_name        TableShowHandler                admin
#include "http/server.h"
#include "web/context.h"

namespace qm::search {

// Search pages.
void SearchHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchResultsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchResultsSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchResultsExpandRowHandler(const web::WebContext& ctx, http::Request& req,
                                   http::Response& res);
void SearchCSVHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SQLPrettyHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void TableShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// Saved queries.
void SavedQueriesListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SavedQueriesListPartialHandler(const web::WebContext& ctx, http::Request& req,
                                    http::Response& res);
void SavedQueryNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SavedQueryCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SavedQueriesShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SavedQueryUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SavedQueriesDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// Log viewing API and live tail.
void LogShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void LogListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void JSONLogListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceTailHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceTailRowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::search
