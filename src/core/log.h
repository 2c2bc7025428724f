#pragma once
// The process log on stderr: "2024/10/11 13:05:09 file.cc:12: message" (local time).
// Thread-safe: each line is written with one call under a mutex.
#include <string_view>

#include <fmt/format.h>

namespace qm::log {

void Write(const char* file, int line, std::string_view message);

// Writes the line and ends the process with status 1.
[[noreturn]] void Fatal(const char* file, int line, std::string_view message);

}  // namespace qm::log

#define QM_LOG(...) ::qm::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define QM_FATAL(...) ::qm::log::Fatal(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
