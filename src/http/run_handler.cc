#include "http/run_handler.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"

namespace qm::http {

namespace {

// Runs `body` and then the response's hooks; on a throw, logs and turns `res` into a 500.
template <typename Body>
bool Contained(Body&& body, Response& res, std::string_view remote_addr) {
  std::string what;
  bool failed = false;
  try {
    body();
    if (!res.defer) {
      for (auto& hook : res.before_write) hook(res);
    }
  } catch (const std::exception& e) {
    what = e.what();
    failed = true;
  } catch (...) {
    what = "unknown exception";
    failed = true;
  }
  if (failed) {
    QM_LOG("http: panic serving {}: {}", remote_addr, what);
    res = Response{};
    PlainError(res, 500, "Internal Server Error");
  }
  if (!res.defer) res.before_write.clear();
  return failed;
}

// The state of one deferred answer, shared by its completion and the finishing task.
struct Deferred {
  WorkerPool* pool;
  Response res;
  std::string remote_addr;
  DeferredFinish finish;
  std::atomic<bool> claimed{false};

  void Finish(ResponseFill fill) {
    const bool failed = Contained([&] { fill(res); }, res, remote_addr);
    finish(std::move(res), failed);
  }
};

// Whoever ends up holding the last reference of an unclaimed answer sends the 500.
struct DeferredGuard {
  DeferredGuard() = default;
  DeferredGuard(const DeferredGuard&) = delete;
  DeferredGuard& operator=(const DeferredGuard&) = delete;
  std::shared_ptr<Deferred> d;
  ~DeferredGuard() {
    if (!d || d->claimed.exchange(true)) return;
    d->pool->Submit([d = d] {
      d->Finish([](Response& r) {
        r = Response{};
        PlainError(r, 500, "Internal Server Error");
      });
    });
  }
};

}  // namespace

bool RunHandlerContained(const Handler& handler, Request& req, Response& res,
                         std::string_view remote_addr) {
  return Contained([&] { handler(req, res); }, res, remote_addr);
}

void StartDeferred(WorkerPool& pool, Response res, std::string remote_addr,
                   DeferredFinish finish) {
  auto defer = std::move(res.defer);
  res.defer = nullptr;
  auto d = std::make_shared<Deferred>();
  d->pool = &pool;
  d->res = std::move(res);
  d->remote_addr = remote_addr;
  d->finish = std::move(finish);
  auto guard = std::make_shared<DeferredGuard>();  // not from a temporary: its end would answer
  guard->d = d;
  ResponseCompletion complete = [guard](ResponseFill fill) {
    auto& d = guard->d;
    if (d->claimed.exchange(true)) return;  // once only
    d->pool->Submit([d = d, fill = std::move(fill)] { d->Finish(fill); });
  };
  guard.reset();
  d.reset();
  try {
    defer(std::move(complete));
  } catch (const std::exception& e) {
    QM_LOG("http: panic serving {}: {}", remote_addr, e.what());
  } catch (...) {
    QM_LOG("http: panic serving {}: {}", remote_addr, "unknown exception");
  }
}

}  // namespace qm::http
