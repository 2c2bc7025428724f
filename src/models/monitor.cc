/*
 * Maps the cron, website, host and process structs to database columns: an F() entry names a
 * column, points at the member behind it and may carry constraints. Schema() hands out one shared
 * table description, built on the first call and kept for the life of the program. The second
 * constructor argument is true for the structs that hold a record::Header and false for those
 * keyed by their own columns. Defaults stand twice, as SQL text here and as member initialisers in
 * the header, and the two have to agree.
 */
#include "models/monitor.h"

namespace qm::models {
using record::F;

namespace {
// The default is SQL text, so the empty string needs its own pair of single quotes.
const record::Constraints kTextDefault{.not_null = true, .default_sql = "''"};
const record::Constraints kIntDefault{.not_null = true, .default_sql = "0"};
}  // namespace

// ExitStatus has neither not_null nor a default, because a check-in may come without one and a
// made-up 0 would read as success.
const record::Schema<CronLog>& CronLog::Schema() {
  static const record::Schema<CronLog> s(
      "CronLog", true,
      {F("JobName", &CronLog::JobName, {.index = true}), F("State", &CronLog::State, {.index = true}),
       F("Timestamp", &CronLog::Timestamp, {.not_null = true, .index = true, .default_sql = "0"}),
       F("IP", &CronLog::IP, kTextDefault),
       F("UserAgent", &CronLog::UserAgent, {.not_null = true, .index = true, .default_sql = "''"}),
       F("Output", &CronLog::Output, kTextDefault), F("OutputBytes", &CronLog::OutputBytes, kIntDefault),
       F("ExitStatus", &CronLog::ExitStatus)});
  return s;
}

// Grace defaults to -1 because 0 is a real value: IsDeclared() counts Grace >= 0 as declared, so a
// default of 0 would make a bare row a declared job with no slack.
const record::Schema<CronJob>& CronJob::Schema() {
  static const record::Schema<CronJob> s(
      "CronJob", false,
      {F("JobName", &CronJob::JobName, {.primary_key = true}),
       F("Schedule", &CronJob::Schedule, kTextDefault), F("TimeZone", &CronJob::TimeZone, kTextDefault),
       F("Period", &CronJob::Period, kIntDefault),
       F("Grace", &CronJob::Grace, {.not_null = true, .default_sql = "-1"}),
       F("DeclaredAt", &CronJob::DeclaredAt, kIntDefault),
       F("Paused", &CronJob::Paused, {.not_null = true, .default_sql = "false"}),
       F("AlertTooOften", &CronJob::AlertTooOften, {.not_null = true, .default_sql = "false"}),
       F("MinDuration", &CronJob::MinDuration, kIntDefault),
       F("CheckedThroughID", &CronJob::CheckedThroughID, kIntDefault)});
  return s;
}

// Zero and the empty string carry meaning in several of these columns (an Interval of 0 is a check
// on every run), so changing a default changes how rows that omit the column behave.
const record::Schema<WebsiteMonitor>& WebsiteMonitor::Schema() {
  static const record::Schema<WebsiteMonitor> s(
      "WebsiteMonitor", true,
      {F("Name", &WebsiteMonitor::Name, kTextDefault), F("URL", &WebsiteMonitor::URL, kTextDefault),
       F("Interval", &WebsiteMonitor::Interval, kIntDefault),
       F("Timeout", &WebsiteMonitor::Timeout, kIntDefault),
       F("Favicon", &WebsiteMonitor::Favicon, kTextDefault),
       F("LastCheck", &WebsiteMonitor::LastCheck, kIntDefault),
       F("Keyword", &WebsiteMonitor::Keyword, kTextDefault),
       F("AlertWhen", &WebsiteMonitor::AlertWhen, kTextDefault),
       F("CaseSensitive", &WebsiteMonitor::CaseSensitive,
         {.not_null = true, .default_sql = "false"}),
       F("ExpectedStatus", &WebsiteMonitor::ExpectedStatus, kTextDefault),
       F("CertWarningDays", &WebsiteMonitor::CertWarningDays, kIntDefault)});
  return s;
}

// WebsiteMonitorID is indexed but has no foreign key in this list, so nothing here ties a log row
// to an existing monitor.
const record::Schema<WebsiteMonitorLog>& WebsiteMonitorLog::Schema() {
  static const record::Schema<WebsiteMonitorLog> s(
      "WebsiteMonitorLog", true,
      {F("ResponseTime", &WebsiteMonitorLog::ResponseTime, kIntDefault),
       F("Location", &WebsiteMonitorLog::Location, kTextDefault),
       F("WebsiteMonitorID", &WebsiteMonitorLog::WebsiteMonitorID, {.index = true}),
       F("Method", &WebsiteMonitorLog::Method),
       F("ResponseHeaders", &WebsiteMonitorLog::ResponseHeaders),
       F("ContentLength", &WebsiteMonitorLog::ContentLength), F("Proto", &WebsiteMonitorLog::Proto),
       F("TLSIssuer", &WebsiteMonitorLog::TLSIssuer),
       F("TLSNotAfter", &WebsiteMonitorLog::TLSNotAfter), F("Scheme", &WebsiteMonitorLog::Scheme),
       F("StatusCode", &WebsiteMonitorLog::StatusCode),
       F("RemoteIP", &WebsiteMonitorLog::RemoteIP),
       F("KeywordFound", &WebsiteMonitorLog::KeywordFound),
       F("Error", &WebsiteMonitorLog::Error, kTextDefault)});
  return s;
}

const record::Schema<Host>& Host::Schema() {
  static const record::Schema<Host> s(
      "Host", false,
      {F("HostID", &Host::HostID, {.primary_key = true}), F("Hostname", &Host::Hostname),
       F("FirstSeen", &Host::FirstSeen), F("LastSeen", &Host::LastSeen),
       F("QMAgentVersion", &Host::QMAgentVersion), F("Uptime", &Host::Uptime),
       F("ExternalIP", &Host::ExternalIP), F("OSVersion", &Host::OSVersion),
       F("KernelVersion", &Host::KernelVersion), F("Architecture", &Host::Architecture),
       F("MaxCheckin", &Host::MaxCheckin),
       F("IsActive", &Host::IsActive, {.not_null = true, .default_sql = "false"})});
  return s;
}

// HostID and Cmd together form the key, so two processes with the same command on one host share a
// row; PID is a plain column and does not tell them apart.
const record::Schema<Proc>& Proc::Schema() {
  static const record::Schema<Proc> s(
      "Proc", false,
      {F("HostID", &Proc::HostID, {.primary_key = true}),
       F("Cmd", &Proc::Cmd, {.primary_key = true}), F("PID", &Proc::PID), F("Name", &Proc::Name),
       F("FirstSeen", &Proc::FirstSeen), F("LastSeen", &Proc::LastSeen),
       F("CreateTime", &Proc::CreateTime), F("Username", &Proc::Username)});
  return s;
}

}  // namespace qm::models
