/*
 * Supplies two sample records with their schemas: one combines the standard header with plain and
 * optional members, the other has no header and names its own primary key. The form tests read,
 * fill and render them through these schemas.
 */
#pragma once
// Records for the form builder's tests: one field of every member type the record layer maps.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record.h"

namespace qm::form::testing {

struct Everything {
  record::Header Model;
  std::string Name;
  // Unset and empty are different states here, though a form shows both as an empty text.
  std::optional<std::string> Nickname;
  std::string TelegramChatID;
  std::string FTSQuery;
  int64_t MaxFrequency = 0;
  int Count = 0;
  uint64_t LogSourceID = 0;
  bool IsActive = false;
  std::optional<bool> Paused;
  double Ratio = 0;
  record::TimePoint LastSeen{};
  std::optional<record::TimePoint> ExpiresAt;
  std::optional<int64_t> Limit;

  static const record::Schema<Everything>& Schema() {
    using record::F;
    // Built on the first call and shared from then on. The order of this list is the order of the
    // form's fields, after the header announced by true.
    static const record::Schema<Everything> s(
        "Everything", true,
        {F("Name", &Everything::Name), F("Nickname", &Everything::Nickname),
         F("TelegramChatID", &Everything::TelegramChatID), F("FTSQuery", &Everything::FTSQuery),
         F("MaxFrequency", &Everything::MaxFrequency), F("Count", &Everything::Count),
         F("LogSourceID", &Everything::LogSourceID), F("IsActive", &Everything::IsActive),
         F("Paused", &Everything::Paused), F("Ratio", &Everything::Ratio),
         F("LastSeen", &Everything::LastSeen), F("ExpiresAt", &Everything::ExpiresAt),
         F("Limit", &Everything::Limit)});
    return s;
  }
};

// A record without the standard header.
struct Plain {
  std::string Key;
  std::string Value;
  bool Enabled = false;

  static const record::Schema<Plain>& Schema() {
    using record::F;
    // With false there is no header to supply a key, so Key is marked as the primary key.
    static const record::Schema<Plain> s(
        "Plain", false,
        {F("Key", &Plain::Key, {.primary_key = true}), F("Value", &Plain::Value),
         F("Enabled", &Plain::Enabled)});
    return s;
  }
};

}  // namespace qm::form::testing
