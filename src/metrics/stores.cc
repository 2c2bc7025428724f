#include "metrics/stores.h"

#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "core/text.h"

namespace qm::metrics {
namespace {

Status MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return Ok();
  return Failf("mkdir {}: {}", path, std::strerror(errno));
}

}  // namespace

bool UsableMetricToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

Result<std::shared_ptr<tslite::DB>> MetricStores::GetMetricsDB(const std::string& token) {
  if (!UsableMetricToken(token)) return Failf("invalid metric source token {}", text::Quote(token));
  return stores_.GetOrOpen(token, [&]() -> Result<std::shared_ptr<tslite::DB>> {
    // Checked under the registry's lock, which the removal takes after marking the token.
    if (Removed(token)) return Failf("metric source {} was removed", token);
    const std::string dir = data_dir_ + "/metrics/" + token;
    for (const std::string& d : {data_dir_, data_dir_ + "/metrics", dir}) {
      if (auto st = MakeDir(d); !st) return std::unexpected(st.error());
    }
    auto db = tslite::DB::OpenDB(dir + "/metrics.db");
    if (!db) return Failf("opening {}/metrics.db: {}", dir, db.error().message);
    return std::shared_ptr<tslite::DB>(std::move(*db));
  });
}

bool MetricStores::Removed(const std::string& token) const {
  std::lock_guard lock(removed_mu_);
  return removed_.contains(token);
}

Status MetricStores::RemoveMetricsDB(const std::string& token) {
  // The token becomes a path: only one that could have been a store's.
  if (!UsableMetricToken(token)) return Failf("invalid metric source token {}", text::Quote(token));
  {
    std::lock_guard lock(removed_mu_);
    removed_.insert(token);
  }
  stores_.Remove(token);
  std::error_code ec;
  std::filesystem::remove_all(data_dir_ + "/metrics/" + token, ec);
  if (ec) return Failf("removing {}/metrics/{}: {}", data_dir_, token, ec.message());
  return Ok();
}

}  // namespace qm::metrics
