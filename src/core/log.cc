#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace qm::log {
namespace {
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

std::string_view BaseName(const char* file) {
  std::string_view f(file);
  auto slash = f.rfind('/');
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}
}  // namespace

void Write(const char* file, int line, std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = fmt::format("{} {}:{}: {}", stamp, BaseName(file), line, message);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lock(WriteMutex());
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

void Fatal(const char* file, int line, std::string_view message) {
  Write(file, line, message);
  std::_Exit(1);
}

}  // namespace qm::log
