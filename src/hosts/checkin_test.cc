/*
 * Checks host and process check-ins from the JSON body down to the rows left in the database. The
 * decoder and guard tests run without a database, while the StoreTest cases share a fixture with
 * an open one and read results back through SQL text or the record layer. No test sleeps: the
 * store tests pass explicit time points, and the budget test moves a variable that its cache reads
 * as the clock. Within a store test the order of calls matters, because later reports act on rows
 * that earlier ones left.
 */
#include "hosts/checkin.h"

#include <gtest/gtest.h>

#include "core/cache.h"
#include "core/environment.h"
#include "core/record.h"
#include "core/timefmt.h"
#include "hosts/checkin_guard.h"
#include "hosts/host_ops.h"
#include "hosts/proc_cleanup.h"
#include "testsupport/main_db.h"

namespace qm::hosts {
namespace {

using std::chrono::minutes;
using testsupport::MainDbTest;

TEST(DecodeHostTest, KeysIgnoreCaseUnknownKeysAreSkippedServerFieldsIgnored) {
  auto h = DecodeHost(R"({"HOST_ID":"h1","HostName":"web-1","uptime":42,"os_version":"Debian 12",
    "kernel_version":"6.1","architecture":"x86_64","qm_agent_version":"1.0","external_ip":"1.2.3.4",
    "max_checkin":5,"is_active":false,"last_seen":"2020-01-01T00:00:00Z","color":"blue",
    "nested":{"a":[1,2]}})");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->HostID, "h1");
  EXPECT_EQ(h->Hostname, "web-1");
  EXPECT_EQ(h->Uptime, 42);
  EXPECT_EQ(h->OSVersion, "Debian 12");
  EXPECT_EQ(h->KernelVersion, "6.1");
  EXPECT_EQ(h->Architecture, "x86_64");
  EXPECT_EQ(h->QMAgentVersion, "1.0");
  EXPECT_EQ(h->ExternalIP, "1.2.3.4");
  // The body sent 5, so 0 shows that the key was dropped and not decoded. UpsertHost supplies the
  // limit when it creates a row.
  EXPECT_EQ(h->MaxCheckin, 0);
}

TEST(DecodeHostTest, Failures) {
  // An empty error_part means the body must decode, and host_id is then what the result must hold.
  // A missing or null host_id is no decoding error: it gives an empty HostID, which HostAPIHandler
  // refuses itself. The last uptime, 18446744073709551615, is 2^64 - 1 and does not fit a signed
  // 64-bit integer, so it must fail and not wrap round.
  const struct {
    const char* body;
    const char* error_part;  // "" = decodes
    const char* host_id;
  } cases[] = {
      {"{}", "", ""},
      {"null", "", ""},
      {R"({"host_id":null})", "", ""},
      {R"({"host_id":"a","HOST_ID":"b"})", "", "b"},  // the last matching key wins
      {"{", "json: parse error", ""},
      {"not json", "json: parse error", ""},
      {R"({"a":1} trailing)", "json: parse error", ""},
      {"[]", "cannot unmarshal array into a host object", ""},
      {R"({"uptime":"3 days"})", "cannot unmarshal string into field \"uptime\" of type integer", ""},
      {R"({"uptime":1.5})", "cannot unmarshal number into field \"uptime\"", ""},
      {R"({"hostname":7})", "cannot unmarshal number into field \"hostname\" of type string", ""},
      {R"({"uptime":18446744073709551615})", "field \"uptime\"", ""},
  };
  for (const auto& c : cases) {
    auto h = DecodeHost(c.body);
    if (std::string(c.error_part).empty()) {
      ASSERT_TRUE(h) << c.body << ": " << h.error().message;
      EXPECT_EQ(h->HostID, c.host_id) << c.body;
    } else {
      ASSERT_FALSE(h) << c.body;
      // Only a part of the message is matched, so the rest of the decoder's text may change
      // without breaking the table.
      EXPECT_NE(h.error().message.find(c.error_part), std::string::npos)
          << c.body << ": " << h.error().message;
    }
  }
}

TEST(DecodeProcsTest, LenientDecoding) {
  EXPECT_TRUE(DecodeProcs("not json").empty());
  EXPECT_TRUE(DecodeProcs(R"({"cmd":"x"})").empty());
  auto p = DecodeProcs(R"([{"PID":7,"Name":"nginx","cmd":"nginx: master","create_time":1700000000,
    "username":"root","host_id":"other"}, 5, {"cmd":"b","pid":"not a number"}])");
  // Three elements went in. The bare 5 is dropped, so p[1] is the third element, which stays
  // although its pid has the wrong type.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].PID, 7);
  EXPECT_EQ(p[0].Name, "nginx");
  EXPECT_EQ(p[0].Cmd, "nginx: master");
  EXPECT_EQ(p[0].CreateTime, 1700000000);
  EXPECT_EQ(p[0].Username, "root");
  // The body named another host. StoreProcs takes the host id as its own argument, so a report
  // cannot choose whose rows it writes.
  EXPECT_EQ(p[0].HostID, "");
  EXPECT_EQ(p[1].Cmd, "b");
  EXPECT_EQ(p[1].PID, 0);
}

class StoreTest : public MainDbTest {
 protected:
  // The result has two layers, a query error outside and a missing row inside. Either one marks
  // the test failed and yields an empty Host, so the caller's comparisons go on without
  // dereferencing nothing.
  models::Host Stored(const std::string& id) {
    auto h = record::First<models::Host>(*db_, "host_id = ?", {id});
    EXPECT_TRUE(h && *h);
    return h && *h ? **h : models::Host{};
  }
};

TEST_F(StoreTest, FirstCheckInCreatesLaterOnesKeepFirstSeenAndTheAdministratorsLimit) {
  auto t0 = std::chrono::system_clock::now() - minutes(10);
  models::Host in;
  in.HostID = "h1";
  in.Hostname = "web-1";
  in.Uptime = 100;
  ASSERT_TRUE(UpsertHost(*db_, in, t0));
  auto h = Stored("h1");
  EXPECT_EQ(h.MaxCheckin, kDefaultMaxCheckin);
  EXPECT_TRUE(h.IsActive);
  // Times are compared in the database's text form, so precision lost in formatting does not count
  // as a difference.
  EXPECT_EQ(timefmt::FormatDbTime(h.FirstSeen), timefmt::FormatDbTime(t0));
  EXPECT_EQ(timefmt::FormatDbTime(h.LastSeen), timefmt::FormatDbTime(t0));

  h.MaxCheckin = 2 * timeutil::kHour;  // the administrator's choice
  ASSERT_TRUE(record::Save(*db_, h));
  in.Hostname = "web-1.renamed";
  in.Uptime = 700;
  auto t1 = t0 + minutes(10);
  ASSERT_TRUE(UpsertHost(*db_, in, t1));
  h = Stored("h1");
  // The second check-in never set MaxCheckin. Neither the default for new rows nor the report's
  // own value may replace the two hours saved above.
  EXPECT_EQ(h.MaxCheckin, 2 * timeutil::kHour);
  EXPECT_EQ(h.Hostname, "web-1.renamed");
  EXPECT_EQ(h.Uptime, 700);
  EXPECT_EQ(timefmt::FormatDbTime(h.FirstSeen), timefmt::FormatDbTime(t0));
  EXPECT_EQ(timefmt::FormatDbTime(h.LastSeen), timefmt::FormatDbTime(t1));
  EXPECT_EQ(Text("SELECT count(*) FROM hosts"), "1");
}

TEST_F(StoreTest, ProcessesKeepTheirFirstValuesAndMoveLastSeen) {
  auto t0 = std::chrono::system_clock::now() - minutes(5);
  std::vector<models::Proc> first(2);
  first[0].Cmd = "/usr/sbin/sshd -D";
  first[0].PID = 100;
  first[0].Name = "sshd";
  first[0].Username = "root";
  first[0].CreateTime = 1000;
  first[1].Cmd = "cron -f";
  first[1].PID = 101;
  ASSERT_TRUE(StoreProcs(*db_, "h1", first, t0));
  // The same command line comes back with every other reported value changed. Host and cmd
  // identify the row, so this must hit the stored sshd row and not add a second one.
  auto restarted = first;
  restarted[0].PID = 555;
  restarted[0].Name = "sshd2";
  restarted[0].Username = "nobody";
  restarted[0].CreateTime = 2000;
  auto t1 = t0 + minutes(1);
  ASSERT_TRUE(StoreProcs(*db_, "h1", {restarted[0]}, t1));
  EXPECT_EQ(Text("SELECT pid || ' ' || name || ' ' || username || ' ' || create_time FROM procs "
                 "WHERE cmd = '/usr/sbin/sshd -D'"),
            "100 sshd root 1000");
  EXPECT_EQ(Text("SELECT last_seen FROM procs WHERE cmd = '/usr/sbin/sshd -D'"),
            timefmt::FormatDbTime(t1));
  EXPECT_EQ(Text("SELECT first_seen FROM procs WHERE cmd = '/usr/sbin/sshd -D'"),
            timefmt::FormatDbTime(t0));
  // The second report did not list cron. A process missing from a report keeps its row and its old
  // last_seen; it is not deleted.
  EXPECT_EQ(Text("SELECT last_seen FROM procs WHERE cmd = 'cron -f'"), timefmt::FormatDbTime(t0));
  // The same command line on another host is another row.
  ASSERT_TRUE(StoreProcs(*db_, "h2", {first[1]}, t1));
  // Two rows belong to h1 and one to h2.
  EXPECT_EQ(Text("SELECT count(*) FROM procs"), "3");
}

TEST_F(StoreTest, AFailingStatementStoresNothingOfTheReport) {
  // The trigger refuses only the second of three entries, so "a" has already been inserted when
  // the failure comes. A count of 0 afterwards therefore proves a rollback, not merely an early
  // stop.
  ASSERT_TRUE(db_->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON procs WHEN NEW.cmd = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<models::Proc> report(3);
  report[0].Cmd = "a";
  report[1].Cmd = "boom";
  report[2].Cmd = "c";
  auto st = StoreProcs(*db_, "h1", report, std::chrono::system_clock::now());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(Text("SELECT count(*) FROM procs"), "0");
  // The connection is usable afterwards.
  report.erase(report.begin() + 1);
  ASSERT_TRUE(StoreProcs(*db_, "h1", report, std::chrono::system_clock::now()));
  EXPECT_EQ(Text("SELECT count(*) FROM procs"), "2");
}

TEST_F(StoreTest, TheHostCapRefusesOnlyNewHosts) {
  auto now = std::chrono::system_clock::now();
  models::Host h;
  for (const char* id : {"h1", "h2"}) {
    h.HostID = id;
    auto stored = UpsertHost(*db_, h, now, /*max_hosts=*/2);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored) << id;
  }
  h.HostID = "h3";
  auto refused = UpsertHost(*db_, h, now, 2);
  // Reaching the cap is not an error: the result holds a value, and that value is false.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // A known host still checks in at the cap.
  h.HostID = "h1";
  h.Hostname = "again";
  // Two of two places are taken, so this passes only because the cap is not applied to a host id
  // already stored.
  auto again = UpsertHost(*db_, h, now + minutes(1), 2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(Text("SELECT group_concat(host_id || '=' || hostname) FROM hosts"), "h1=again,h2=");
  EXPECT_EQ(*HostExists(*db_, "h2"), true);
  EXPECT_EQ(*HostExists(*db_, "h3"), false);
}

TEST_F(StoreTest, AHostKeepsItsNewestProcessesWithinRowsAndBytes) {
  auto t0 = std::chrono::system_clock::now() - minutes(10);
  std::vector<models::Proc> old(4);
  for (size_t i = 0; i < old.size(); ++i) old[i].Cmd = "old-" + std::to_string(i);
  ASSERT_TRUE(StoreProcs(*db_, "h1", old, t0));
  std::vector<models::Proc> fresh(2);
  fresh[0].Cmd = "new-0";
  fresh[1].Cmd = "new-1";
  // Rows: three kept, the two just seen among them.
  ASSERT_TRUE(StoreProcs(*db_, "h1", fresh, t0 + minutes(1), /*max_rows=*/3, /*max_bytes=*/1000));
  // Six rows exist before trimming: four old and two new. With three allowed, both new ones and
  // one old one stay.
  EXPECT_EQ(Text("SELECT count(*) FROM procs WHERE host_id = 'h1'"), "3");
  EXPECT_EQ(Text("SELECT count(*) FROM procs WHERE cmd LIKE 'new-%'"), "2");
  // Bytes: each row holds 5 bytes of cmd + 4 of name; 20 bytes keep two rows.
  for (auto& p : fresh) p.Name = "name";
  // Changed commands are needed here: a stored row keeps its first name, so reporting new-0 again
  // would not have added the 4 name bytes.
  fresh[0].Cmd = "abc-0";
  fresh[1].Cmd = "abc-1";
  // The row limit of 100 is out of reach, so only the bytes decide. The two abc rows take 18 of
  // 20; the next newest row has 5 bytes of cmd and no name, which would make 23.
  ASSERT_TRUE(StoreProcs(*db_, "h1", fresh, t0 + minutes(2), 100, 20));
  EXPECT_EQ(Text("SELECT group_concat(cmd) FROM (SELECT cmd FROM procs WHERE host_id = 'h1' "
                 "ORDER BY cmd)"),
            "abc-0,abc-1");
}

TEST_F(StoreTest, TheCleanupJobRemovesProcessesOfHostsThatAreGone) {
  auto now = std::chrono::system_clock::now();
  models::Host h;
  h.HostID = "kept";
  ASSERT_TRUE(UpsertHost(*db_, h, now));
  std::vector<models::Proc> report(2);
  report[0].Cmd = "a";
  report[1].Cmd = "b";
  ASSERT_TRUE(StoreProcs(*db_, "kept", report, now));
  // StoreProcs does not ask whether the host is stored; ProcAPIHandler does that before calling
  // it. That lets the test create orphan rows directly.
  ASSERT_TRUE(StoreProcs(*db_, "removed", report, now));
  ASSERT_TRUE(StoreProcs(*db_, "never-checked-in", report, now));
  Environment env;
  // Both handles point at the fixture's database, so the job works on the rows just stored
  // whichever one it uses.
  env.DB = db_.get();
  env.GDB = db_.get();
  removeOrphanProcsTask(env);
  EXPECT_EQ(Text("SELECT group_concat(DISTINCT host_id) FROM procs"), "kept");
  EXPECT_EQ(Text("SELECT count(*) FROM procs"), "2");
  auto again = RemoveOrphanProcs(*db_);
  ASSERT_TRUE(again);
  // A second run finds nothing left to remove, so the job can be repeated without touching the
  // kept host's rows.
  EXPECT_EQ(*again, 0);
}

TEST(CheckinGuardTest, AddressBuckets) {
  struct Case {
    const char* ip;
    const char* bucket;
  };
  // For IPv6 the last 8 bytes are zeroed, so 2001:db8:1:2 followed by anything shares one bucket
  // and ::1 becomes ::/64. The mapped address is reduced to its last four bytes. Text without a
  // colon is returned unchanged, whether or not it is an address.
  for (const Case& c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2::ffff", "2001:db8:1:2::/64"}, Case{"::1", "::/64"},
                        Case{"::ffff:192.0.2.9", "192.0.2.9"},
                        Case{"not an address", "not an address"}}) {
    EXPECT_EQ(AddressBucket(c.ip), c.bucket) << c.ip;
  }
}

TEST(CheckinGuardTest, NewHostBudgetPerAddressAndWindow) {
  Cache::Clock::time_point t = Cache::Clock::now();
  // The lambda captures t by reference, so each later step of t moves the cache's own clock
  // together with the `now` passed to the calls.
  Cache cache(std::chrono::minutes(5), [&t] { return t; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TakeNewHostBudget(cache, "192.0.2.1", 3, t)) << i;
  EXPECT_FALSE(TakeNewHostBudget(cache, "192.0.2.1", 3, t));
  EXPECT_TRUE(TakeNewHostBudget(cache, "192.0.2.2", 3, t));  // another address
  // Another address in the same /64 shares the budget.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(TakeNewHostBudget(cache, "2001:db8::1", 3, t));
  EXPECT_FALSE(TakeNewHostBudget(cache, "2001:db8::2", 3, t));
  t += std::chrono::minutes(59);
  // The window ends 60 minutes after the first counted host, so at 59 minutes the budget is still
  // spent. Refused calls return before writing to the cache and do not push that end back.
  EXPECT_FALSE(TakeNewHostBudget(cache, "192.0.2.1", 3, t));
  t += std::chrono::minutes(2);  // the hour from the first new host has passed
  // At 61 minutes the old window is over and counting starts again from zero.
  EXPECT_TRUE(TakeNewHostBudget(cache, "192.0.2.1", 3, t));
}

}  // namespace
}  // namespace qm::hosts
