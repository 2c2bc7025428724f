// Metrics benchmark, in one process and one run:
//  1. Scrape: CPU time (this process only) of one full scrape of a node exporter (fetch,
//     parse, one transaction of points into a store) against the bare fetch of the same URL.
//  2. Chart: one series of 8 hours at 5-second resolution (5760 points); the server's work
//     for a chart fragment (Select, plot data, template expansion) for a gauge and for a
//     counter (rates) against the raw Select of the same range.
//
//   qm_bench_metrics <metrics_url> [scrapes]       (bench/metrics/run.sh starts the exporter)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "metrics/chart_data.h"
#include "metrics/scraper.h"
#include "promutil/scrape_client.h"
#include "tslite/tslite.h"
#include "web/views.h"

namespace {

namespace fs = std::filesystem;

// Counts user and system time of all threads in this process, so time spent waiting on the network
// shows in WallMs but hardly here.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The steady clock has an arbitrary starting point, so use the difference of two calls, which
// clock adjustments do not disturb.
double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "metrics_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Figure {
  double cpu_ms;
  double wall_ms;
};

// Median per-run CPU and wall time of `runs` calls.
Figure Measure(int runs, const std::function<void(int)>& fn) {
  // `runs` must be at least 1 for a middle element to exist. fn gets the run number, counted from
  // 0.
  std::vector<double> cpu, wall;
  for (int i = 0; i < runs; ++i) {
    double c0 = CpuMs(), w0 = WallMs();
    fn(i);
    cpu.push_back(CpuMs() - c0);
    wall.push_back(WallMs() - w0);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  // The lists were sorted apart, so the two medians can come from different runs. For 20 runs
  // index 10 is taken, the 11th smallest, without averaging the middle pair.
  return {cpu[cpu.size() / 2], wall[wall.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: qm_bench_metrics <metrics_url> [scrapes]");
  const std::string url = argv[1];
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 20;
  // The process id keeps concurrent runs out of each other's stores.
  fs::path dir = fs::temp_directory_path() / ("qm_bench_metrics_" + std::to_string(getpid()));
  fs::create_directories(dir);

  // ---- 1. scrape -----------------------------------------------------------------------
  auto store = qm::tslite::DB::OpenDB((dir / "scrape.db").string());
  if (!store) Die(store.error().message);
  auto sample = qm::promutil::FromURLWithBasicAuth("", "", url);
  if (!sample) Die(sample.error().message);
  // Counted from one scrape ahead of the timing, for the report alone.
  size_t samples = 0, stored_kinds = 0;
  for (const auto& [name, f] : *sample) {
    samples += f.samples.size();
    if (f.type == qm::promutil::MetricType::kGauge || f.type == qm::promutil::MetricType::kCounter)
      stored_kinds += f.samples.size();
  }
  // The baseline gets the body without parsing it. Die inside a measured call ends the program, so
  // a failed run does not enter a median.
  Figure fetch = Measure(scrapes, [&](int) {
    if (!qm::promutil::FetchBody("", "", url)) Die("fetch failed");
  });
  // Fetched once outside the timing, so that the parse figure holds no network work.
  auto body = qm::promutil::FetchBody("", "", url);
  if (!body) Die(body.error().message);
  Figure parse = Measure(scrapes, [&](int) {
    if (!qm::promutil::ParseText(*body)) Die("parse failed");
  });
    // Each run passes its own time to the store: run 0 gives 1700000000 and run 19 gives
    // 1700000019.
    int64_t ts = 1'700'000'000;
  Figure scrape = Measure(scrapes, [&](int i) {
    auto families = qm::promutil::FromURLWithBasicAuth("", "", url);
    if (!families) Die(families.error().message);
    // A reported failure ends the benchmark, as a partly stored scrape could look cheaper than a
    // full one.
    auto r = qm::metrics::promMetricsToTimeSeries(*families, **store, ts + i);
    if (r.failed) Die("insert failed: " + r.first_error);
  });
  std::printf("scrape of %s: %zu samples, %zu gauge/counter points per scrape, %d scrapes\n",
              url.c_str(), samples, stored_kinds, scrapes);
  std::printf("  bare fetch (baseline)        cpu %7.2f ms  wall %7.2f ms\n", fetch.cpu_ms,
              fetch.wall_ms);
  std::printf("  parse only (%7zu bytes)     cpu %7.2f ms  wall %7.2f ms\n", body->size(),
              parse.cpu_ms, parse.wall_ms);
  // The floor of 0.001 ms keeps the division defined should the fetch's CPU reading be 0.
  std::printf("  fetch+parse+store (server)   cpu %7.2f ms  wall %7.2f ms  (%.1fx the fetch; "
              "target <= 50 ms cpu)\n",
              scrape.cpu_ms, scrape.wall_ms, scrape.cpu_ms / std::max(fetch.cpu_ms, 1e-3));

  // ---- 2. chart ------------------------------------------------------------------------
  auto chart_db = qm::tslite::DB::OpenDB((dir / "chart.db").string());
  if (!chart_db) Die(chart_db.error().message);
  const int64_t now = 1'700'000'000, span = 8 * 3600, step = 5;
  {
    // One batch takes the whole series, and the block ends its lifetime before the reads begin.
    auto batch = (*chart_db)->BeginBatch();
    if (!batch) Die(batch.error().message);
    double counter = 0;
    // Both ends are included: 28800 / 5 + 1 = 5761 inserts.
    for (int64_t t = now - span; t <= now; t += step) {
      // Each step adds 7 to 19, so the series rises without a reset and its rates vary.
      counter += 7 + static_cast<double>(t % 13);
      if (!(*batch)->Insert("series", t, counter)) Die("fill failed");
    }
    if (!(*batch)->Commit()) Die("fill commit failed");
  }
  auto views = qm::web::Views::Load(false);
  if (!views) Die(views.error().message);
  // Set from inside the lambdas; after Measure they hold the values of the last run.
  size_t points = 0, bytes = 0;
  const int runs = 200;
  Figure select = Measure(runs, [&](int) {
    auto p = (*chart_db)->Select("series", now - span, now);
    if (!p) Die(p.error().message);
    points = p->size();
  });
  // Repeats the Select, so the fragment figures include the baseline: a ratio of 3x means about
  // two Selects' worth of work on top of the read.
  auto render = [&](bool rates) {
    auto p = (*chart_db)->Select("series", now - span, now);
    if (!p) Die(p.error().message);
    ctemplate::TemplateDictionary dict("bench");
    dict.SetValue("METRIC_NAME", "series");
    dict.SetValue("METRIC_PATH", "series");
    dict.SetValue("SOURCE_TOKEN", "benchToken");
    dict.SetValue("METRIC_HASH", qm::metrics::NewMetricHash());
    dict.SetValue("DATA", rates ? qm::metrics::RatePlotData(*p) : qm::metrics::RawPlotData(*p));
    auto html = (*views)->Render("_metric_plot.html", dict);
    if (!html) Die(html.error().message);
    bytes = html->size();
  };
  Figure gauge = Measure(runs, [&](int) { render(false); });
  // Saved now, since the counter runs overwrite bytes.
  size_t gauge_bytes = bytes;
  Figure counter = Measure(runs, [&](int) { render(true); });
  std::printf("chart of 8 h at 5 s (%zu points), median of %d runs:\n", points, runs);
  std::printf("  raw Select (baseline)        cpu %7.3f ms  wall %7.3f ms\n", select.cpu_ms,
              select.wall_ms);
  // Wall time is compared here, whereas the scrape ratio uses CPU time.
  std::printf("  gauge fragment (%6zu bytes) cpu %7.3f ms  wall %7.3f ms  (%.1fx Select; "
              "target <= 20 ms)\n",
              gauge_bytes, gauge.cpu_ms, gauge.wall_ms, gauge.wall_ms / select.wall_ms);
  std::printf("  counter fragment (%5zu bytes) cpu %7.3f ms  wall %7.3f ms  (%.1fx Select)\n", bytes,
              counter.cpu_ms, counter.wall_ms, counter.wall_ms / select.wall_ms);
  fs::remove_all(dir);
  return 0;
}
