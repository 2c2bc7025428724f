// -update against a local file server: a signed archive replaces the executable; the same
// build, a bad or missing signature, a server that never answers and an archive without
// the executable leave it untouched. The tests run the test variant of the executable
// (built with QM_UPDATE_TEST_OVERRIDES), which takes its release key from the environment;
// the shipped executable never does, which the last test checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <optional>

#include "core/text.h"
#include "ops_test_support.h"
#include "support/file_server.h"
#include "support/server_process.h"

namespace qm::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kArchivePath = "/quillmere-linux-amd64.zip";
constexpr const char* kNewBuildLine =
    "Quillmere version: new-build-1893456000-2030-01-01 2030-01-01";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shell("openssl genpkey -algorithm ed25519 -out " + dir_.Join("release.key"));
    Shell("openssl pkey -in " + dir_.Join("release.key") + " -pubout -out " +
          dir_.Join("release.pub"));
    Shell("openssl genpkey -algorithm ed25519 -out " + dir_.Join("other.key"));
    fs::create_directories(dir_.Join("app"));
    fs::create_directories(dir_.Join("stage"));
    exe_ = dir_.Join("app/quillmere");
    fs::copy_file(QM_UPDATE_VARIANT, exe_);
    chmod(exe_.c_str(), 0755);
    // An old modification time, so that any rewrite shows.
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(exe_.c_str(), old);
  }

  // A ZIP of the named files (stored, in this order), made with the zip program.
  std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string stage = dir_.Join("stage");
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::string names;
    for (auto& [name, content] : files) {
      WriteAll(stage + "/" + name, content, 0755);
      names += " '" + name + "'";
    }
    const std::string zip = dir_.Join("archive.zip");
    fs::remove(zip);
    Shell("cd " + stage + " && zip -q -0 " + zip + names);
    return ReadAll(zip);
  }

  // The raw 64-byte signature as `openssl pkeyutl -sign -rawin` makes it (docs/releases.md).
  std::string Sign(const std::string& archive, const std::string& key = "release.key") {
    WriteAll(dir_.Join("to-sign.zip"), archive);
    Shell("openssl pkeyutl -sign -rawin -inkey " + dir_.Join(key) + " -in " +
          dir_.Join("to-sign.zip") + " -out " + dir_.Join("to-sign.sig"));
    return ReadAll(dir_.Join("to-sign.sig"));
  }

  void Publish(const std::string& archive, std::optional<std::string> signature) {
    server_.Set(kArchivePath, archive);
    if (signature) server_.Set(std::string(kArchivePath) + ".sig", *signature);
  }

  std::map<std::string, std::string> Env() {
    return {{"QM_UPDATE_URL", server_.Url(kArchivePath)},
            {"QM_UPDATE_TEST_PUBLIC_KEY_FILE", dir_.Join("release.pub")}};
  }

  ProgramResult Update(std::map<std::string, std::string> extra = {}) {
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    return RunProgram(exe_, {"-update"}, dir_.Join("app"), env);
  }

  static std::string NewBuildScript() {
    return std::string("#!/bin/sh\necho '") + kNewBuildLine + "'\n";
  }

  TempDir dir_;
  FileServer server_;
  std::string exe_;
};

TEST_F(UpdateTest, SignedArchiveReplacesTheExecutableWhichThenRunsTheNewBuild) {
  // A leftover from an earlier failed run is replaced, not appended to or refused.
  WriteAll(exe_ + "_", "leftover", 0600);
  std::string archive = MakeArchive({{"README.txt", "notes"}, {"quillmere", NewBuildScript()}});
  // Published as Base64 text with a line break, as many tools print it.
  Publish(archive, text::Base64Encode(Sign(archive)) + "\n");

  auto r = Update();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("downloaded quillmere for linux-amd64"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("hash: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("already latest version"), std::string::npos);

  EXPECT_EQ(ReadAll(exe_), NewBuildScript());
  EXPECT_EQ(FileState::Of(exe_).mode, 0755u);
  EXPECT_FALSE(fs::exists(exe_ + "_"));
  auto v = RunProgram(exe_, {"-v"}, dir_.Join("app"));
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(kNewBuildLine) + "\n");
}

TEST_F(UpdateTest, SameBuildSaysAlreadyLatestAndLeavesTheFileUntouched) {
  auto before = FileState::Of(exe_);
  std::string archive = MakeArchive({{"quillmere", before.bytes}});
  Publish(archive, Sign(archive));

  // The archive holds this executable whole; a sanitizer build is larger than the usual limit.
  auto r = Update({{"QM_UPDATE_TEST_MAX_BYTES", std::to_string(archive.size() + (size_t{1} << 20))}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("already latest version\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_TRUE(FileState::Of(exe_) == before);
  EXPECT_FALSE(fs::exists(exe_ + "_"));
}

TEST_F(UpdateTest, ArchivesThatFailTheSignatureCheckReplaceNothing) {
  std::string good = MakeArchive({{"quillmere", NewBuildScript()}});
  std::string tampered = good;
  tampered[tampered.find("new-build")] = 'N';  // same length, same entry CRC field untouched
  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> signature;
    const char* expected;
  };
  std::vector<Case> cases = {
      {"tampered archive", tampered, Sign(good), "signature does not match"},
      {"signed by another key", good, Sign(good, "other.key"), "signature does not match"},
      {"no signature published", good, std::nullopt, "answered status 404"},
      {"signature of the wrong size", good, Sign(good).substr(0, 63), "neither 64 bytes"},
      {"signature that is not Base64", good, std::string(88, '!'), "neither 64 bytes"},
  };
  auto before = FileState::Of(exe_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Remove(std::string(kArchivePath) + ".sig");
    Publish(c.archive, c.signature);
    auto r = Update();
    EXPECT_EQ(r.status, 1);  // a failed update must not read as a success
    EXPECT_NE(r.err.find("ERROR: update failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_TRUE(FileState::Of(exe_) == before);
    EXPECT_FALSE(fs::exists(exe_ + "_"));
  }
}

TEST_F(UpdateTest, ServerThatNeverAnswersEndsInAnErrorAfterTheLimit) {
  server_.Hang(kArchivePath);
  auto before = FileState::Of(exe_);
  auto started = std::chrono::steady_clock::now();
  auto r = Update({{"QM_UPDATE_TEST_TIMEOUT_MS", "1500"}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: update failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_TRUE(FileState::Of(exe_) == before);
}

TEST_F(UpdateTest, ArchiveWithoutTheExecutableSucceedsAndReplacesNothing) {
  // "quillmere-agent" begins like the executable's name but is not the executable.
  std::string archive =
      MakeArchive({{"README.txt", "notes"}, {"quillmere-agent", NewBuildScript()}});
  Publish(archive, Sign(archive));
  auto before = FileState::Of(exe_);
  auto r = Update();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("already latest version"), std::string::npos);
  EXPECT_TRUE(FileState::Of(exe_) == before);
  EXPECT_FALSE(fs::exists(exe_ + "_"));
}

TEST_F(UpdateTest, ShippedExecutableIgnoresTestKeysFromTheEnvironment) {
  const std::string shipped = dir_.Join("app/shipped");
  // A second name for the same file is enough: a replacement is a rename over the name.
  LinkOrCopy(BinaryPath(), shipped);
  auto before = FileState::Of(shipped, false);
  std::string archive = MakeArchive({{"quillmere", NewBuildScript()}});
  Publish(archive, Sign(archive));
  auto r = RunProgram(shipped, {"-update"}, dir_.Join("app"), Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: update failed"), std::string::npos) << r.err;
  EXPECT_TRUE(FileState::Of(shipped, false) == before);
}

}  // namespace
}  // namespace qm::testing
