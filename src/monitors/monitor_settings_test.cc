// The expected-status set and the edit form's checks.
#include "monitors/monitor_settings.h"

#include <gtest/gtest.h>

namespace qm::monitors {
namespace {

// Each accepted text is compared with its canonical form, so the cases cover parsing and Text
// together, including blanks around commas and dashes.
TEST(StatusSet, ParsesCodesAndRangesAndRefusesTheRest) {
  struct Case {
    std::string text, canonical;  // canonical empty: refused
  } cases[] = {
      {"200-399", "200-399"},        {"200-299,301", "200-299,301"}, {" 200 - 204 , 418 ", "200-204,418"},
      {"503", "503"},                {"", ""},                       {"abc", ""},
      {"200-", ""},                  {"299-200", ""},                {"99", ""},
      {"600", ""},                   {"200,,301", ""},               {"200-299,", ""},
  };
  for (const auto& c : cases) {
    auto set = StatusSet::Parse(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(set) << c.text;
    } else {
      // Must be an ASSERT, because the next line dereferences the set.
      ASSERT_TRUE(set) << c.text << ": " << set.error().message;
      EXPECT_EQ(set->Text(), c.canonical);
    }
  }
  std::string many;
  // Builds 33 parts, 200 to 232, one over the limit. Each is a valid code, so only the count can
  // cause the refusal.
  for (int i = 0; i <= static_cast<int>(kMaxStatusRanges); ++i) many += (i ? "," : "") + std::to_string(200 + i);
  EXPECT_FALSE(StatusSet::Parse(many));
  auto set = StatusSet::Parse("200-299,301");
  // Tests both ends of the range, then their direct neighbours: 199 and 300 lie just outside
  // 200-299, and 302 just after the single code 301.
  for (int code : {200, 250, 299, 301}) EXPECT_TRUE(set->Contains(code)) << code;
  for (int code : {199, 300, 302, 404, 500}) EXPECT_FALSE(set->Contains(code)) << code;
}

// Applies one complete form, then variants with a single bad field, then a form with only the
// required fields. All of them share the monitor m, so each step starts from what the last
// successful one stored.
TEST(MonitorForm, AppliesEveryFieldOrNone) {
  models::WebsiteMonitor m;
  SetMonitorDefaults(m);
  // The blanks around the URL and after the comma in the status set are deliberate; the
  // expectations below want them gone.
  MonitorForm f{.name = "Shop", .url = " http://x/ ", .keyword = "Sold", .alert_when = "not_exists",
                .case_sensitive = "on", .interval_minutes = "15", .timeout_seconds = "30",
                .expected_status = "200-299, 301", .cert_warning_days = "21"};
  ASSERT_TRUE(ApplyMonitorForm(f, m));
  EXPECT_EQ(m.URL, "http://x/");
  EXPECT_EQ(m.AlertWhen, "not_exists");
  EXPECT_TRUE(m.CaseSensitive);
  EXPECT_EQ(m.Interval, 900);
  EXPECT_EQ(m.Timeout, 30);
  EXPECT_EQ(m.ExpectedStatus, "200-299,301");
  EXPECT_EQ(m.CertWarningDays, 21);

  // Pairs a pointer to a form field with a bad value and a fragment of the expected message. The
  // fragment shows that the refusal came from the intended check, since "1 to 60", "1 to 30" and
  // "1 to 365" each belong to one numeric field.
  struct Bad {
    std::string MonitorForm::*field;
    std::string value, message;
  } bad[] = {
      {&MonitorForm::name, "", "required"},
      {&MonitorForm::url, " ", "required"},
      {&MonitorForm::alert_when, "sometimes", "keyword"},
      {&MonitorForm::interval_minutes, "0", "1 to 60"},
      {&MonitorForm::interval_minutes, "61", "1 to 60"},
      {&MonitorForm::interval_minutes, "1.5", "1 to 60"},
      {&MonitorForm::timeout_seconds, "31", "1 to 30"},
      {&MonitorForm::timeout_seconds, "0", "1 to 30"},
      {&MonitorForm::cert_warning_days, "0", "1 to 365"},
      {&MonitorForm::expected_status, "2xx", "status code"},
  };
  for (const auto& b : bad) {
    MonitorForm g = f;
    g.*(b.field) = b.value;
    // Gives the form a name that differs from the stored "Shop", so that a write made before the
    // failing check would show up in the name comparison below. The case that tests the name
    // itself keeps its bad value.
    g.name = b.field == &MonitorForm::name ? b.value : "Changed";
    models::WebsiteMonitor before = m;
    auto st = ApplyMonitorForm(g, m);
    ASSERT_FALSE(st) << b.value;
    EXPECT_NE(st.error().message.find(b.message), std::string::npos) << st.error().message;
    EXPECT_EQ(m.Name, before.Name) << "nothing applied for " << b.value;
  }
  // Empty optional fields take the defaults.
  MonitorForm minimal;
  minimal.name = "a";
  minimal.url = "http://a/";
  // m still holds 900 s, 30 s and 21 days from the first form, so the defaults expected below
  // prove that empty fields overwrite stored values instead of leaving them alone.
  ASSERT_TRUE(ApplyMonitorForm(minimal, m));
  EXPECT_EQ(m.Interval, 60);
  EXPECT_EQ(m.Timeout, kDefaultTimeoutSeconds);
  EXPECT_EQ(m.ExpectedStatus, kDefaultExpectedStatus);
  EXPECT_EQ(m.CertWarningDays, kDefaultCertWarningDays);
  EXPECT_EQ(m.AlertWhen, "exists");
}

TEST(MonitorSettings, StoredZerosAndBrokenSetsMeanTheDefaults) {
  models::WebsiteMonitor old;  // a row from before these settings existed
  EXPECT_EQ(IntervalSecondsOf(old), 0);
  EXPECT_EQ(TimeoutSecondsOf(old), 5);
  EXPECT_EQ(CertWarningDaysOf(old), 7);
  EXPECT_EQ(ExpectedStatusOf(old).Text(), "200-399");
  // Text that doesn't parse must give the default set and not an error or an empty set, which
  // would match no code at all.
  old.ExpectedStatus = "nonsense";
  EXPECT_EQ(ExpectedStatusOf(old).Text(), "200-399");
}

}  // namespace
}  // namespace qm::monitors
