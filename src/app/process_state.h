#pragma once
// Everything the process owns while it serves, created in start-up order. Only the
// application (run.cc) creates it.
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/serving.h"
#include "auth/passwords.h"
#include "core/cache.h"
#include "core/environment.h"
#include "core/sqlite.h"
#include "cron/scheduler.h"
#include "jsutil/sandbox.h"
#include "logs/log_service.h"
#include "logs/metrics.h"
#include "logs/search_index.h"
#include "metrics/stores.h"
#include "search/search_service.h"
#include "ops/analytics.h"
#include "sessions/session_store.h"
#include "web/address_filter.h"
#include "web/client_address.h"
#include "web/context.h"
#include "web/failed_auth_log.h"
#include "web/pipeline.h"
#include "web/session.h"
#include "web/setup_code.h"
#include "web/views.h"

namespace qm::app {

inline constexpr const char* kDataDir = "qm-data";

struct ProcessState {
  bool dev_mode = false;
  std::unique_ptr<web::Views> views;
  std::unique_ptr<sessions::SessionStore> session_store;
  std::unique_ptr<web::SessionManager> session_manager;
  std::unique_ptr<ops::AnalyticsClient> analytics;
  std::unique_ptr<sql::Db> db;  // the main database: one connection for the whole process
  std::unique_ptr<Cache> cache;
  logs::IngestMetrics metrics;
  std::mutex log_writing_mu;
  std::unique_ptr<logs::LogService> log_service;
  std::unique_ptr<logs::SearchIndexRegistry> search_index;
  std::unique_ptr<jsutil::Sandbox> transforms;
  std::unique_ptr<jsutil::Sandbox> ingest_transforms;  // sources' scripts at ingest
  std::unique_ptr<search::SearchService> search;
  std::unique_ptr<metrics::MetricStores> metric_stores;  // the metrics-store registry
  std::string configured_host;
  std::unique_ptr<auth::Passwords> passwords;
  web::AddressFilter address_filter;
  web::TrustedProxies trusted_proxies;  // QM_TRUSTED_PROXIES
  web::FailedAuthLog failed_auth;
  std::unique_ptr<web::SetupCode> setup_code;  // only while the first password is not set
  ServerLimits server_limits;  // body memory and connection bounds of every listener
  std::unique_ptr<Serving> serving;
  std::unique_ptr<web::WebContext> web_context;
  std::unique_ptr<web::Pipeline> pipeline;
  std::unique_ptr<cron::Scheduler> scheduler;
  std::vector<std::jthread> housekeeping;  // session purge, cache sweep, metric scraper
  std::jthread http_task;

  Environment MakeEnvironment();
  std::unique_ptr<web::WebContext> MakeWebContext();
};

}  // namespace qm::app
