// -install with the unit directory in a temporary folder and a recording `systemctl` on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ops_test_support.h"
#include "support/server_process.h"

namespace qm::testing {
namespace {
namespace fs = std::filesystem;

// Gives each test its own root with the program, a unit directory and a fake systemctl, so an
// install neither writes to the host's unit directory nor calls its service manager.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links in the temporary path are resolved first, because the unit's text is compared
    // with paths built from root_ and a linked spelling could differ.
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(root_ + "/opt/qm");
    fs::create_directories(root_ + "/units");
    fs::create_directories(root_ + "/bin");
    exe_ = root_ + "/opt/qm/quillmere";
    LinkOrCopy(BinaryPath(), exe_);
    // Records its arguments, talks on both outputs (which must not reach ours), and exits
    // with QM_FAKE_SYSTEMCTL_STATUS.
    WriteAll(root_ + "/bin/systemctl",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + root_ +
                 "/systemctl.calls\"\n"
                 "echo systemctl-noise\necho systemctl-noise >&2\n"
                 "exit ${QM_FAKE_SYSTEMCTL_STATUS:-0}\n",
             0755);
  }

  // The folder with the fake comes first on PATH, so it is found before any real systemctl. The
  // given status becomes the fake's exit code.
  ProgramResult Install(const std::string& systemctl_status = "0") {
    return RunProgram(exe_, {"-install"}, root_,
                      {{"QM_SYSTEMD_DIR", root_ + "/units"},
                       {"PATH", root_ + "/bin:/usr/bin:/bin"},
                       {"QM_FAKE_SYSTEMCTL_STATUS", systemctl_status}});
  }

  std::string Unit() const { return root_ + "/units/quillmere.service"; }
  // The fake appends one line per call, so a repeated call would show as a second line.
  std::string Calls() const { return ReadAll(root_ + "/systemctl.calls"); }

  TempDir dir_;
  std::string root_, exe_;
};

TEST_F(InstallTest, WritesTheUnitEnablesItOnceAndASecondRunChangesNothing) {
  auto r = Install();
  EXPECT_EQ(r.status, 0) << r.err;
  // The comparison is exact: both paths follow the folder that holds the program, and no newline
  // ends the last line.
  const std::string expected =
      "[Unit]\nDescription=quillmere\n\n[Service]\nWorkingDirectory=" + root_ +
      "/opt/qm\nExecStart=" + root_ +
      "/opt/qm/quillmere\nRestart=on-failure\nRestartSec=5\nLimitNOFILE=65536\n\n[Install]\n"
      "WantedBy=multi-user.target";
  EXPECT_EQ(ReadAll(Unit()), expected);
  EXPECT_EQ(FileState::Of(Unit()).mode, 0755u);
  EXPECT_EQ(Calls(), "enable quillmere\n");
  // systemctl's output is discarded: only the version line reaches standard output.
  EXPECT_EQ(r.out.find("systemctl-noise"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("systemctl-noise"), std::string::npos) << r.err;

  // The second run must leave the unit as it was, and the call record must still hold a single
  // line.
  auto before = FileState::Of(Unit());
  auto again = Install();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(FileState::Of(Unit()) == before);
  EXPECT_EQ(Calls(), "enable quillmere\n");
}

// The fake's exit code 3 appears in the message, while the program itself exits with 1.
TEST_F(InstallTest, FailingSystemctlEndsWithTheFatalLineAndLeavesNoUnit) {
  auto r = Install("3");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tried to create systemd service but couldn't: exit status 3"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Calls(), "enable quillmere\n");
  // No unit is left behind, so that the next -install tries again instead of doing nothing.
  EXPECT_FALSE(fs::exists(Unit()));
  // The fake succeeds this time, so the same root can be installed after a failed attempt.
  auto retry = Install();
  EXPECT_EQ(retry.status, 0) << retry.err;
  EXPECT_TRUE(fs::exists(Unit()));
}

TEST_F(InstallTest, MissingSystemctlOrUnwritableDirectoryIsFatal) {
  fs::remove(root_ + "/bin/systemctl");
  // PATH holds only the folder just emptied of its systemctl. With the usual system folders on it,
  // a real one could be found and run.
  auto r = RunProgram(exe_, {"-install"}, root_,
                      {{"QM_SYSTEMD_DIR", root_ + "/units"}, {"PATH", root_ + "/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tried to create systemd service but couldn't: "), std::string::npos)
      << r.err;
  // The directory is writable here, so it is the failed enable step that must leave no unit.
  EXPECT_FALSE(fs::exists(Unit()));

  // Both the directory and systemctl are missing now. The message beginning with "open" shows that
  // writing the unit fails before systemctl is tried.
  auto missing_dir =
      RunProgram(exe_, {"-install"}, root_,
                 {{"QM_SYSTEMD_DIR", root_ + "/no-such-dir"}, {"PATH", root_ + "/bin"}});
  EXPECT_EQ(missing_dir.status, 1);
  EXPECT_NE(missing_dir.err.find("tried to create systemd service but couldn't: open "),
            std::string::npos)
      << missing_dir.err;
}

}  // namespace
}  // namespace qm::testing
