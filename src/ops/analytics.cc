#include "ops/analytics.h"

#include <curl/curl.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timefmt.h"

namespace qm::ops {

AnalyticsConfig AnalyticsConfig::FromEnvironment() {
  AnalyticsConfig c;
  if (const char* e = std::getenv("QM_ANALYTICS_ENDPOINT")) c.endpoint = e;
  if (const char* k = std::getenv("QM_ANALYTICS_KEY")) c.project_key = k;
  return c;
}

AnalyticsClient::AnalyticsClient(AnalyticsConfig config) : config_(std::move(config)) {
  if (enabled()) sender_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

AnalyticsClient::~AnalyticsClient() { Close(); }

void AnalyticsClient::Enqueue(const std::string& distinct_id, const std::string& event) {
  if (!enabled()) return;
  std::lock_guard lock(mu_);
  if (closed_ || queue_.size() >= config_.max_queue) return;
  queue_.push_back({distinct_id, event, timefmt::NowDbTime()});
  cv_.notify_all();
}

void AnalyticsClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (sender_.joinable()) {
    sender_.request_stop();
    cv_.notify_all();
    sender_.join();
  }
}

void AnalyticsClient::Loop(std::stop_token stop) {
  while (true) {
    std::deque<Event> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, config_.flush_interval, [&] { return queue_.size() >= 50; });
      batch.swap(queue_);
    }
    if (stop.stop_requested()) {
      // Final flush: whatever is still queued, within the close time limit.
      if (!batch.empty()) Send(std::move(batch), config_.close_timeout);
      return;
    }
    if (!batch.empty()) Send(std::move(batch), std::chrono::milliseconds(10000));
  }
}

void AnalyticsClient::Send(std::deque<Event> events, std::chrono::milliseconds timeout) {
  nlohmann::json body;
  body["api_key"] = config_.project_key;
  body["batch"] = nlohmann::json::array();
  for (const auto& e : events) {
    body["batch"].push_back(
        {{"event", e.name}, {"distinct_id", e.distinct_id}, {"timestamp", e.timestamp}});
  }
  std::string payload = body.dump();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, config_.endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) QM_LOG("analytics: sending events failed: {}", curl_easy_strerror(rc));
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace qm::ops
