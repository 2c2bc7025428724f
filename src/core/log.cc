#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// A log line is one line: control bytes in a message (a value a client sent, say) are
// escaped, so no message can start a line of its own; and a message is cut at kMaxMessageBytes
// so that no single call can flood the log.
constexpr size_t kMaxMessageBytes = 8192;

std::string OneLine(std::string_view message) {
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  const size_t keep = std::min(message.size(), kMaxMessageBytes);
  out.reserve(keep + 32);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < keep; ++i) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (keep < message.size()) out += fmt::format("…(cut, {} bytes in all)", message.size());
  return out;
}

}  // namespace

void Write(const char* file, int line, std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out = fmt::format("{} {}:{}: {}\n", stamp, BaseName(file), line, OneLine(message));
  std::lock_guard lock(WriteMutex());
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
}

void Fatal(const char* file, int line, std::string_view message) {
  Write(file, line, message);
  std::_Exit(1);
}

}  // namespace qm::log
