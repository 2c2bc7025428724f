/*
 * Runs the agent as one thread that alternates between waiting for a stop signal and posting a
 * report, while a Shipping object, created when there are targets, handles logs beside it. The
 * host id comes first because positions and reports both need it. Without a server the loop is
 * skipped and the thread just waits for a signal. The schedule decides when the next report is due
 * and is told the outcome of each one.
 */
#include "agent/agent.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <ctime>

#include "agent/machine.h"
#include "agent/positions.h"
#include "agent/ship.h"
#include "agent/report.h"
#include "agent/schedule.h"
#include "agent/state_file.h"
#include "core/log.h"
#include "strutil/path_escape.h"
#include "timeutil/duration_text.h"

namespace qm::agent {

// Both bodies are read afresh on each call. If the process post fails the whole report counts as
// failed, so a retry posts the host body again too.
Status ReportOnce(Poster& poster, const std::string& host_id, const std::string& version,
                  const Options& o) {
  auto machine = ReadMachineInfo();
  if (!machine) return std::unexpected(machine.error());
  if (auto st = poster.Post("/api/v1/host", HostBody(host_id, version, o.external_ip, *machine));
      !st) {
    return st;
  }
  auto procs = ReadProcesses();
  if (!procs) return std::unexpected(procs.error());
  return poster.Post("/api/v1/proc/" + strutil::PathEscape(host_id), ProcessBody(*procs));
}

Status RunAgent(const Options& o, const std::string& version) {
  auto host_id = LoadOrCreateHostID(o.state_file);
  if (!host_id) return std::unexpected(host_id.error());

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the shipping threads start, so they inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before shipping, so it is destroyed after the object that was handed *positions.
  std::unique_ptr<Positions> positions;
  std::unique_ptr<Shipping> shipping;
  if (!o.targets.empty()) {
    auto p = Positions::Load(o.state_file, *host_id);
    if (!p) return std::unexpected(p.error());
    positions = std::move(*p);
    auto machine = ReadMachineInfo();
    // An unreadable machine leaves the host name empty instead of stopping log shipping.
    std::string host = machine ? machine->hostname : "";
    shipping = std::make_unique<Shipping>(o, *positions, host, "quillmere-agent/" + version);
  }
  if (o.server.empty()) {
    QM_LOG("no --server: the host is not reported, logs are shipped");
    int sig = 0;
    while (sigwait(&stop, &sig) != 0 || (sig != SIGTERM && sig != SIGINT)) {
    }
    QM_LOG("received signal, shutting down");
    return Ok();
  }
  QM_LOG("reporting host {} to {} every {}{}", *host_id, o.server,
         timeutil::FormatDuration(o.interval), o.key.empty() ? "" : " with the agent key");

  Poster poster(o.server, "quillmere-agent/" + version, o.key);
  using Clock = Schedule::Clock;
  Schedule schedule(Clock::now(), std::chrono::nanoseconds(o.interval));
  bool failing = false;
  for (;;) {
    auto wait = schedule.Next() - Clock::now();
    if (wait > Clock::duration::zero()) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      // A wait of 1.5 s is 1,500,000,000 ns and splits into tv_sec 1 and tv_nsec 500,000,000.
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      int sig = sigtimedwait(&stop, nullptr, &ts);
      if (sig == SIGTERM || sig == SIGINT) break;
      if (Clock::now() < schedule.Next()) continue;  // woken early (EINTR)
    }
    auto st = ReportOnce(poster, *host_id, version, o);
    if (!st) {
      QM_LOG("WARN: report failed, will retry: {}", st.error().message);
    } else if (failing) {
      QM_LOG("report accepted again");
    }
    // Updated after the logging above, so "accepted again" appears just on the first success after
    // a failure.
    failing = !st;
    schedule.Done(Clock::now(), static_cast<bool>(st));
  }
  QM_LOG("received signal, shutting down");
  return Ok();
}

}  // namespace qm::agent
