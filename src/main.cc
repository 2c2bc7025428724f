// Process entry: options, the version line, and dispatch to one command or the server.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/crash.h"
#include "app/options.h"
#include "app/panic.h"
#include "app/process_state.h"
#include "app/reset_password.h"
#include "app/run.h"
#include "build_info.h"
#include "core/log.h"
#include "ops/service.h"
#include "ops/update.h"
#ifdef QM_UPDATE_TEST_OVERRIDES
#include "ops/update_test_overrides.h"
#endif
#include "jsutil/helper.h"
#include "logs/restore.h"

int main(int argc, char** argv) {
  using namespace qm::app;
  // A transform helper started by the server: standard input and output are its pipes.
  if (argc == 2 && std::string_view(argv[1]) == qm::jsutil::kHelperArg) {
    return qm::jsutil::RunTransformHelper(0, 1);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Options opts;
  switch (ParseOptions(args, opts, std::cerr)) {
    case ParseOutcome::kHelp: return 0;
    case ParseOutcome::kError: return 2;
    case ParseOutcome::kOk: break;
  }

  // A peer that goes away must cost a failed write, not the process (libcurl runs with
  // signals off; OpenSSL writes to sockets directly).
  std::signal(SIGPIPE, SIG_IGN);
  // Process-wide, before SQLite is first used: without memory statistics the writers of
  // different log stores no longer take turns on SQLite's global statistics lock.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  // Pages and search results are built in buffers of tens to hundreds of KiB. With the
  // default thresholds each one is mapped fresh and handed back on free, so every request
  // pays page faults for its own output; keeping up to a few MiB per arena avoids that.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);

  std::printf("Quillmere version: %s %s\n", qm::build::kVersion, qm::build::kBuildDate);
  std::fflush(stdout);

  if (opts.version) return 0;
  if (opts.update) {
    auto config = qm::ops::UpdateConfigFromBuild();
#ifdef QM_UPDATE_TEST_OVERRIDES
    qm::ops::ApplyUpdateTestOverrides(config);
#endif
    // A failure ends with status 1, so `quillmere -update && systemctl restart …` can tell;
    // "already latest version" is a success.
    if (auto st = qm::ops::UpdateTheApp(config); !st) {
      QM_LOG("ERROR: update failed: {}", st.error().message);
      return 1;
    }
    return 0;
  }
  if (opts.reset_password) {
    return ResetPassword(std::cin, isatty(STDIN_FILENO) == 1, stdout, stderr);
  }
  if (!opts.restore.empty()) {
    // Before the server would start: the restore refuses while one runs in this directory.
    return qm::logs::RunRestoreCommand(kDataDir, opts.restore);
  }
  if (opts.install) {
    qm::ops::InstallAsService();  // ends the process with status 1 itself on failure
    return 0;
  }

  qm::Status result;
  OnPanic([&] { result = Run(); }, NotifyOnCrash);
  if (!result) QM_FATAL("{}", result.error().message);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks not owned by the start-up routine (requests, job runs) end with the process.
  std::_Exit(0);
}
