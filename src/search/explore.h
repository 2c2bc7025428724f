#pragma once
// The search page's reads over HTTP: the line list (full-text mode of /search/_results),
// the hits over time, a line's context and fields, and the field panel. Request values:
//   source_token, q (words), from/to ("now-2d"/"now", or Unix seconds), order
//   (newest | rank), before (a line id: the page after it), f=<field>=<value> (only lines
//   whose field has that value; repeatable) and nf=<field>=<value> (every other line).
#include <string_view>

#include "http/server.h"
#include "web/context.h"

namespace qm::search {

// The line list fragment. With rows_only=1 just the rows (for "Older"), the id of the last
// row in X-Last-Id and "1" or "0" in X-More.
void ServeLines(const web::WebContext& ctx, std::string_view fields, http::Response& res);

void SearchHistogramHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchContextHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchLineFieldsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void SearchFacetsHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::search
