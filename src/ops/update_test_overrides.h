#pragma once
// Compiled only into the test variant of the executable (QM_UPDATE_TEST_OVERRIDES, see
// tests/CMakeLists.txt), never into the shipped one: a key taken from the environment
// would let anyone who can set it install unsigned code. The tests need a key pair of
// their own and a short time limit for a server that never answers.
#ifndef QM_UPDATE_TEST_OVERRIDES
#error "update_test_overrides.h is for the test variant only"
#endif
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ops/update.h"

namespace qm::ops {

// QM_UPDATE_TEST_PUBLIC_KEY_FILE: PEM public key replacing the build's;
// QM_UPDATE_TEST_TIMEOUT_MS: the whole-transfer limit;
// QM_UPDATE_TEST_MAX_BYTES: the download and entry size limit (a sanitizer build of this
// executable, packed whole for the same-build test, is larger than the shipped limit).
inline void ApplyUpdateTestOverrides(UpdateConfig& config) {
  if (const char* file = std::getenv("QM_UPDATE_TEST_PUBLIC_KEY_FILE")) {
    std::ifstream in(file);
    std::stringstream pem;
    pem << in.rdbuf();
    config.public_key_pem = pem.str();
  }
  if (const char* ms = std::getenv("QM_UPDATE_TEST_TIMEOUT_MS")) {
    config.limits.total_timeout = std::chrono::milliseconds(std::atol(ms));
  }
  if (const char* bytes = std::getenv("QM_UPDATE_TEST_MAX_BYTES")) {
    config.limits.max_bytes = static_cast<size_t>(std::atoll(bytes));
  }
}

}  // namespace qm::ops
