#pragma once
// The product-analytics client. Its endpoint and project key are settings taken from the
// environment (QM_ANALYTICS_ENDPOINT, QM_ANALYTICS_KEY); with no endpoint nothing is sent.
// Enqueue never blocks: events go to a bounded in-memory queue that a sender thread posts
// in batches; when the queue is full new events are dropped. Close() flushes what is
// queued within a short time limit. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace qm::ops {

struct AnalyticsConfig {
  std::string endpoint;  // full URL events are posted to; empty = disabled
  std::string project_key;
  std::chrono::milliseconds flush_interval{5000};
  std::chrono::milliseconds close_timeout{3000};
  size_t max_queue = 1000;

  static AnalyticsConfig FromEnvironment();
};

class AnalyticsClient {
 public:
  explicit AnalyticsClient(AnalyticsConfig config);
  ~AnalyticsClient();  // calls Close()

  void Enqueue(const std::string& distinct_id, const std::string& event);
  void Close();
  bool enabled() const { return !config_.endpoint.empty(); }

 private:
  struct Event {
    std::string distinct_id, name, timestamp;
  };
  void Loop(std::stop_token stop);
  void Send(std::deque<Event> events, std::chrono::milliseconds timeout);

  AnalyticsConfig config_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
  std::jthread sender_;
};

}  // namespace qm::ops
