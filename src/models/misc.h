#pragma once
// Settings, users, API keys, transformers and saved queries (main database).
#include <string>

#include "core/record.h"

namespace qm::models {

struct Setting {
  std::string SectionName;
  std::string SettingName;
  std::string SettingValue;
  int64_t SetttingType = 0;
  std::string FriendlyName;
  std::string Description;
  std::string FullName() const { return SectionName + "." + SettingName; }
  static const record::Schema<Setting>& Schema();
};

struct User {
  record::Header Model;
  std::string Email;
  std::string PasswordHash;
  std::string PasswordSalt;
  bool IsAdmin = false;
  static const record::Schema<User>& Schema();
};

struct APIKey {
  record::Header Model;
  std::string Key;
  int64_t LastUsed = 0;  // Unix seconds of the latest accepted check-in (to the minute); 0: never
  static const record::Schema<APIKey>& Schema();
};

struct Transformer {
  record::Header Model;
  std::string Name;
  std::string TransformScript;  // base64
  static const record::Schema<Transformer>& Schema();
};

struct SavedQuery {
  std::string Name;
  std::string Query;  // base64
  std::optional<std::string> QueryType;
  std::optional<int64_t> LogSourceID;
  static const record::Schema<SavedQuery>& Schema();
};

// One run of the backup job: when it ended and what came of it (the home page's "last
// backup").
struct BackupRun {
  record::Header Model;
  std::string Result;  // "ok", or what failed
  static const record::Schema<BackupRun>& Schema();
};

}  // namespace qm::models
