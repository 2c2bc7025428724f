/*
 * Describes the tables of the two source structs, pairing columns with members and stating the
 * constraints the database enforces. The descriptions are function-local statics, so a caller may
 * keep the returned reference.
 */
#include "models/source.h"

namespace qm::models {
using record::F;

// Token is unique, so the database refuses a second row with the same one. The RetentionDays
// default of 15 repeats the member initialiser in the header; change both together.
const record::Schema<LogSource>& LogSource::Schema() {
  static const record::Schema<LogSource> s(
      "LogSource", true,
      {F("Name", &LogSource::Name, {.not_null = true, .default_sql = "''"}),
       F("Token", &LogSource::Token, {.unique = true}),
       F("RetentionDays", &LogSource::RetentionDays, {.not_null = true, .default_sql = "15"}),
       F("TransformScript", &LogSource::TransformScript,
         {.not_null = true, .index = true, .default_sql = "''"}),
       F("IsPaused", &LogSource::IsPaused, {.default_sql = "false"}),
       F("ArchiveEnabled", &LogSource::ArchiveEnabled, {.default_sql = "false"})});
  return s;
}

// Name and RetentionDays are the columns declared not null here; the flags have no SQL default,
// unlike those of LogSource.
const record::Schema<MetricSource>& MetricSource::Schema() {
  static const record::Schema<MetricSource> s(
      "MetricSource", true,
      {F("Name", &MetricSource::Name, {.not_null = true, .default_sql = "''"}),
       F("Token", &MetricSource::Token, {.unique = true}),
       F("RetentionDays", &MetricSource::RetentionDays, {.not_null = true, .default_sql = "15"}),
       F("IsPaused", &MetricSource::IsPaused), F("ArchiveEnabled", &MetricSource::ArchiveEnabled),
       F("ScrapeURI", &MetricSource::ScrapeURI),
       F("ScrapeBasicUser", &MetricSource::ScrapeBasicUser),
       F("ScrapeBasicPassword", &MetricSource::ScrapeBasicPassword),
       F("LastSuccessfulScrape", &MetricSource::LastSuccessfulScrape),
       F("LastScrapeError", &MetricSource::LastScrapeError)});
  return s;
}

}  // namespace qm::models
