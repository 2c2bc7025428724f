// Website monitor pages through the real server: creation with its required fields, edit and
// update, results, removal, and ids that select nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alerts/recording_server_test_support.h"
#include "core/text.h"
#include "logs_test_support.h"
#include "support/sqlite_peek.h"

namespace qm::testing::logs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WebsiteMonitorPages, CreateEditCheckAndRemove) {
  RecordingServer site;
  site.SetAnswer(200, "<p>In Stock</p>");
  RunningServer::Options opts;
  opts.env["QM_TEST_MONITOR_JOBS_EVERY_MS"] = "200";
  auto server = RunningServer::Start(opts);

  auto form = server->AdminGet("/website_monitors/new");
  ASSERT_EQ(form.status, 200);
  EXPECT_THAT(form.body, HasSubstr("Friendly Name"));
  EXPECT_THAT(form.body, HasSubstr("URL (or IP)"));
  auto missing = server->AdminPostForm("/website_monitors/create", "name=Shop&url=");
  EXPECT_EQ(missing.status, 200);
  EXPECT_THAT(missing.body, HasSubstr("Please fill out all required fields"));
  EXPECT_THAT(missing.body, HasSubstr("value=\"Shop\""));
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from website_monitors"), "0");

  auto created = server->AdminPostForm("/website_monitors/create",
                                       "name=%3Cb%3EShop&url=" + text::QueryEscape(site.Url("/shop")));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.Header("hx-redirect"), "/website_monitors");
  auto list = server->AdminGet("/website_monitors");
  EXPECT_THAT(list.body, HasSubstr("href=\"/website_monitor/1\">&lt;b&gt;Shop</a>"));
  EXPECT_THAT(list.body, Not(HasSubstr("<b>Shop")));

  ASSERT_TRUE(site.WaitFor(1));
  auto edit = server->AdminGet("/website_monitor/1/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_THAT(edit.body, HasSubstr("action=\"/website_monitor/1/update\""));
  auto saved = server->AdminPostForm("/website_monitor/1/update",
                                     "name=Shop&url=" + text::QueryEscape(site.Url("/shop")) +
                                         "&keyword=in+stock&alert_when=not_exists&case_sensitive=on");
  EXPECT_EQ(saved.status, 303);
  EXPECT_EQ(saved.Header("location"), "/website_monitors");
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

  for (const char* path : {"/website_monitor/abc/edit", "/website_monitor/99/edit", "/website_monitor_log/abc"}) {
    EXPECT_EQ(server->AdminGet(path).status, 404) << path;
  }
  EXPECT_EQ(server->AdminPostForm("/website_monitor/99/update", "name=x").status, 404);

  auto removed = server->AdminForm("DELETE", "/website_monitor/1");
  EXPECT_EQ(removed.Header("hx-redirect"), "/website_monitors");
  EXPECT_THAT(server->AdminGet("/website_monitors").body, Not(HasSubstr("/website_monitor/1\"")));
  EXPECT_EQ(PeekText(server->DbPath(), "select count(*) from website_monitor_logs where deleted_at is null"), "0");
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace qm::testing::logs
