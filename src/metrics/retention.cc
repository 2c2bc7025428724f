#include "metrics/retention.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/record.h"
#include "models/source.h"
#include "tslite/tslite.h"

namespace qm::metrics {

void removeOldMetrics(const Environment& env, int64_t now_unix) {
  auto sources = record::Find<models::MetricSource>(*env.GDB);
  if (!sources) {
    QM_LOG("ERROR loading metric sources for retention: {}", sources.error().message);
    return;
  }
  for (const auto& s : *sources) {
    // 0 (what a non-numeric entry on the edit page stores) keeps everything rather than
    // removing every point.
    if (s.RetentionDays <= 0) continue;
    auto store = env.GetMetricsDB(s.Token);
    if (!store) {
      QM_LOG("ERROR opening metrics store of source {}: {}", s.Name, store.error().message);
      continue;
    }
    const int64_t cutoff = now_unix - std::min<int64_t>(s.RetentionDays, 1000000) * 86400;
    auto removed = (*store)->DeleteBefore(cutoff);
    if (!removed) {
      QM_LOG("ERROR removing old points of metric source {}: {}", s.Name,
             removed.error().message);
    } else if (*removed > 0) {
      QM_LOG("removed {} metric points older than {} days from source {}", *removed,
             s.RetentionDays, s.Name);
    }
  }
}

void removeOldMetrics(const Environment& env) {
  removeOldMetrics(env, std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace qm::metrics
