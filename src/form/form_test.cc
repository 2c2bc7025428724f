/*
 * Checks both directions between a record and its form description: New turns the fields into
 * lower-case keys with kinds, values and labels, and ToModel writes posted texts back into a
 * record. Several cases start from Filled and then change just the fields they are about. The
 * round trip joins the two directions by posting exactly the values New produced.
 */
#include "form/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "core/timefmt.h"
#include "form/test_record.h"

namespace qm::form {
namespace {

using ::testing::ElementsAre;
using testing::Everything;
using testing::Plain;

// DeletedAt, ExpiresAt and Limit are not set here, which is where the empty values expected for
// them come from.
Everything Filled() {
  Everything r;
  r.Model.ID = 7;
  // This is 13:00 on 2024-10-11 and the update time below is 13:05, so mixing up the two time
  // stamps would be noticed.
  r.Model.CreatedAt =
      std::chrono::sys_days{std::chrono::year{2024} / 10 / 11} + std::chrono::hours{13};
  r.Model.UpdatedAt = r.Model.CreatedAt + std::chrono::minutes{5};
  r.Name = "errors-500";
  r.Nickname = "nick";
  r.TelegramChatID = "-100123";
  r.FTSQuery = "level:error";
  r.MaxFrequency = -86400;
  r.Count = 3;
  // The largest unsigned value does not fit into int64_t; a detour through a signed type would
  // show as -1.
  r.LogSourceID = std::numeric_limits<uint64_t>::max();
  r.IsActive = true;
  // Paused is an optional, so it now holds false instead of being empty, and the form has to show
  // "false" rather than an empty text.
  r.Paused = false;
  r.Ratio = 1.5;
  r.LastSeen = r.Model.CreatedAt;
  return r;
}

TEST(NewTest, WalksHeaderThenOwnFieldsWithDefaults) {
  Everything r = Filled();
  Form f = New(r);
  // ElementsAre checks the order too: the header as a whole, its four members, then the record's
  // own fields in schema order.
  EXPECT_THAT(f.Fields,
              ElementsAre("model", "id", "createdat", "updatedat", "deletedat", "name", "nickname",
                          "telegramchatid", "ftsquery", "maxfrequency", "count", "logsourceid",
                          "isactive", "paused", "ratio", "lastseen", "expiresat", "limit"));
  EXPECT_EQ(f.Method, "POST");
  EXPECT_EQ(f.SubmitLabel, "Submit");
  EXPECT_EQ(f.Class, "");
  EXPECT_EQ(f.Action, "");
  EXPECT_TRUE(f.Options.empty());
  for (const auto& key : f.Fields) {
    EXPECT_EQ(f.IDs.at(key), key);
    EXPECT_EQ(f.Help.at(key), "") << key;
  }
  // With equal sizes, and the table below looking up each of the 18 keys, no map can hold a stray
  // entry.
  EXPECT_EQ(f.Kinds.size(), f.Fields.size());
  EXPECT_EQ(f.Values.size(), f.Fields.size());
  EXPECT_EQ(f.Labels.size(), f.Fields.size());

  // Expected times go through the same formatter, so this test does not depend on how a time is
  // written.
  const std::string created = timefmt::FormatDbTime(r.Model.CreatedAt);
  const std::string updated = timefmt::FormatDbTime(r.Model.UpdatedAt);
  struct Case {
    std::string key, kind, value, label;
  };
  // An unset removal time adds nothing to the header's text, not even a space. Count is an int in
  // the record, yet its kind is "int64".
  const Case cases[] = {
      {"model", "record.Header", "{7 " + created + " " + updated + "}", "Model"},
      {"id", "uint", "7", "ID"},
      {"createdat", "time.Time", created, "Created At"},
      {"updatedat", "time.Time", updated, "Updated At"},
      {"deletedat", "gorm.DeletedAt", "", "Deleted At"},
      {"name", "string", "errors-500", "Name"},
      {"nickname", "string", "nick", "Nickname"},
      {"telegramchatid", "string", "-100123", "Telegram Chat ID"},
      {"ftsquery", "string", "level:error", "FTS Query"},
      {"maxfrequency", "int64", "-86400", "Max Frequency"},
      {"count", "int64", "3", "Count"},
      {"logsourceid", "uint", "18446744073709551615", "Log Source ID"},
      {"isactive", "bool", "true", "Is Active"},
      {"paused", "bool", "false", "Paused"},
      {"ratio", "float64", "1.5", "Ratio"},
      {"lastseen", "time.Time", created, "Last Seen"},
      {"expiresat", "gorm.DeletedAt", "", "Expires At"},
      {"limit", "int64", "", "Limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(f.Kinds.at(c.key), c.kind);
    EXPECT_EQ(f.Values.at(c.key), c.value);
    EXPECT_EQ(f.Labels.at(c.key), c.label);
  }
}

TEST(NewTest, SetOptionalsAndRemovalTimeShowTheirValues) {
  Everything r = Filled();
  r.Model.DeletedAt = r.Model.UpdatedAt;
  r.Nickname.reset();
  r.Paused = true;
  // An optional that holds zero shows "0", while the unset Limit in the test above shows an empty
  // text.
  r.Limit = 0;
  Form f = New(r);
  const std::string updated = timefmt::FormatDbTime(r.Model.UpdatedAt);
  EXPECT_EQ(f.Values.at("deletedat"), updated);
  // The removal time was set equal to the update time, so the same text must appear twice at the
  // end.
  EXPECT_THAT(f.Values.at("model"), ::testing::EndsWith(" " + updated + " " + updated + "}"));
  EXPECT_EQ(f.Values.at("nickname"), "");
  EXPECT_EQ(f.Values.at("paused"), "true");
  EXPECT_EQ(f.Values.at("limit"), "0");
}

TEST(NewTest, RecordWithoutHeaderHasNoHeaderKeys) {
  Plain p{"k", "v", true};
  Form f = New(p);
  EXPECT_THAT(f.Fields, ElementsAre("key", "value", "enabled"));
  EXPECT_EQ(f.Values.at("enabled"), "true");
  EXPECT_EQ(f.Kinds.at("key"), "string");
}

TEST(LabelFromFieldTest, LabelWhenPresentOtherwiseTitleCaseOfKey) {
  Form f = New(Everything{});
  f.Labels["logsourceid"] = "Log Source";
  f.Labels["name"] = "";
  // Without an entry only the key is left to work from, and it has no word breaks:
  // "Telegramchatid" instead of "Telegram Chat ID".
  f.Labels.erase("telegramchatid");
  EXPECT_EQ(LabelFromField(f, "logsourceid"), "Log Source");
  EXPECT_EQ(LabelFromField(f, "name"), "");  // present, though empty
  EXPECT_EQ(LabelFromField(f, "telegramchatid"), "Telegramchatid");
  EXPECT_EQ(LabelFromField(f, "slack webhook"), "Slack Webhook");
  EXPECT_EQ(LabelFromField(f, "ftsquery"), "FTS Query");
}

TEST(ToModelTest, SetsPostedTextFieldsOnly) {
  Everything r = Filled();
  // ToModel changes r in place, so the untouched fields are compared with this copy.
  const Everything before = r;
  PostedValues posted = {
      {"name", {"new-name", "ignored second"}},
      {"nickname", {"other"}},
      {"telegramchatid", {}},  // key without a value
      {"isactive", {"on"}},    // bool: handlers read switches themselves
      {"paused", {"true"}},
      {"maxfrequency", {"5"}},  // numbers are left alone
      {"logsourceid", {"1"}},
      {"id", {"99"}},
      {"createdat", {"2020-01-01 00:00:00+00:00"}},
      {"FTSQuery", {"wrong case"}},  // keys are lower case
      {"unknown", {"x"}},
  };
  ToModel(posted, r);
  EXPECT_EQ(r.Name, "new-name");
  EXPECT_EQ(r.Nickname, "other");
  // A key posted with an empty list clears the text; it does not keep "-100123".
  EXPECT_EQ(r.TelegramChatID, "");
  EXPECT_EQ(r.FTSQuery, before.FTSQuery);
  EXPECT_EQ(r.IsActive, before.IsActive);
  EXPECT_EQ(r.Paused, before.Paused);
  EXPECT_EQ(r.MaxFrequency, before.MaxFrequency);
  EXPECT_EQ(r.LogSourceID, before.LogSourceID);
  EXPECT_EQ(r.Model.ID, before.Model.ID);
  EXPECT_EQ(r.Model.CreatedAt, before.Model.CreatedAt);
}

TEST(ToModelTest, BoolSwitchOffIsNotPostedAndLeavesFieldAsItWas) {
  Plain p{"k", "v", true};
  ToModel(PostedValues{{"value", {"w"}}}, p);
  EXPECT_EQ(p.Value, "w");
  // "key" was not posted at all, and that leaves a text field alone, unlike a key posted without a
  // value.
  EXPECT_EQ(p.Key, "k");
  EXPECT_TRUE(p.Enabled);
}

TEST(ToModelTest, RoundTripsTextValuesThroughTheForm) {
  Everything original = Filled();
  // Values holds the text unescaped, so quotes, markup and the line break must come back
  // unchanged.
  original.Name = "a \"quoted\" <name> & 'more'\nline two";
  Form f = New(original);
  PostedValues posted;
  // Non-text keys are posted as well, which shows that ToModel passes over them even when their
  // values are well formed.
  for (const auto& key : f.Fields) posted[key] = {f.Values.at(key)};
  Everything back;
  ToModel(posted, back);
  EXPECT_EQ(back.Name, original.Name);
  EXPECT_EQ(back.Nickname, original.Nickname);
  EXPECT_EQ(back.TelegramChatID, original.TelegramChatID);
  EXPECT_EQ(back.FTSQuery, original.FTSQuery);
  EXPECT_EQ(back.MaxFrequency, 0);  // not a text field
}

}  // namespace
}  // namespace qm::form
