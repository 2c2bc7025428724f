/*
 * Checks the fingerprint against known values and against one zlib call over the same bytes, using
 * real temporary files.
 */
#include "ops/crc_file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace qm::ops {
namespace {

// mkstemp creates a unique empty file, which the stream then reopens by name. The stream is a
// temporary, so it is flushed and closed before the path is returned. The caller removes the file.
std::string TempFileWith(const std::string& content) {
  char path[] = "/tmp/qm-crc-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(CRCFile, IsTheIEEECrcAsEightLowerCaseHexDigits) {
  struct Case {
    std::string content, crc;
  };
  std::vector<Case> cases = {
      {"123456789", "cbf43926"},  // the standard check value
      {"", "00000000"},           // leading zeros kept
      {"a", "e8b7be43"},
  };
  // More than one read buffer: the chunks must chain into the CRC of the whole.
  std::string big(3 << 20, 'x');
  // The sixth byte of the second 1 MiB differs, so losing or reordering chunks changes the CRC.
  big[(1 << 20) + 5] = 'y';
  cases.push_back({big, CRCText(static_cast<uint32_t>(
                            crc32(0, reinterpret_cast<const Bytef*>(big.data()), big.size())))});
  for (auto& c : cases) {
    std::string path = TempFileWith(c.content);
    auto crc = CRCFile(path);
    // Removed before the assertions, because a failing ASSERT_TRUE leaves the test at once.
    unlink(path.c_str());
    ASSERT_TRUE(crc) << crc.error().message;
    EXPECT_EQ(*crc, c.crc);
  }
  EXPECT_EQ(CRCText(0xabc), "00000abc");
}

TEST(CRCFile, MissingFileIsAnError) {
  auto crc = CRCFile("/nonexistent/qm-crc");
  ASSERT_FALSE(crc);
  EXPECT_NE(crc.error().message.find("/nonexistent/qm-crc"), std::string::npos);
}

}  // namespace
}  // namespace qm::ops
