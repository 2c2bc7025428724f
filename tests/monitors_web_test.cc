// Website monitor pages through the real server: creation with its required fields, edit and
// update, results, removal, and ids that select nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

#include <sqlite3.h>

#include <thread>

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Follows monitor 1 through its whole life against a local site. The steps depend on each other:
// the edit, the result page and the removal all use the ids that the first creation and the first
// check produce in a fresh database.
TEST(WebsiteMonitorPages, CreateEditCheckAndRemove) {
  RecordingServer site;
  site.SetAnswer(200, "<p>In Stock</p>");
  RunningServer::Options opts;
  // Shortens the pause between scheduler runs so that the first check arrives within the test's
  // time.
  opts.env["QM_TEST_MONITOR_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);

  auto form = server->AdminGet("/website_monitors/new");
  ASSERT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("Friendly Name"));
  EXPECT_THAT(form.body, HasSubstr("URL (or IP)"));
  // A refused creation answers 200 with the form again, the entered name still in it, and stores
  // no row.
  auto missing = server->AdminPostForm("/website_monitors/create", "name=Shop&url=");
  EXPECT_EQ(missing.status, 200);
  EXPECT_THAT(missing.body, HasSubstr("Please fill out all required fields"));
  EXPECT_THAT(missing.body, HasSubstr("value=\"Shop\""));
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from website_monitors"), "0");

  auto created = server->AdminPostForm("/website_monitors/create",
                                       "name=%3Cb%3EShop&url=" + text::QueryEscape(site.Url("/shop")));
  // On success the answer is a 200 whose hx-redirect header tells htmx where to go; a 3xx would be
  // followed inside the background request. The update further down answers with an ordinary 303
  // and a location header instead.
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.Header("hx-redirect"), "/website_monitors");
  auto list = server->AdminGet("/website_monitors");
  // The posted name decodes to "<b>Shop". It must appear escaped in the list, and the next check
  // makes sure that the raw tag is absent.
  EXPECT_THAT(list.body, HasSubstr("href=\"/website_monitor/1\">&lt;b&gt;Shop</a>"));
  EXPECT_THAT(list.body, Not(HasSubstr("<b>Shop")));

  // Result 1, opened further down, comes from this first check, so the site has to see a request
  // before the test goes on.
  ASSERT_TRUE(site.WaitFor(1));
  auto edit = server->AdminGet("/website_monitor/1/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("action=\"/website_monitor/1/update\""));
  auto saved = server->AdminPostForm("/website_monitor/1/update",
                                     "name=Shop&url=" + text::QueryEscape(site.Url("/shop")) +
                                         "&keyword=in+stock&alert_when=not_exists&case_sensitive=on");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("location"), "/website_monitors");
  // The form value "in+stock" is stored with a space, and the checkbox value "on" is stored as 1.
  EXPECT_EQ(PeekText(server->DbPath(), "select name || '|' || keyword || '|' || alert_when || '|' || case_sensitive from website_monitors"),
            "Shop|in stock|not_exists|1");
  EXPECT_THAT(server->AdminGet("/website_monitor/1/edit").body, HasSubstr("value=\"not_exists\" selected"));

  auto show = server->AdminGet("/website_monitor/1");
  ASSERT_EQ(show.status, 200);
  EXPECT_THAT(show.body, HasSubstr("href=\"/website_monitor_log/1\""));
  auto result = server->AdminGet("/website_monitor_log/1");
  ASSERT_EQ(result.status, 200);
  EXPECT_THAT(result.body, HasSubstr("127.0.0.1"));
  EXPECT_THAT(result.body, HasSubstr("HTTP/1.1 GET " + site.Url("/shop")));

  // An id that is not a number and an id without a row are answered alike, with 404.
  for (const char* path : {"/website_monitor/abc/edit", "/website_monitor/99/edit", "/website_monitor_log/abc"}) {
    EXPECT_EQ(server->AdminGet(path).status, 404) << path;
  }
  // The form has no url, which for an existing monitor would be a 400. The 404 shows that the
  // unknown id decides the answer before the fields do.
  EXPECT_EQ(server->AdminPostForm("/website_monitor/99/update", "name=x").status, 404);

  auto removed = server->AdminForm("DELETE", "/website_monitor/1");
  EXPECT_EQ(removed.Header("hx-redirect"), "/website_monitors");
  // The closing quote ties the match to a link that ends in this id, so a link to monitor 10 would
  // not match.
  EXPECT_THAT(server->AdminGet("/website_monitors").body, Not(HasSubstr("/website_monitor/1\"")));
  // Removing the monitor must also take its results out of use; rows that remain count as removed
  // once deleted_at is set.
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from website_monitor_logs where deleted_at is null"), "0");
  EXPECT_EQ(server->Stop(), 0);
}

// Saves every field once with good values, then tries bad values one at a time against that stored
// row. No check result is asserted, so it does not matter whether anything answers at the
// monitor's address.
TEST(WebsiteMonitorPages, EveryFieldIsEditableAndCheckedOnSave) {
  RunningServer::Options opts;
  auto server = RunningServer::Start(opts);
  ASSERT_EQ(server->AdminPostForm("/website_monitors/create", "name=Shop&url=http%3A%2F%2F127.0.0.1%3A9%2F")
                .Header("hx-redirect"),
            "/website_monitors");
  // Stored with the defaults the edit page then shows.
  EXPECT_EQ(PeekText(server->DbPath(), "select interval || '|' || timeout || '|' || expected_status || '|' || cert_warning_days from website_monitors"),
            "60|5|200-399|7");
  auto edit = server->AdminGet("/website_monitor/1/edit");
  // The interval is stored in seconds but edited in minutes, so the stored 60 appears as 1. The
  // timeout has the same unit in both places.
  for (const char* field : {"name=\"interval_minutes\" value=\"1\"", "name=\"timeout_seconds\" value=\"5\"",
                            "name=\"expected_status\" value=\"200-399\"", "name=\"cert_warning_days\" value=\"7\""}) {
    EXPECT_THAT(edit.body, HasSubstr(field));
  }
  const std::string all =
      "name=Shop+2&url=http%3A%2F%2F127.0.0.1%3A9%2Fshop&keyword=Sold&alert_when=not_exists&case_sensitive=on"
      "&interval_minutes=15&timeout_seconds=12&expected_status=200-299%2C+301&cert_warning_days=30";
  auto saved = server->AdminPostForm("/website_monitor/1/update", all);
  EXPECT_EQ(saved.status, 303);
  const std::string columns =
      "select name || '|' || url || '|' || keyword || '|' || alert_when || '|' || case_sensitive || '|' || "
      "interval || '|' || timeout || '|' || expected_status || '|' || cert_warning_days from website_monitors";
  // What the row must hold after the save: 15 minutes become 900 seconds, "on" becomes 1, and the
  // status list "200-299, 301" loses its space. The loop below compares against this same text
  // after each refused update.
  const std::string stored = "Shop 2|http://127.0.0.1:9/shop|Sold|not_exists|1|900|12|200-299,301|30";
  EXPECT_EQ(PeekText(server->DbPath(), columns), stored);
  EXPECT_THAT(server->AdminGet("/website_monitor/1").body,
              HasSubstr("Checked every 15 minutes &middot; timeout 12 s &middot; expected status 200-299,301 "
                        "&middot; certificate warning 30 days"));
  edit = server->AdminGet("/website_monitor/1/edit");
  for (const char* field : {"value=\"Shop 2\"", "value=\"http://127.0.0.1:9/shop\"", "value=\"Sold\"",
                            "value=\"not_exists\" selected", "name=\"case_sensitive\" checked",
                            "name=\"interval_minutes\" value=\"15\"", "name=\"timeout_seconds\" value=\"12\"",
                            "name=\"expected_status\" value=\"200-299,301\"", "name=\"cert_warning_days\" value=\"30\""}) {
    EXPECT_THAT(edit.body, HasSubstr(field));
  }

  // Each change is written as "&field=value", and message is a part of the error text expected for
  // it. The numeric cases lie just outside their ranges, such as 0 and 61 for an interval of 1 to
  // 60.
  struct Bad {
    std::string change, message;
  } bad[] = {
      {"&interval_minutes=0", "from 1 to 60"},   {"&interval_minutes=61", "from 1 to 60"},
      {"&timeout_seconds=31", "from 1 to 30"},   {"&expected_status=2xx", "is not a status code"},
      {"&cert_warning_days=0", "from 1 to 365"}, {"&url=", "Please fill out all required fields"},
  };
  for (const auto& b : bad) {
    // The full form with one field changed.
    std::string body = all;
    // Takes the field name between "&" and "=": in "&interval_minutes=0" the "=" is at position
    // 17, so 16 characters are taken from position 1.
    std::string key = b.change.substr(1, b.change.find('=') - 1);
    // The field must already be in the full form: if it were not found, replace would throw for a
    // position past the end. A new case therefore needs its field in the form text above.
    auto at = body.find(key + "=");
    auto end = body.find('&', at);
    // cert_warning_days is the last field, so no "&" follows it and the replacement runs to the
    // end of the text. The "&" before the field stays in place, which is why the one in the change
    // is dropped. For "&url=" the whole address gives way to an empty value.
    body.replace(at, (end == std::string::npos ? body.size() : end) - at, b.change.substr(1));
    auto r = server->AdminPostForm("/website_monitor/1/update", body);
    // Unlike a refused creation, which answers 200, a refused update answers 400.
    EXPECT_EQ(r.status, 400) << b.change;
    EXPECT_THAT(r.body, HasSubstr(b.message)) << b.change;
    EXPECT_THAT(r.body, HasSubstr("value=\"Shop 2\"")) << "the entered values stay in the form";
    // All nine columns are compared, so a partly applied update would show up too.
    EXPECT_EQ(PeekText(server->DbPath(), columns), stored) << b.change;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// The site answers 500 throughout. The first half shows that a monitor that is not due is left
// alone; the second makes it due at every run and waits for the alert.
TEST(WebsiteMonitorPages, TheSchedulerHonoursIntervalsAndAnUnexpectedStatusAlerts) {
  RecordingServer site;
  site.SetAnswer(500, "broken");
  RunningServer::Options opts;
  opts.env["QM_TEST_MONITOR_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);
  server->AdminPostForm("/website_monitors/create", "name=every+minute&url=" + text::QueryEscape(site.Url("/minute")));
  ASSERT_TRUE(site.WaitFor(1));
  // Runs every 200 ms, but a 1-minute monitor is not due again within the minute.
  std::this_thread::sleep_for(1500ms);
  // About seven runs fit into the pause, yet the site has seen only the first check.
  EXPECT_EQ(site.Count(), 1u);
  // That check already got a 500, but runs in which the monitor is not due raise no alert for it.
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from alerts"), "0");

  // A monitor stored before intervals existed (0) is checked at every run; its 500 is outside
  // the default 200-399 and alerts once, on the run after the check that saw it.
  {
    // Opening with READWRITE and without CREATE fails on a wrong path instead of making an empty
    // database there.
    auto db = sql::Db::Open(server->DbPath(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Run("pragma busy_timeout = 10000"));
    ASSERT_TRUE((*db)->Run("update website_monitors set interval = 0, expected_status = '' where id = 1"));
  }
  // The count includes the request from the first half, so this waits for three more checks.
  ASSERT_TRUE(site.WaitFor(4));
  // A request reaching the site does not mean that its alert is stored yet, so the table is polled
  // for up to 20 s. If the time runs out, the expectations below report the failure.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (PeekText(server->DbPath(), "select count(*) from alerts") == "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // The tag ends in the monitor's id. A second alert would add another tag after a comma, so the
  // exact match also proves that repeated 500s raise just one.
  EXPECT_EQ(PeekText(server->DbPath(), "select group_concat(tag) from alerts"), "website-monitor-status-1");
  EXPECT_EQ(PeekText(server->DbPath(), "select message from alerts"),
            "Unexpected status 500 from \"" + site.Url("/minute") + "\" (expected 200-399)");
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
