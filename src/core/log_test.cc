/*
 * Checks the exact line the logger writes by pointing file descriptor 2 at a temporary file during
 * one call and reading the file back.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qm::log {
namespace {

// What QM_LOG writes to stderr for `message`, without the time stamp and source position.
std::string Logged(const std::string& message) {
  // Flushed before and after the swap, so that buffered text goes to the descriptor it was written
  // for.
  fflush(stderr);
  int saved = dup(2);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), 2);
  QM_LOG("{}", message);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  fclose(tmp);
  // The search starts at the file name, so the colons in the time stamp are passed over and the
  // first match is the one after the line number.
  auto colon = out.find(": ", out.find("log_test.cc:"));
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

TEST(Log, EveryMessageIsOneBoundedLine) {
  struct Case {
    std::string message, line;
  } cases[] = {
      {"plain", "plain\n"},
      {"ends with a newline\n", "ends with a newline\n"},
      {"x\n2024/10/11 13:05:09 auth.cc:1: admin password changed",
       "x\\n2024/10/11 13:05:09 auth.cc:1: admin password changed\n"},
      {"cr\rand\x1b[31mescape\x7f", "cr\\rand\\x1b[31mescape\\x7f\n"},
      {"tab\tstays", "tab\tstays\n"},
      {std::string(9000, 'a'), std::string(8192, 'a') + "…(cut, 9000 bytes in all)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logged(c.message), c.line);
}

}  // namespace
}  // namespace qm::log
