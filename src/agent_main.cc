// The host agent's entry: options, the version line, -install or the report loop.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/options.h"
#include "agent/service_install.h"
#include "build_info.h"
#include "core/log.h"

// POSIX defines this array but does not require a header to declare it, hence the declaration
// here.
extern char** environ;

int main(int argc, char** argv) {
  using namespace qm::agent;
  std::map<std::string, std::string> env;
  // The array ends with a null pointer. Only the first '=' splits an entry, so "A=b=c" gives A the
  // value "b=c"; an entry without '=' is skipped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto opts = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), env);
  if (!opts) {
    std::cerr << opts.error().message << "\n";
    PrintUsage(std::cerr);
    return 2;
  }
  if (opts->help) {
    PrintUsage(std::cout);
    return 0;
  }
  std::printf("Quillmere agent version: %s %s\n", qm::build::kVersion, qm::build::kBuildDate);
  // Standard output is block-buffered when it is not a terminal, so without the flush the line
  // could stay in the buffer while the report loop runs.
  std::fflush(stdout);
  if (opts->version) return 0;

  if (opts->install) {
    auto self = SelfPath();
    if (!self) QM_FATAL("{}", self.error().message);
    std::string writable;
    auto state_dir = std::filesystem::path(opts->state_file).parent_path().string();
    // `writable` stays empty while the state file sits in the default directory; only another
    // directory is handed on.
    if (state_dir != std::filesystem::path(kDefaultStateFile).parent_path().string()) {
      writable = state_dir;
    }
    // The key goes to the service as a systemd credential, never into the unit text.
    std::string key_file;
    if (!opts->key_file.empty()) {
      // A relative path holds only for the directory -install runs in, so it is made absolute
      // before it goes to the service.
      key_file = std::filesystem::absolute(opts->key_file).string();
    } else if (!opts->key.empty()) {
      QM_FATAL("-install takes the agent key from a file: give --key-file PATH");
    }
    auto reads = ShippingReads(*opts, kDefaultConfigFile);
    if (!reads) QM_FATAL("{}", reads.error().message);
    auto st = InstallService("/etc/systemd/system", "systemctl", *self, ToFlags(*opts), writable,
                             key_file, *reads);
    if (!st) QM_FATAL("install failed: {}", st.error().message);
    return 0;
  }

  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto st = RunAgent(*opts, qm::build::kVersion);
  curl_global_cleanup();
  if (!st) QM_FATAL("{}", st.error().message);
  return 0;
}
