#include "metrics/scraper.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/record.h"
#include "promutil/scrape_client.h"

namespace qm::metrics {
namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// false when stop was requested before `d` passed.
bool SleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

ConversionResult promMetricsToTimeSeries(const promutil::Families& families, tslite::DB& db,
                                         int64_t timestamp) {
  ConversionResult out;
  auto batch = db.BeginBatch();
  if (!batch) {
    out.first_error = batch.error().message;
    return out;
  }
  std::vector<std::pair<std::string, const char*>> kinds;
  for (const auto& [name, family] : families) {
    const char* kind = family.type == promutil::MetricType::kGauge     ? "gauge"
                       : family.type == promutil::MetricType::kCounter ? "counter"
                                                                       : nullptr;
    if (!kind) continue;
    for (const auto& sample : family.samples) {
      std::string series = promutil::SeriesName(sample);
      if (auto st = (*batch)->Insert(series, timestamp, sample.value); !st) {
        if (out.first_error.empty()) out.first_error = series + ": " + st.error().message;
        ++out.failed;
        continue;
      }
      ++out.stored;
      kinds.emplace_back(std::move(series), kind);
    }
  }
  if (auto st = (*batch)->Commit(); !st) {
    out.first_error = "commit: " + st.error().message;
    out.failed += out.stored;
    out.stored = 0;
    return out;
  }
  // Kinds are recorded only for points that are on disk.
  for (auto& [series, kind] : kinds) db.SetMetricType(series, kind);
  return out;
}

void ScrapeSource(sql::Db& main_db, MetricStores& stores, const models::MetricSource& source,
                  std::stop_token stop) {
  promutil::ScrapeOptions options;
  options.stop = stop;
  auto families = promutil::FromURLWithBasicAuth(source.ScrapeBasicUser,
                                                 source.ScrapeBasicPassword, source.ScrapeURI,
                                                 options);
  const int64_t id = static_cast<int64_t>(source.Model.ID);
  if (!families) {
    QM_LOG("ERROR scraping metric source {}: {}", source.Name, families.error().message);
    if (auto st = main_db.Run("UPDATE metric_sources SET last_scrape_error = ? WHERE id = ?",
                              {families.error().message, id});
        !st) {
      QM_LOG("ERROR saving scrape outcome of metric source {}: {}", source.Name,
             st.error().message);
    }
    return;
  }
  if (auto st = main_db.Run(
          "UPDATE metric_sources SET last_successful_scrape = ?, last_scrape_error = ? WHERE id = ?",
          {NowUnix(), std::string(), id});
      !st) {
    QM_LOG("ERROR saving scrape outcome of metric source {}: {}", source.Name, st.error().message);
  }
  auto store = stores.GetMetricsDB(source.Token);
  if (!store) {
    QM_LOG("ERROR opening metrics store of source {}: {}", source.Name, store.error().message);
    return;
  }
  auto result = promMetricsToTimeSeries(*families, **store, NowUnix());
  if (result.failed > 0) {
    QM_LOG("WARN: metric source {}: {} of {} points not stored, first: {}", source.Name,
           result.failed, result.failed + result.stored, result.first_error);
  }
}

void fetchMetrics(std::stop_token stop, sql::Db& main_db, MetricStores& stores) {
  while (!stop.stop_requested()) {
    auto sources = record::Find<models::MetricSource>(main_db, "is_paused = 0");
    if (!sources) {
      QM_LOG("ERROR loading metric sources: {}", sources.error().message);
    } else {
      for (const auto& s : *sources) {
        if (stop.stop_requested()) return;
        ScrapeSource(main_db, stores, s, stop);
      }
    }
    if (!SleepFor(stop, std::chrono::seconds(5))) return;
  }
}

}  // namespace qm::metrics
