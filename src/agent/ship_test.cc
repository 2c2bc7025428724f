// Log shipping's parts: options and the configuration file, documents, the file tailer,
// positions in the state file and the unit's reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/batch.h"
#include "agent/file_tail.h"
#include "agent/log_doc.h"
#include "agent/options.h"
#include "agent/positions.h"
#include "agent/service_install.h"
#include "agent/state_file.h"

namespace qm::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory per test, deleted with everything in it when the object goes. Tests declare it
// first, so tailers made later are destroyed, and their files closed, before the directory is
// removed.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "qm_ship_XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so the path is copied to path_ only
    // after the call.
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes `content` and returns the full path. The stream is a temporary, closed at the end of
  // its statement, so the bytes are in the file before a tailer looks. Appending or truncating
  // keeps the same file under the name; only a write after a rename creates a new one, which the
  // rotation tests rely on.
  std::string Write(const std::string& rel, const std::string& content, bool append = false) {
    std::ofstream(Join(rel), std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << content;
    return Join(rel);
  }

 private:
  std::string path_;
};

// Follows one configuration text through ParseOptions, back out through ShippingConfig and in
// again, then checks how flags and file combine and which inputs are refused.
TEST(ShipOptionsTest, TheSourcePageLinePastesIntoTheConfigurationFile) {
  Scratch d;
  const std::string conf = d.Write("agent.conf",
                                   "# pasted from the source page\n"
                                   "server: https://logs.example.com\n"
                                   "ingest_url: https://logs.example.com/api/v1/ingest_json/abc\n"
                                   "file: /var/log/app/*.log\n"
                                   "file = \"/srv/x.log\"\n"
                                   "journal: yes\n"
                                   "\n"
                                   "ingest_url: https://logs.example.com/api/v1/ingest_logs/def\n"
                                   "journal: nginx.service, ssh.service\n"
                                   "multiline: yes\n");
  auto o = ParseOptions({"--config", conf}, {});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->server, "https://logs.example.com");
  // Each ingest_url line opens a target, and the file and journal lines after it belong to that
  // target until the next ingest_url.
  ASSERT_EQ(o->targets.size(), 2u);
  EXPECT_EQ(o->targets[0].url, "https://logs.example.com/api/v1/ingest_json/abc");
  EXPECT_EQ(o->targets[0].files, (std::vector<std::string>{"/var/log/app/*.log", "/srv/x.log"}));
  EXPECT_TRUE(o->targets[0].journal);
  // "journal: yes" means the whole journal, hence no units; a list of names, as in the second
  // target, turns the journal on and narrows it to those units.
  EXPECT_TRUE(o->targets[0].units.empty());
  // The line older pages showed names the same source.
  EXPECT_EQ(o->targets[1].url, "https://logs.example.com/api/v1/ingest_json/def");
  EXPECT_EQ(o->targets[1].units, (std::vector<std::string>{"nginx.service", "ssh.service"}));
  // multiline stands below the second ingest_url but is an option of the whole agent, not of that
  // target.
  EXPECT_TRUE(o->multiline);
  EXPECT_FALSE(o->shipping_from_flags);

  // What -install writes reads back as the same shipping options.
  auto again = ParseOptions({"--config", d.Write("written.conf", ShippingConfig(*o))}, {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->targets, o->targets);
  EXPECT_TRUE(again->multiline);

  // Flags win over the file; shipping flags replace the file's shipping lines.
  o = ParseOptions({"--server", "http://other", "--ingest-url", "http://other/api/v1/ingest_json/t",
                    "--journal-unit", "a.service"},
                   {{"QM_AGENT_CONFIG", conf}});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->server, "http://other");
  // One target, not three: the two from the file are dropped rather than added to. The file is
  // named through the environment here, not by --config.
  ASSERT_EQ(o->targets.size(), 1u);
  EXPECT_TRUE(o->targets[0].journal);
  EXPECT_EQ(o->targets[0].units, std::vector<std::string>{"a.service"});
  EXPECT_TRUE(o->shipping_from_flags);
  // No server is needed to ship logs only; the unit's flags then carry none.
  o = ParseOptions({"--ingest-url", "http://x/api/v1/ingest_json/t", "--file", "/a/*.log"}, {});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(ToFlags(*o)[0], "--interval");

  // Each row is refused with a message containing error_part. A row with a non-empty config is
  // written to a file and parsed through --config in place of its args; the number in ":2:" is the
  // line of that file at fault.
  const struct {
    std::vector<std::string> args;
    std::string config;
    const char* error_part;
  } bad[] = {
      {{"--server", "http://x", "--file", "/a.log"}, "", "needs an --ingest-url before it"},
      {{"--ingest-url", "http://x/t", "--file", "a.log"}, "", "absolute"},
      {{"--ingest-url", "ftp://x/t", "--journal"}, "", "http://"},
      {{"--ingest-url", "http://x/secret-token"}, "", "has no --file or --journal"},
      {{"--ingest-url", "http://x/t", "--journal-unit", "a b"}, "", "unit name"},
      {{"--ingest-url", "http://x/t", "--file", "/a", "--multiline=maybe"}, "", "yes or no"},
      {{}, "server: http://x\ncolour: blue\n", ":2: unknown name \"colour\""},
      {{}, "server http://x\n", ":1: expected"},
      {{"--config", "/nonexistent/agent.conf"}, "", "cannot read"},
  };
  for (const auto& c : bad) {
    auto args = c.args;
    if (!c.config.empty()) args = {"--config", d.Write("bad.conf", c.config)};
    auto r = ParseOptions(args, {});
    ASSERT_FALSE(r) << c.error_part;
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    // An ingest URL is a secret, so a message must not quote it. The row without --file or
    // --journal carries the token this looks for.
    EXPECT_EQ(r.error().message.find("secret-token"), std::string::npos) << "a token in a message";
  }
}

// Checks what Document does to a line's text: which bytes are escaped or replaced, how labels are
// typed, and where an overlong text is cut.
TEST(ShipDocumentTest, LabelsTextAndCuts) {
  // Sized from the arrays themselves: the texts hold a NUL byte.
  static constexpr char kRaw[] = "a \"quote\" \\ tab\t nul\0 bad\xff\xfe euro\xE2\x82\xAC";
  // Each byte that is not valid UTF-8 becomes its own U+FFFD (EF BF BD), so the two bytes ff fe
  // turn into two of them, while the valid three-byte euro sign stays as it is.
  static constexpr char kStored[] =
      "a \"quote\" \\ tab\t nul\0 bad\xEF\xBF\xBD\xEF\xBF\xBD euro\xE2\x82\xAC";
  // The time is in microseconds since the epoch: 1,700,000,000 s is 22:13:20 on 2023-11-14, and
  // the remaining 123,456 µs become the fraction. The third field of the _PID label makes its
  // value a JSON number instead of a string.
  auto doc = Document(1'700'000'000'123'456, {{"host", "h1"}, {"_PID", "42", true}},
                      std::string(kRaw, sizeof kRaw - 1));
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["time"], "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(j["host"], "h1");
  EXPECT_EQ(j["_PID"], 42);
  EXPECT_EQ(j["msg"], std::string(kStored, sizeof kStored - 1));
  // The NUL survives parsing, as checked above, but in the document itself it must be an escape,
  // never a raw byte.
  EXPECT_EQ(std::string(doc).find('\0'), std::string::npos);

  // Long texts: cut to the server's line limit and to one record, never inside a character,
  // also when every byte needs an escape.
  for (const std::string& text : {std::string(10 << 20, 'x'), std::string(3 << 20, '\x01'),
                                  [] {
                                    std::string s;
                                    while (s.size() < 200000) s += "\xE2\x82\xAC";
                                    return s;
                                  }()}) {
    std::string d = Document(0, {{"host", "h"}, {"file", "/var/log/x.log"}}, text);
    EXPECT_LE(d.size(), kMaxDocumentBytes);
    // The cut must also use the space it has. The costliest character here is \x01, six bytes once
    // escaped, so stopping before one that does not fit leaves at most five bytes free, within the
    // margin of 8.
    EXPECT_GT(d.size(), kMaxDocumentBytes - 8);
    auto msg = nlohmann::json::parse(d)["msg"].get<std::string>();
    // A cut inside a euro sign would fail to parse or end in a replacement character; either way
    // the message would no longer be a prefix of the text.
    EXPECT_TRUE(text.starts_with(msg));
  }
}

// Lines the tailer hands over, each Fill followed by Accepted.
std::vector<std::string> Drain(FileTailer& t, std::string* files = nullptr) {
  std::vector<std::string> out;
  // Fill returns false when it adds nothing, which includes a batch that is full, so one round
  // takes one batch at most and the next goes on behind it.
  for (int round = 0; round < 3; ++round) {
    Batch b;
    while (t.Fill(b)) {
    }
    size_t start = 0;
    while (start < b.ndjson.size()) {
      // Every document ends in a newline, and newlines within a message are escaped, so a joined
      // multiline record still counts as one line here.
      size_t nl = b.ndjson.find('\n', start);
      auto j = nlohmann::json::parse(b.ndjson.substr(start, nl - start));
      out.push_back(j["msg"]);
      if (files) *files += j["file"].get<std::string>() + " ";
      start = nl + 1;
    }
    // Without this the positions would stay where they were before the batch, and Committed would
    // not show these lines as stored.
    t.Accepted();
  }
  return out;
}

using Lines = std::vector<std::string>;

// Takes one tailer through the life of a log file: lines present at the start, appends, rename and
// create, and truncation in place. Each step depends on the position the one before it left.
TEST(ShipFileTailTest, StartsAtTheEndThenFollowsRotationBothWaysAndTruncation) {
  Scratch d;
  const std::string log = d.Write("app.log", "old 1\nold 2\n");
  FileTailer t({.globs = {d.Join("*.log")}, .host = "h"}, {}, {});
  // No saved positions, no saved globs and no from_beginning: the file counts as old and is taken
  // up at its end, so its two lines are not shipped.
  EXPECT_EQ(Drain(t), Lines{});
  d.Write("app.log", "a\r\n\n   \nb\npartial", true);
  EXPECT_EQ(Drain(t), (Lines{"a", "b"}));  // blank lines skipped, the partial line waits

  // Rename and create: the old file is read to its end through its descriptor, the new one
  // from its start.
  d.Write("app.log", " line\n", true);
  // app.log.1 does not match *.log, so from here on the tailer can reach the old file only through
  // what it already holds open.
  fs::rename(log, d.Join("app.log.1"));
  d.Write("app.log.1", "late write to the old file\n", true);
  d.Write("app.log", "new file\n");
  d.Write("other.log", "a file that appeared\n");
  std::this_thread::sleep_for(300ms);  // the next scan
  std::string files;
  auto got = Drain(t, &files);
  // The order of lines from different files is not part of what is promised, so the result is
  // sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"a file that appeared", "late write to the old file", "new file",
                        "partial line"}));
  EXPECT_EQ(files.find("app.log.1"), std::string::npos) << "the label is the name it was shipped under";

  // Copy and truncate: the file is read again from its start.
  d.Write("app.log", "more\n", true);
  EXPECT_EQ(Drain(t), Lines{"more"});
  // The tailer has read 14 bytes ("new file\nmore\n"), and the file holds only 6 when next
  // drained, so its size falls short of the position. A rewrite that had grown past 14 bytes would
  // not show it this way.
  fs::resize_file(log, 0);
  d.Write("app.log", "after\n", true);
  EXPECT_EQ(Drain(t), Lines{"after"});
}

// Reading moves what the tailer has sent; only Accepted moves what it has committed. A restart
// from the committed positions therefore repeats unstored lines rather than losing them.
TEST(ShipFileTailTest, PositionsAreCommittedOnlyWhenTheBatchIsStored) {
  Scratch d;
  const std::string log = d.Write("app.log", "one\ntwo\n");
  auto size_of = [&] { return static_cast<int64_t>(fs::file_size(log)); };
  std::map<FileId, FilePosition> saved;
  {
    FileTailer t({.globs = {log}, .host = "h", .from_beginning = true}, {}, {});
    Batch b;
    EXPECT_TRUE(t.Fill(b));
    EXPECT_EQ(b.documents, 2u);
    EXPECT_EQ(t.Committed().begin()->second.offset, 0);  // not stored yet
    t.Accepted();
    // The saved offset is 8, the length of "one\ntwo\n". Both tailers built further down start
    // from this copy.
    saved = t.Committed();
    EXPECT_EQ(saved.begin()->second.offset, size_of());
    d.Write("app.log", "three\n", true);
    Batch lost;
    EXPECT_TRUE(t.Fill(lost));  // read, but never stored: the tailer is gone before a 2xx
  }
  d.Write("app.log", "four\n", true);
  FileTailer again({.globs = {log}, .host = "h"}, saved, {log});
  // "three" was read once already but lies behind offset 8, so it comes again, together with the
  // line written while no tailer ran.
  EXPECT_EQ(Drain(again), (Lines{"three", "four"}));

  // A file already known but shorter than its position was truncated while the agent was away.
  fs::resize_file(log, 0);
  d.Write("app.log", "x\n", true);
  // Two bytes in the file against a saved offset of 8.
  FileTailer third({.globs = {log}, .host = "h"}, saved, {log});
  EXPECT_EQ(Drain(third), Lines{"x"});

  // A batch holds at most 1 MiB; what does not fit waits for the next one.
  std::string many;
  // Each line is 40 to 44 bytes, about 1.3 million bytes in all, so the text alone exceeds 1 MiB
  // before any JSON is put around it.
  for (int i = 0; i < 30000; ++i) many += "a line of about fifty bytes, numbered " + std::to_string(i) + "\n";
  d.Write("app.log", many, true);
  Batch b;
  while (third.Fill(b)) {
  }
  EXPECT_TRUE(b.full);
  EXPECT_LE(b.ndjson.size(), Batch::kMaxBytes);
  third.Accepted();
  // Accepted commits just what went into the batch, so the offset stops short of the end and the
  // remaining lines are still to be read.
  EXPECT_LT(third.Committed().begin()->second.offset, size_of());
}

// The rotation happens between two tailers, so there is no open descriptor to follow: the saved id
// and path have to lead to the renamed file.
TEST(ShipFileTailTest, AFileRotatedWhileStoppedIsReadToItsEnd) {
  Scratch d;
  const std::string log = d.Write("app.log", "");
  std::map<FileId, FilePosition> saved;
  {
    FileTailer t({.globs = {d.Join("*.log")}, .host = "h"}, {}, {});
    d.Write("app.log", "stored\n", true);
    EXPECT_EQ(Drain(t), Lines{"stored"});
    saved = t.Committed();
  }
  d.Write("app.log", "written before the rotation\n", true);
  fs::rename(log, d.Join("app.log.1"));
  d.Write("app.log", "in the new file\n");
  // A glob added since is new: its files start at their end.
  d.Write("notes.txt", "history\n");
  // The last argument lists the globs known from the run before. Only *.log is in it, so the new
  // app.log is read from its start, while notes.txt, matched by the unknown *.txt, is taken up at
  // its end and "history" is not shipped.
  FileTailer again({.globs = {d.Join("*.log"), d.Join("*.txt")}, .host = "h"}, saved,
                   {d.Join("*.log")});
  std::string files;
  auto got = Drain(again, &files);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"in the new file", "written before the rotation"}));
  // Both lines carry the name app.log: the renamed file matches neither glob and keeps the path
  // saved with its position.
  EXPECT_EQ(files, log + " " + log + " ");
  d.Write("notes.txt", "fresh\n", true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Drain(again), Lines{"fresh"});
}

// A line starting with a space or tab belongs to the record before it. A record is complete when
// the next unindented line arrives or, failing that, once the file has been quiet for a while.
TEST(ShipFileTailTest, MultilineJoinsIndentedLines) {
  Scratch d;
  const std::string log = d.Write("app.log", "");
  FileTailer t({.globs = {log}, .host = "h", .multiline = true}, {}, {});
  d.Write("app.log",
          "Exception: boom\n  at a()\n\tat b()\nnext line\n  its detail\n", true);
  // "next line" closes the first record but is itself held back, since more indented lines could
  // still follow.
  EXPECT_EQ(Drain(t), Lines{"Exception: boom\n  at a()\n\tat b()"});
  std::this_thread::sleep_for(600ms);  // quiet: the last record is complete
  EXPECT_EQ(Drain(t), Lines{"next line\n  its detail"});
}

// Host id and positions share one state file, so writing either must leave the other readable.
// Paths and globs with a blank in them have to come back whole.
TEST(ShipPositionsTest, KeptBesideTheHostIdAcrossLoads) {
  Scratch d;
  const std::string state = d.Join("state");
  auto id = LoadOrCreateHostID(state);
  ASSERT_TRUE(id);
  auto p = Positions::Load(state, *id);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->SaveFiles("t1", {{{1, 2}, {300, "/var/log/a b.log"}}}));
  ASSERT_TRUE((*p)->SaveJournal("t2", "s=abc;i=1"));
  ASSERT_TRUE((*p)->SaveGlobs("t1", {"/var/log/*.log", "/srv/a b/*.log"}));
  // A changed id would make the agent appear as a new host after each saved position.
  EXPECT_EQ(*LoadOrCreateHostID(state), *id);
  auto q = Positions::Load(state, *id);
  // q is loaded from disk while p still exists, so it shows what p wrote and not what p holds in
  // memory.
  ASSERT_TRUE(q);
  auto files = (*q)->Files("t1");
  ASSERT_EQ(files.size(), 1u);
  // operator[] would add an empty entry for a missing id; the size check above comes first, and
  // the offset of 300 rules that out as well.
  EXPECT_EQ(files[(FileId{1, 2})].offset, 300);
  EXPECT_EQ(files[(FileId{1, 2})].path, "/var/log/a b.log");
  EXPECT_EQ((*q)->JournalCursor("t2"), "s=abc;i=1");
  EXPECT_EQ((*q)->Globs("t1"), (std::set<std::string>{"/var/log/*.log", "/srv/a b/*.log"}));
  // The URLs differ only in their token, and their positions must still not be mixed.
  EXPECT_NE(TargetKey("http://x/api/v1/ingest_json/a"), TargetKey("http://x/api/v1/ingest_json/b"));
}

// Checks the unit's text only; nothing is installed or started. The lines are compared whole, up
// to the newline where more could follow.
TEST(ShipInstallTest, TheUnitReadsTheJournalAndTheShippedDirectoriesOnly) {
  for (const auto& [glob, root] : std::vector<std::pair<std::string, std::string>>{
           {"/var/log/nginx/*.log", "/var/log/nginx"},
           {"/var/log/*/error.log", "/var/log"},
           {"/srv/app/app.log", "/srv/app"},
           {"/*.log", "/"}}) {
    // A path without a wildcard gives its directory, not the file, and a wildcard directly under
    // the root gives "/" rather than an empty string.
    EXPECT_EQ(GlobRoot(glob), root) << glob;
  }
  std::string unit = UnitFile("/x", {}, "", "",
                              {.config_file = "/etc/quillmere-agent.conf",
                               .globs = {"/var/log/nginx/*.log", "/srv/app/*.log"},
                               .journal = true});
  // The empty file system over /var/log hides all of it, and the bind mounts bring back just the
  // shipped directory and the journal. The "-" lets the unit start where /var/log/journal does not
  // exist.
  for (const char* line : {"SupplementaryGroups=systemd-journal adm\n",
                           "TemporaryFileSystem=/var/log:ro\n",
                           "BindReadOnlyPaths=\"/var/log/nginx\"\n",
                           "BindReadOnlyPaths=-/var/log/journal\n",
                           "LoadCredential=agent-config:/etc/quillmere-agent.conf\n",
                           "ProtectSystem=strict\n", "DynamicUser=yes\n", "CapabilityBoundingSet=\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  EXPECT_EQ(unit.find("/srv/app"), std::string::npos) << "outside /var/log it is readable already";
  // The journal alone: no log group; no shipping: none of it.
  unit = UnitFile("/x", {}, "", "", {.config_file = "/c", .globs = {}, .journal = true});
  // The newline right after systemd-journal is what shows that adm is not in the list.
  EXPECT_NE(unit.find("SupplementaryGroups=systemd-journal\n"), std::string::npos) << unit;
  unit = UnitFile("/x", {});
  EXPECT_EQ(unit.find("SupplementaryGroups"), std::string::npos);
  EXPECT_EQ(unit.find("TemporaryFileSystem"), std::string::npos);
}

// Plays an install from flags to the running service: the token goes from the flags into the file,
// from there into the credential, and at no point into the unit.
TEST(ShipInstallTest, ShippingFlagsGoToARootOnlyFileNeverToTheUnit) {
  Scratch d;
  const std::string conf = d.Join("agent.conf");
  auto o = ParseOptions({"--server", "https://logs.example.com", "--ingest-url",
                         "https://logs.example.com/api/v1/ingest_json/s3cret-t0ken", "--file",
                         "/var/log/nginx/*.log", "--journal", "-install"},
                        {});
  ASSERT_TRUE(o) << o.error().message;
  // The options came as flags, so this call writes `conf` itself; the file does not exist before.
  auto reads = ShippingReads(*o, conf);
  ASSERT_TRUE(reads) << reads.error().message;
  EXPECT_EQ(reads->config_file, conf);
  EXPECT_TRUE(reads->journal);
  EXPECT_EQ(reads->globs, std::vector<std::string>{"/var/log/nginx/*.log"});
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The service reads the file back as its credential: the same targets.
  fs::create_directories(d.Join("creds"));
  fs::copy_file(conf, d.Join("creds/agent-config"));
  // ToFlags leaves the shipping options out, so the targets compared below can only have come from
  // the copied credential.
  auto under_unit = ParseOptions(ToFlags(*o), {{"CREDENTIALS_DIRECTORY", d.Join("creds")}});
  ASSERT_TRUE(under_unit) << under_unit.error().message;
  EXPECT_EQ(under_unit->targets, o->targets);
  std::string unit = UnitFile("/x", ToFlags(*o), "", "", *reads);
  EXPECT_EQ(unit.find("s3cret"), std::string::npos) << unit;

  // Flags beside a configuration file that exists are refused; the file alone is handed over.
  o = ParseOptions({"--config", conf, "--ingest-url", "http://x/api/v1/ingest_json/t", "--journal"}, {});
  // Parsing accepts the mix, because a normal run lets flags win; it is ShippingReads that refuses
  // it.
  ASSERT_TRUE(o);
  EXPECT_FALSE(ShippingReads(*o, d.Join("other.conf")));
  o = ParseOptions({"--config", conf}, {});
  ASSERT_TRUE(o);
  reads = ShippingReads(*o, d.Join("other.conf"));
  ASSERT_TRUE(reads);
  EXPECT_EQ(reads->config_file, conf);
  // With the options read from a file, that file is handed over as it is and the second path stays
  // unused.
  EXPECT_FALSE(fs::exists(d.Join("other.conf")));
}

}  // namespace
}  // namespace qm::agent
