#pragma once
// Cron heartbeats, website monitors, hosts and processes (main database).
#include <string>

#include "core/record.h"

namespace qm::models {

struct CronLog {
  record::Header Model;
  std::string JobName;
  std::string State;
  int64_t Timestamp = 0;  // Unix seconds
  std::string IP;
  std::string UserAgent;
  // The POST body of the check-in (the job's output), at most kMaxOutputBytes; OutputBytes is
  // the body's full size, so OutputBytes > Output.size() means it was cut.
  std::string Output;
  int64_t OutputBytes = 0;
  std::optional<int64_t> ExitStatus;  // from ?exit_status=N; unset when not given
  static const record::Schema<CronLog>& Schema();
};

// What a cron job declares about itself; a job without a row keeps the learned interval.
struct CronJob {
  std::string JobName;
  std::string Schedule;  // five-field cron expression, empty when none
  std::string TimeZone;  // IANA name the schedule is read in; empty = UTC
  int64_t Period = 0;    // seconds between runs, instead of a schedule; 0 = none
  int64_t Grace = -1;    // seconds a run may be late; < 0 = not declared
  int64_t DeclaredAt = 0;  // Unix seconds of the declaration or the last resume
  bool Paused = false;
  bool AlertTooOften = false;
  int64_t MinDuration = 0;         // seconds; a run finishing faster alerts; 0 = off
  int64_t CheckedThroughID = 0;    // check-ins up to this id were judged for the two above
  static const record::Schema<CronJob>& Schema();
};

struct WebsiteMonitor {
  record::Header Model;
  std::string Name;
  std::string URL;
  int64_t Interval = 0;  // seconds between checks; 0 means every run (each minute)
  int64_t Timeout = 0;   // seconds for one check; 0 means kCheckTimeoutMs
  std::string Favicon;
  int64_t LastCheck = 0;
  std::string Keyword;
  std::string AlertWhen;  // "exists" or "not_exists"
  bool CaseSensitive = false;
  // Status codes that count as up, e.g. "200-299,301"; empty means 200-399.
  std::string ExpectedStatus;
  int64_t CertWarningDays = 0;  // alert while the certificate expires within; 0 means 7
  static const record::Schema<WebsiteMonitor>& Schema();
};

struct WebsiteMonitorLog {
  record::Header Model;
  int64_t ResponseTime = 0;  // nanoseconds
  std::string Location;
  uint64_t WebsiteMonitorID = 0;
  std::string Method;
  std::string ResponseHeaders;
  int64_t ContentLength = 0;
  std::string Proto;
  std::string TLSIssuer;
  int64_t TLSNotAfter = 0;
  std::string Scheme;
  int64_t StatusCode = 0;
  std::string RemoteIP;
  bool KeywordFound = false;
  std::string Error;
  static const record::Schema<WebsiteMonitorLog>& Schema();
};

struct Host {
  std::string HostID;
  std::string Hostname;
  record::TimePoint FirstSeen{};
  record::TimePoint LastSeen{};
  std::string QMAgentVersion;
  int64_t Uptime = 0;
  std::string ExternalIP;
  std::string OSVersion;
  std::string KernelVersion;
  std::string Architecture;
  int64_t MaxCheckin = 0;  // nanoseconds
  bool IsActive = false;
  static const record::Schema<Host>& Schema();
};

struct Proc {
  std::string HostID;
  std::string Cmd;
  int64_t PID = 0;
  std::string Name;
  record::TimePoint FirstSeen{};
  record::TimePoint LastSeen{};
  int64_t CreateTime = 0;
  std::string Username;
  static const record::Schema<Proc>& Schema();
};

}  // namespace qm::models
