#pragma once
// The first run's one-time setup code. Until the administrator's password is set, whoever
// reaches the server first could set it up; the code, printed only on the server's own
// terminal and log, proves that the person at the setup page is the one who started it.
//
// Thread safety: every member may be called from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::web {

class SetupCode {
 public:
  // A new random code: 12 characters from an alphabet without look-alikes (about 55 bits),
  // shown as three groups of four ("K7QM-3XWD-PT9H"). Fails when the random generator does.
  static Result<std::unique_ptr<SetupCode>> Make();
  // An ended code (nothing matches); the state of a server whose password was set before.
  SetupCode() = default;
  explicit SetupCode(std::string code) : code_(std::move(code)) {}

  // The code as shown, "" once ended.
  std::string Text() const;
  bool Active() const { return !Text().empty(); }
  // True when `typed` is the active code; case, blanks and dashes do not matter. Compared in
  // time that does not depend on where they differ.
  bool Matches(std::string_view typed) const;
  // Ends the code for good (the password is set).
  void End();

 private:
  mutable std::mutex mu_;
  std::string code_;  // without dashes
};

}  // namespace qm::web
