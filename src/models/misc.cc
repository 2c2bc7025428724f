#include "models/misc.h"

namespace qm::models {
using record::F;

const record::Schema<Setting>& Setting::Schema() {
  static const record::Schema<Setting> s(
      "Setting", false,
      {F("SectionName", &Setting::SectionName, {.primary_key = true}),
       F("SettingName", &Setting::SettingName, {.primary_key = true}),
       F("SettingValue", &Setting::SettingValue, {.not_null = true, .default_sql = "''"}),
       F("SetttingType", &Setting::SetttingType, {.not_null = true, .default_sql = "0"}),
       F("FriendlyName", &Setting::FriendlyName, {.not_null = true, .default_sql = "''"}),
       F("Description", &Setting::Description, {.not_null = true, .default_sql = "''"})});
  return s;
}

const record::Schema<User>& User::Schema() {
  static const record::Schema<User> s(
      "User", true,
      {F("Email", &User::Email, {.not_null = true, .unique_index = true}),
       F("PasswordHash", &User::PasswordHash, {.not_null = true}),
       F("PasswordSalt", &User::PasswordSalt),
       F("IsAdmin", &User::IsAdmin, {.not_null = true, .default_sql = "false"})});
  return s;
}

const record::Schema<BackupRun>& BackupRun::Schema() {
  static const record::Schema<BackupRun> s("BackupRun", true, {F("Result", &BackupRun::Result)});
  return s;
}

const record::Schema<APIKey>& APIKey::Schema() {
  static const record::Schema<APIKey> s(
      "APIKey", true,
      {F("Key", &APIKey::Key),
       F("LastUsed", &APIKey::LastUsed, {.not_null = true, .default_sql = "0"})});
  return s;
}

const record::Schema<Transformer>& Transformer::Schema() {
  static const record::Schema<Transformer> s(
      "Transformer", true,
      {F("Name", &Transformer::Name, {.index = true}),
       F("TransformScript", &Transformer::TransformScript,
         {.not_null = true, .index = true, .default_sql = "''"})});
  return s;
}

const record::Schema<SavedQuery>& SavedQuery::Schema() {
  static const record::Schema<SavedQuery> s(
      "SavedQuery", false,
      {F("Name", &SavedQuery::Name, {.primary_key = true}),
       F("Query", &SavedQuery::Query, {.not_null = true}),
       F("QueryType", &SavedQuery::QueryType), F("LogSourceID", &SavedQuery::LogSourceID)});
  return s;
}

}  // namespace qm::models
