// A service manager starts the server with a soft limit of 1,024 open files. The server raises
// it to the hard limit at start, so a crowd of idle sockets no longer stops every accept.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <vector>

#include "logs_test_support.h"
#include "support/raw_client.h"

namespace qm::testing::logs {
namespace {

// The "Max open files" soft and hard limits of a running process.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Descriptors, ASoftLimitOf1024IsRaisedAndIdleSocketsDoNotStopServing) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 4096) GTEST_SKIP() << "the hard limit here is only " << mine.rlim_max;
  // The server inherits the soft limit a service manager would give it; the test keeps room
  // for its own sockets in the hard limit.
  rlimit service = mine;
  service.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &service), 0);
  auto server = RunningServer::Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  Source src = CreateSource(*server, "crowd");

  auto [soft, hard] = OpenFileLimits(server->process().pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(idle.back()->ok()) << "connection " << i;
  }
  auto r = Post(*server, "/api/v1/log/" + src.token, "served past 1,100 idle sockets");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(WaitForMessages(*server, src.token, 1).size(), 1u);
}

}  // namespace
}  // namespace qm::testing::logs
