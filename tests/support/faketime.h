#pragma once
// Running the server under Debian's libfaketime, so a scheduled job comes due within seconds:
// the server's wall clock starts at a chosen time and runs on from there (the monotonic
// clock is left alone). The zone is UTC, so times are the same for the test and the server.
#include <unistd.h>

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

// The environment that starts the server's clock at `at`, plus `extra`.
inline std::map<std::string, std::string> FaketimeEnv(time_t at,
                                                      std::map<std::string, std::string> extra = {}) {
  struct tm tm;
  gmtime_r(&at, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "@%Y-%m-%d %H:%M:%S", &tm);
  extra["LD_PRELOAD"] = LibFaketime();
  extra["FAKETIME"] = buf;
  extra["DONT_FAKE_MONOTONIC"] = "1";
  extra["TZ"] = "UTC";
  return extra;
}

}  // namespace qm::testing
