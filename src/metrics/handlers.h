#pragma once
// The metric pages: metric sources (list, new, create, edit, update) and the metric views
// (sources, series list, chart fragment, standalone chart).
#include "http/server.h"
#include "web/context.h"

namespace qm::metrics {

void MetricSourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricSourceNewHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricSourceCreateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricSourceEditHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricSourceUpdateHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
// DELETE /metric_source/:id: removes the source and its stored points (its store directory);
// answers HX-Redirect to /metric_sources.
void MetricSourceDeleteHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

void MetricsSourceListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricsListHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricShowHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);
void MetricPlotHandler(const web::WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::metrics
