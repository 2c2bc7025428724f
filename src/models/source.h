/*
 * Row structs for the two kinds of source, whose static Schema() binds members to columns, so a
 * new member is stored once it is listed there too.
 */
#pragma once
// Log sources and metric sources (main database).
#include <string>

#include "core/record.h"

namespace qm::models {

struct LogSource {
  record::Header Model;
  std::string Name;
  std::string Token;
  // Keep equal to the column default of 15 in Schema().
  int64_t RetentionDays = 15;
  std::string TransformScript;  // base64
  bool IsPaused = false;
  bool ArchiveEnabled = false;
  static const record::Schema<LogSource>& Schema();
};

struct MetricSource {
  record::Header Model;
  std::string Name;
  std::string Token;
  int64_t RetentionDays = 15;
  bool IsPaused = false;
  bool ArchiveEnabled = false;
  std::string ScrapeURI;
  std::string ScrapeBasicUser;
  std::string ScrapeBasicPassword;
  int64_t LastSuccessfulScrape = 0;
  std::string LastScrapeError;
  static const record::Schema<MetricSource>& Schema();
};

}  // namespace qm::models
