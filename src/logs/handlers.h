#pragma once
// HTTP handlers of the log pipeline: the log source pages and the two ingest endpoints.
// Each uses ctx.env.Logs (the LogService) and the main database of ctx.env.
//
// Routes (the application's route table):
//   GET    /sources                    SourceListHandler     administrator
//   GET    /sources/new                SourceNewHandler      administrator
//   POST   /sources/create             SourceCreateHandler   administrator
//   GET    /source/:id/edit            SourceEditHandler     administrator
//   DELETE /source/:id                 SourceDeleteHandler   administrator
//   PUT    /source/:id                 SourceUpdateHandler   administrator
//   POST   /api/v1/log/:source         LogHandler            open (the token is the credential)
//   POST   /api/v1/ingest_logs         IngestLogHandler      open, body cap IngestBodyLimit()
//   POST   /api/v1/ingest_logs/:token  IngestLogHandler      open, body cap IngestBodyLimit()
//   GET    /scratch                    ScratchHandler        administrator
//   GET    /log/transform              LogTransformHandler   administrator
//   POST   /log/transform              LogTransformSaveHandler administrator
//   POST   /api/v1/batch_log/:source/transform/:name  BatchLogWithTransformHandler
//          open (a live source token), body cap IngestBodyLimit()
#include <map>
#include <string>

#include "http/server.h"
#include "web/context.h"

namespace qm::web {
class Page;
}

namespace qm::logs {

void SourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SourceDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// Single line: the whole body is one line of source :source; answers {"logs_ingested": 1}.
void LogHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Bulk: the body (plain or gzip) split into lines, queued as one batch before the answer
// {"logs_ingested": N}. Token from :token or "Authorization: Bearer <token>".
void IngestLogHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

// The two ingest endpoints' check once the request header is in, before the body is read:
// true (with `res` filled) for a token that is not a live source's (400, as the handlers
// answer) or when the token set cannot be read (503 with Retry-After). `params` are the
// route's path parameters (:source or :token; the bulk endpoint also takes a bearer token).
class LogService;
bool RefuseUnknownIngestToken(LogService& logs, const http::Request& req,
                              const std::map<std::string, std::string>& params,
                              http::Response& res);
// The scratch page: a form to try a script on a sample line and save it as a transformer,
// and the saved transformers (FillTransformers) with a remove button each.
void ScratchHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// DELETE /transformer/:id (administrator): soft-removes a saved transformer; HX-Redirect to
// /scratch. A removed transformer's name no longer answers the dry-run endpoint.
void TransformerDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Adds the TRANSFORMER rows (or NO_TRANSFORMERS) to a page.
void FillTransformers(const web::WebContext& ctx, web::Page& page);
// Preview: runs `js` on `input` (query or form) and renders _log_transform.html.
void LogTransformHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Save: a new Transformer row (name, base64 of js); answers a short HTML fragment.
void LogTransformSaveHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// Dry run of the named transformer over the posted lines (split like the bulk endpoint);
// nothing is stored and only counts are logged (lines, outputs, script errors). 400 "invalid
// log source" unless :source is a live source's token; 413 over kMaxDryRunLines lines.
inline constexpr size_t kMaxDryRunLines = 1000;
void BatchLogWithTransformHandler(const web::WebContext& ctx, http::Request& req,
                                  http::Response& res);

}  // namespace qm::logs
