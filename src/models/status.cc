/*
 * Binds the status page structs to their tables, from the page title down to daily roll-ups,
 * incidents and maintenance windows. The schemas share the two constraint sets below and differ
 * where a column is a key, is indexed or needs another default. StatusDay alone passes false as
 * the second argument, as it has no record::Header and is keyed by its own columns.
 */
#include "models/status.h"

namespace qm::models {
using record::F;

namespace {
const record::Constraints kText{.not_null = true, .default_sql = "''"};
const record::Constraints kInt{.not_null = true, .default_sql = "0"};
}  // namespace

const record::Schema<StatusPage>& StatusPage::Schema() {
  static const record::Schema<StatusPage> s("StatusPage", true,
                                            {F("Title", &StatusPage::Title, kText)});
  return s;
}

// ItemKey is text because it holds either a monitor's ID or a job's name, depending on Kind.
const record::Schema<StatusItem>& StatusItem::Schema() {
  static const record::Schema<StatusItem> s(
      "StatusItem", true,
      {F("Kind", &StatusItem::Kind, kText), F("ItemKey", &StatusItem::ItemKey, kText),
       F("Label", &StatusItem::Label, kText),
       F("ShowURL", &StatusItem::ShowURL, {.not_null = true, .default_sql = "false"}),
       F("Position", &StatusItem::Position, kInt)});
  return s;
}

// Kind, ItemKey and Day form the key: ("website", "7", "2026-12-18") and ("cron", "7",
// "2026-12-18") are separate rows. Day comes last in it, so it has its own index for lookups by
// day alone.
const record::Schema<StatusDay>& StatusDay::Schema() {
  static const record::Schema<StatusDay> s(
      "StatusDay", false,
      {F("Kind", &StatusDay::Kind, {.primary_key = true}),
       F("ItemKey", &StatusDay::ItemKey, {.primary_key = true}),
       F("Day", &StatusDay::Day, {.primary_key = true, .index = true}),
       F("Checks", &StatusDay::Checks, kInt), F("Failures", &StatusDay::Failures, kInt),
       F("MeanMs", &StatusDay::MeanMs, {.not_null = true, .default_sql = "0"}),
       F("P95Ms", &StatusDay::P95Ms, {.not_null = true, .default_sql = "0"})});
  return s;
}

const record::Schema<Incident>& Incident::Schema() {
  static const record::Schema<Incident> s(
      "Incident", true,
      {F("Title", &Incident::Title, kText), F("Body", &Incident::Body, kText),
       F("State", &Incident::State, kText)});
  return s;
}

// The index on IncidentID serves finding the updates of one incident.
const record::Schema<IncidentUpdate>& IncidentUpdate::Schema() {
  static const record::Schema<IncidentUpdate> s(
      "IncidentUpdate", true,
      {F("IncidentID", &IncidentUpdate::IncidentID,
         {.not_null = true, .index = true, .default_sql = "0"}),
       F("State", &IncidentUpdate::State, kText), F("Body", &IncidentUpdate::Body, kText)});
  return s;
}

// Covers defaults to '[]', an empty JSON array, since an empty string would not parse as JSON.
const record::Schema<MaintenanceWindow>& MaintenanceWindow::Schema() {
  static const record::Schema<MaintenanceWindow> s(
      "MaintenanceWindow", true,
      {F("Title", &MaintenanceWindow::Title, kText),
       F("StartsAt", &MaintenanceWindow::StartsAt,
         {.not_null = true, .index = true, .default_sql = "0"}),
       F("EndsAt", &MaintenanceWindow::EndsAt,
         {.not_null = true, .index = true, .default_sql = "0"}),
       F("Covers", &MaintenanceWindow::Covers, {.not_null = true, .default_sql = "'[]'"})});
  return s;
}

}  // namespace qm::models
