#pragma once
// Scraping: every unpaused metric source in turn, one after another, then a 5-second pause.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/sqlite.h"
#include "metrics/stores.h"
#include "models/source.h"
#include "promutil/text_format.h"
#include "tslite/tslite.h"

namespace qm::metrics {

struct ConversionResult {
  int64_t stored = 0;
  int64_t failed = 0;
  std::string first_error;  // of the first failed insert, "" when none failed
};

// Stores every gauge and counter sample of `families` at `timestamp` in one transaction,
// each label set as its own series (promutil::SeriesName), and records the series' kind.
// Other types are skipped. A failed insert is counted and the conversion goes on.
ConversionResult promMetricsToTimeSeries(const promutil::Families& families, tslite::DB& db,
                                         int64_t timestamp);

// One scrape of one source: fetches and parses, writes the two outcome columns of the row
// (LastSuccessfulScrape and LastScrapeError on success, LastScrapeError alone on failure),
// then stores the points. Logs failures.
void ScrapeSource(sql::Db& main_db, MetricStores& stores, const models::MetricSource& source,
                  std::stop_token stop = {});

// The scrape loop: one pass over the unpaused sources, then 5 seconds of sleep, until stop.
void fetchMetrics(std::stop_token stop, sql::Db& main_db, MetricStores& stores);

}  // namespace qm::metrics
