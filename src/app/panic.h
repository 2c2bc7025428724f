#pragma once
// Crash protection for the start-up routine and scheduled jobs: an exception that escapes
// `fn` first calls the crash notifier, then propagates so the process still ends
// (std::terminate, non-zero status).
#include <functional>
#include <string>

namespace qm::app {

using Notifier = std::function<void(const std::string& what)>;

void OnPanic(const std::function<void()>& fn, const Notifier& notify);
std::function<void()> OnPanicFn(Notifier notify, std::function<void()> job);

}  // namespace qm::app
