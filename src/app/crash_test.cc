// The crash notifier: a fault in a scheduled job sends the crash message through the default
// channel before the process ends.
#include "app/crash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "alerts/recording_server_test_support.h"
#include "app/panic.h"
#include "core/record.h"
#include "models/all.h"

namespace qm::app {
namespace {

using ::testing::HasSubstr;
using testing::RecordingServer;

// A fresh main database with its tables synchronised and no channels, in a temporary directory of
// its own.
struct MainDb {
  MainDb() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "qm_crash_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of tmpl.
    dir = ::mkdtemp(tmpl.data());
    db = std::move(*sql::Db::Open(dir + "/db.db"));
    EXPECT_TRUE(models::SyncAll(*db));
  }
  ~MainDb() {
    // Members are destroyed only after this body, so without the reset the database would still be
    // open while its directory is deleted.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void AddChannel(const std::string& url, bool active = true) {
    models::NotificationChannel c;
    c.Name = "ops";
    c.Type = "slack_webhook";
    c.SlackWebhook = url;
    c.IsActive = active;
    EXPECT_TRUE(record::Insert(*db, c));
  }
  std::string dir;
  std::unique_ptr<sql::Db> db;
};

// The statement runs in a child process whose recording server the parent cannot query, so the
// pattern matches the request echoed to the child's stderr. The inactive channel is inserted
// first, which shows that age alone does not decide the choice.
TEST(CrashNotifierDeathTest, AFaultInAScheduledJobSendsTheCrashMessageBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RecordingServer server(/*echo=*/true);
        MainDb main;
        main.AddChannel(server.Url("/inactive"), false);
        main.AddChannel(server.Url("/crash-hook"));
        CrashNotifierScope scope(*main.db);
        auto job = OnPanicFn(NotifyOnCrash, [] { throw std::runtime_error("job fault"); });
        std::thread t(job);
        t.join();
      },
      "recording server received /crash-hook .*Quillmere crashed\\. Review logs\\.");
}

TEST(CrashNotifier, SendsNothingBeforeTheDatabaseIsOpenAndLogsAMissingChannel) {
  RecordingServer server;
  ::testing::internal::CaptureStderr();
  NotifyOnCrash("early fault");
  {
    MainDb main;
    CrashNotifierScope scope(*main.db);
    NotifyOnCrash("no channel yet");
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("panic: early fault"));
  EXPECT_THAT(log, HasSubstr("record not found"));
  EXPECT_EQ(server.Count(), 0u);
}

// The scope is destroyed during unwinding, when uncaught_exceptions() is 1 against the 0 stored at
// construction, and that difference triggers the send. main outlives the scope, so the database is
// still open.
TEST(CrashNotifier, AFaultUnwindingThroughStartUpIsReportedWhileTheDatabaseIsOpen) {
  RecordingServer server;
  MainDb main;
  main.AddChannel(server.Url("/start-up"));
  EXPECT_THROW(
      {
        CrashNotifierScope scope(*main.db);
        throw std::runtime_error("start-up fault");
      },
      std::runtime_error);
  ASSERT_EQ(server.Count(), 1u);
  EXPECT_EQ(server.Requests()[0].body,
            R"({"username":"Quillmere Alert","text":"Quillmere crashed. Review logs."})");
  // Afterwards the database is no longer known: the process entry's notifier only logs.
  NotifyOnCrash("after");
  // The scope's destructor swapped the stored pointer for null, so the count stays at 1 although
  // main is still open.
  EXPECT_EQ(server.Count(), 1u);
}

}  // namespace
}  // namespace qm::app
