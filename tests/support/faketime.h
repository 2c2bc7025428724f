#pragma once
// Running the server under Debian's libfaketime, so a scheduled job comes due within seconds:
// the server's wall clock starts at a chosen time and runs on from there (the monotonic
// clock is left alone). The zone is UTC, so times are the same for the test and the server.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>

namespace qm::testing {

inline std::string LibFaketime() {
  const char* path = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  return access(path, R_OK) == 0 ? path : "";
}

// Tomorrow (UTC) at hh:mm:ss, as Unix seconds.
inline time_t TomorrowUtc(int hour, int minute, int second) {
  time_t t = time(nullptr) + 86'400;
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// ASAN_OPTIONS for a process started with a preloaded library: a sanitizer build refuses to
// start when another library is preloaded before its runtime.
inline std::string AsanOptionsForPreload() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
         "verify_asan_link_order=0";
}

// The environment that sets a process's clock to `at` from the moment it starts, plus
// `extra`. The clock is the real one moved by a fixed offset, so two processes started with
// the same `at` (the server and an S3 store that checks request times) agree.
inline std::map<std::string, std::string> FaketimeEnv(time_t at,
                                                      std::map<std::string, std::string> extra = {}) {
  extra["LD_PRELOAD"] = LibFaketime();
  extra["FAKETIME"] = (at >= time(nullptr) ? "+" : "") + std::to_string(at - time(nullptr));
  extra["DONT_FAKE_MONOTONIC"] = "1";
  extra["ASAN_OPTIONS"] = AsanOptionsForPreload();
  extra["TZ"] = "UTC";
  return extra;
}

}  // namespace qm::testing
