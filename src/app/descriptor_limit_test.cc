#include "app/descriptor_limit.h"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

TEST(DescriptorLimit, ConnectionCapLeavesRoomForTheStores) {
  struct Case {
    size_t configured, limit, cap;
  } cases[] = {
      {10'000, 1'024, 256},       // a service manager's default: (1024 - 256) / 3
      {10'000, 524'288, 10'000},  // a raised limit leaves the configured cap
      {10'000, 65'536, 10'000},
      {10'000, 32'768, 8'192},    // (32768 - 8192) / 3
      {50, 1'024, 50},            // a smaller configured cap stays
      {10'000, 100, 16},          // a tiny limit still serves a few clients
      {10'000, 0, 10'000},        // unknown limit: as configured
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionCapWithin(c.configured, c.limit), c.cap) << c.limit;
  }
}

}  // namespace
}  // namespace qm::app
