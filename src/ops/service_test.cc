#include "ops/service.h"

#include <gtest/gtest.h>

namespace qm::ops {
namespace {

TEST(Service, UnitTextNamesTheExecutableAndItsDirectoryWithNoFinalLineBreak) {
  EXPECT_EQ(UnitText("quillmere", "/opt/qm/quillmere"),
            "[Unit]\nDescription=quillmere\n\n[Service]\nWorkingDirectory=/opt/qm\n"
            "ExecStart=/opt/qm/quillmere\nRestart=on-failure\nRestartSec=5\nLimitNOFILE=65536\n\n"
            "[Install]\nWantedBy=multi-user.target");
  EXPECT_NE(UnitText("quillmere", "/quillmere").find("WorkingDirectory=/\n"), std::string::npos);
}

TEST(Service, ExistsUnlessTheUnitIsMissing) {
  setenv("QM_SYSTEMD_DIR", "/nonexistent-qm-units", 1);
  EXPECT_FALSE(ServiceExists("quillmere"));
  // A lookup that fails for another reason than absence counts as existing.
  setenv("QM_SYSTEMD_DIR", "/etc/hostname", 1);  // a file, not a directory: ENOTDIR
  EXPECT_TRUE(ServiceExists("quillmere"));
  unsetenv("QM_SYSTEMD_DIR");
  EXPECT_EQ(SystemdDir(), "/etc/systemd/system");
}

}  // namespace
}  // namespace qm::ops
