#include "http/run_handler.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace qm::http {

bool RunHandlerContained(const Handler& handler, Request& req, Response& res,
                         std::string_view remote_addr) {
  std::string what;
  bool failed = false;
  try {
    handler(req, res);
    for (auto& hook : res.before_write) hook(res);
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
  res.before_write.clear();
  return failed;
}

}  // namespace qm::http
