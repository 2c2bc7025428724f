#include "app/run.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "alerts/engine.h"
#include "app/crash.h"
#include "app/descriptor_limit.h"
#include "app/jobs.h"
#include "app/process_state.h"
#include "app/routes.h"
#include "app/tls_serving.h"
#include "core/log.h"
#include "core/migrate.h"
#include "metrics/scraper.h"
#include "logs/db_metrics.h"
#include "models/all.h"
#include "monitors/jobs.h"
#include "settings/settings.h"
#include "web/account.h"

namespace qm::app {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Sleeps for `d` or until stop is requested; false when stopped.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void StartSessionPurge(ProcessState& ps) {
  ps.housekeeping.emplace_back([store = ps.session_store.get()](std::stop_token stop) {
    while (SleepFor(stop, seconds(60))) {
      if (auto r = store->DeleteExpired(std::chrono::system_clock::now()); !r) {
        QM_LOG("ERROR purging expired sessions: {}", r.error().message);
      }
    }
  });
}

void StartCacheSweep(ProcessState& ps) {
  ps.housekeeping.emplace_back([cache = ps.cache.get()](std::stop_token stop) {
    while (SleepFor(stop, minutes(10))) cache->Sweep();
  });
}

void ApplyPragmas(sql::Db& db) {
  for (const char* pragma :
       {"PRAGMA busy_timeout=5000;", "PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;",
        "PRAGMA main.journal_size_limit=10485760;"}) {
    if (auto st = db.Exec(pragma); !st) QM_LOG("WARN: {}", st.error().message);
  }
}

void LoadSetupState(ProcessState& ps) {
  ps.configured_host = settings::SettingString(*ps.db, settings::kHost);
  if (ps.configured_host.empty()) return;
  ps.cache->Set("setup_complete", true, Cache::kNoExpiry);
  models::User admin;
  if (auto first = record::First<models::User>(*ps.db); first && *first) admin = **first;
  web::CacheAdmin(*ps.cache, admin);
}

// At first start (no password yet) a one-time code guards the setup pages.
Status MakeSetupCode(ProcessState& ps) {
  if (auto admin = ps.cache->GetAs<models::User>("admin_user");
      admin && !admin->PasswordHash.empty()) {
    return Ok();
  }
  auto code = web::SetupCode::Make();
  if (!code) return std::unexpected(code.error());
  ps.setup_code = std::move(*code);
  return Ok();
}

}  // namespace

Environment ProcessState::MakeEnvironment() {
  Environment env;
  env.DB = db.get();
  env.GDB = db.get();
  env.Metrics = &metrics;
  env.LogWritingMu = &log_writing_mu;
  env.Logs = log_service.get();
  env.cache = cache.get();
  env.PHClient = analytics.get();
  env.SessionStore = session_store.get();
  env.QMDataDir = kDataDir;
  if (metric_stores) {
    env.GetMetricsDB = [s = metric_stores.get()](const std::string& token) {
      return s->GetMetricsDB(token);
    };
    env.RemoveMetricsDB = [s = metric_stores.get()](const std::string& token) {
      return s->RemoveMetricsDB(token);
    };
  }
  env.Transforms = transforms.get();
  return env;
}

std::unique_ptr<web::WebContext> ProcessState::MakeWebContext() {
  auto ctx = std::make_unique<web::WebContext>();
  ctx->env = MakeEnvironment();
  ctx->views = views.get();
  ctx->sessions = session_manager.get();
  ctx->passwords = passwords.get();
  ctx->filter = &address_filter;
  ctx->proxies = &trusted_proxies;
  ctx->failed_auth = &failed_auth;
  ctx->setup_code = setup_code.get();
  ctx->tls_after_setup = serving && serving->ListenAddress() == DefaultHttpAddress();
  ctx->Search = search.get();
  ctx->restart = [s = serving.get()] { s->Restart(); };
  return ctx;
}

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

Status Run() {
  const std::string data_dir = kDataDir;
  const std::string db_path = data_dir + "/db.db";
  ProcessState ps;
  ps.dev_mode = !Env("DEV").empty();

  // The views are fixed inside the binary: one that does not parse is a broken build.
  auto views = web::Views::Load(ps.dev_mode);
  if (!views) QM_FATAL("{}", views.error().message);
  ps.views = std::move(*views);

  // 1. SIGTERM is taken synchronously by this thread; every thread started later inherits
  //    the blocked mask. SIGINT keeps its default effect.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  // 1b. Open-file limit: raised before any store or socket is opened.
  const size_t descriptor_limit = RaiseDescriptorLimit();

  // 2. Session store (a locked directory: a second process stops here).
  auto store = sessions::SessionStore::Open(data_dir + "/sessions.db");
  if (!store) QM_FATAL("{}", store.error().message);
  ps.session_store = std::move(*store);

  // 3. Sessions: 30-day lifetime, expired ones purged every 60 seconds.
  ps.session_manager = std::make_unique<web::SessionManager>(*ps.session_store);
  StartSessionPurge(ps);

  // 4. Analytics client.
  ps.analytics = std::make_unique<ops::AnalyticsClient>(ops::AnalyticsConfig::FromEnvironment());
  ps.analytics->Enqueue("unknown-user", "app-started");

  // 5. Embedded migrations on the main database.
  if (auto set = migrate::EmbeddedSet(); !set) QM_FATAL("{}", set.error().message);
  if (auto st = migrate::ApplyToFile(db_path); !st) return st;

  // 6. The main database: one connection shared by every task.
  auto db = sql::Db::Open(db_path);
  if (!db) return std::unexpected(db.error());
  ps.db = std::move(*db);
  CrashNotifierScope crash_notifier(*ps.db);

  // 7. Record tables.
  if (auto st = models::SyncAll(*ps.db); !st) return st;

  // 8. Process cache.
  ps.cache = std::make_unique<Cache>(minutes(5));
  StartCacheSweep(ps);

  // 9. Settings rows.
  if (auto st = settings::InsertSettings(*ps.db); !st) return st;

  // 10. Connection settings.
  ApplyPragmas(*ps.db);

  // 11. Setup state; the setup code while no password is set.
  LoadSetupState(ps);
  if (auto st = MakeSetupCode(ps); !st) return st;

  // Reverse proxies whose forwarding headers name the client.
  auto proxies = web::TrustedProxies::Parse(Env("QM_TRUSTED_PROXIES"));
  if (!proxies) QM_FATAL("QM_TRUSTED_PROXIES: {}", proxies.error().message);
  ps.trusted_proxies = std::move(*proxies);

  // 12a. The log pipeline: stores, queues left by an earlier run, queue workers (their stop
  //      signal is the shutdown below) and the single-line flush task.
  ps.log_service = std::make_unique<logs::LogService>(*ps.db, *ps.cache, ps.metrics);
  // Transform scripts run in helper processes, started on first use: previews and dry runs
  // in one pool, sources' scripts at ingest in another whose helpers run at a lower CPU
  // priority, so a busy scripted source neither delays a preview nor takes the CPU from the
  // other sources' ingest.
  ps.transforms = std::make_unique<jsutil::Sandbox>();
  jsutil::SandboxOptions ingest_sandbox;
  ingest_sandbox.nice = 10;
  ps.ingest_transforms = std::make_unique<jsutil::Sandbox>(ingest_sandbox);
  ps.log_service->SetTransformSandbox(*ps.ingest_transforms);
  // The second full-text index is fed from the search-index queues.
  ps.search_index = std::make_unique<logs::SearchIndexRegistry>(data_dir);
  ps.search_index->AttachTo(*ps.log_service);
  if (auto st = ps.log_service->Start(); !st) return st;

  // 12b. Search: the SQL formatter and the read-only connection pools.
  auto search = search::SearchService::Create();
  if (!search) return std::unexpected(search.error());
  ps.search = std::move(*search);
  ps.search->AttachTo(*ps.log_service);
  ps.metric_stores = std::make_unique<metrics::MetricStores>(data_dir);

  // 12. Handler environment and route table.
  ps.passwords = std::make_unique<auth::Passwords>();
  ps.server_limits = ServerLimits::FromEnvironment(descriptor_limit);
  ps.serving = std::make_unique<Serving>(Env("PORT"), [&ps] {
    RunTLSServing(*ps.db, [&ps] { return ps.MakeWebContext(); }, ps.server_limits);
  }, DefaultHttpAddress(), ps.server_limits);
  if (ps.setup_code) ps.serving->SetSetupCode(ps.setup_code->Text());
  ps.web_context = ps.MakeWebContext();
  auto pipeline = BuildRoutes(*ps.web_context);
  if (!pipeline) return std::unexpected(pipeline.error());
  ps.pipeline = std::move(*pipeline);

  // 13. The metric scraper (also in development mode); stopped with the housekeeping tasks.
  ps.housekeeping.emplace_back([&ps](std::stop_token stop) {
    metrics::fetchMetrics(stop, *ps.db, *ps.metric_stores);
  });
  // 14. The database counters of /health, once now (then every 5 minutes as a job). Run
  //     before serving starts (a few statements on the main database), so /health never
  //     shows the counters before their first refresh.
  logs::runDBMetrics(*ps.db, ps.metrics);

  // 15. Scheduled jobs.
  ps.scheduler = StartJobs(ps.web_context->env, ps.dev_mode, JobsTable());
  auto quick_alert_jobs = alerts::StartQuickAlertJobs(ps.web_context->env);  // test setting
  auto quick_monitor_jobs = monitors::StartQuickMonitorJobs(ps.web_context->env);  // test setting

  // 16. HTTP serving task.
  ps.http_task = std::jthread([&ps] { ps.serving->Run(ps.configured_host, *ps.pipeline); });
  ps.http_task.detach();

  // 17. Serve until SIGTERM.
  int sig = 0;
  sigwait(&term, &sig);
  QM_LOG("received signal, shutting down");
  quick_alert_jobs.reset();  // stops and joins before the stores it reads close
  quick_monitor_jobs.reset();
  // Single lines still buffered go to the disk queues; workers finish their current batch.
  ps.log_service->Shutdown();

  // Clean-ups. Requests and job runs in progress end with the process, so the stores they
  // use stay open: the main database gets a checkpoint (it is in WAL mode and consistent
  // after every commit) and the analytics client sends what it still holds.
  for (auto& t : ps.housekeeping) t.request_stop();
  for (auto& t : ps.housekeeping) t.join();
  (void)ps.db->Exec("PRAGMA wal_checkpoint(PASSIVE);");
  ps.analytics->Close();
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing below may run destructors of state that detached tasks still use.
  std::_Exit(0);
}

}  // namespace qm::app
