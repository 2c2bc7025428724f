// Transform sandbox latency: p50/p99 of a trivial script through the helper process (what a
// preview pays) against the same script in a fresh interpreter in this process (the
// baseline: the interpreter's own cost), then how long an endless loop takes to come back
// and whether the next call works.
//
//   ninja -C build qm_bench_transform && ./build/bench/transform/qm_bench_transform [binary]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

#include "jsutil/helper.h"
#include "jsutil/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
std::pair<double, double> Percentiles(int n, F&& call) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    call();
    t.push_back(Ms(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* binary = argc > 1 ? argv[1] : QM_DEFAULT_BINARY;
  qm::jsutil::Sandbox sandbox({binary, {qm::jsutil::kHelperArg}, 2, 0});
  const std::string script = "output = input.toUpperCase()";
  sandbox.ProcessString("warm", script, std::chrono::seconds(1));  // starts the helper

  auto [base50, base99] = Percentiles(500, [&] { qm::jsutil::RunScript("abc", script, 128 << 20); });
  auto [box50, box99] = Percentiles(500, [&] { sandbox.ProcessString("abc", script, std::chrono::seconds(1)); });
  std::printf("in-process interpreter: p50 %.3f ms  p99 %.3f ms\n", base50, base99);
  std::printf("sandbox (helper):       p50 %.3f ms  p99 %.3f ms  (%.1fx the in-process p50)\n", box50,
              box99, box50 / base50);

  auto start = Clock::now();
  auto r = sandbox.ProcessString("abc", "while (true) {}", std::chrono::seconds(1));
  double loop_ms = Ms(Clock::now() - start);
  start = Clock::now();
  auto next = sandbox.ProcessString("abc", script, std::chrono::seconds(1));
  double next_ms = Ms(Clock::now() - start);
  std::printf("endless loop returned after %.0f ms (%s); next call %.1f ms -> %s\n", loop_ms,
              r.error.c_str(), next_ms, next.output.c_str());
  return 0;
}
