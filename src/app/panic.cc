/*
 * Runs work under a catch that reports the fault's text and rethrows the same exception; OnPanicFn
 * defers this in a callable that owns both functions.
 */
#include "app/panic.h"

#include <exception>
#include <string>

namespace qm::app {

void OnPanic(const std::function<void()>& fn, const Notifier& notify) {
  try {
    fn();
  } catch (const std::exception& e) {
    if (notify) notify(e.what());
    throw;
  } catch (...) {
    if (notify) notify("unknown exception");
    throw;
  }
}

std::function<void()> OnPanicFn(Notifier notify, std::function<void()> job) {
  return [notify = std::move(notify), job = std::move(job)] { OnPanic(job, notify); };
}

}  // namespace qm::app
