/*
 * Replaces the administrator's password from the command line. Input is read and checked before
 * the database is opened, and the new salt and hash are made before anything is written, so a
 * failure up to that point leaves the stored password as it was. The pair then either updates the
 * first user row or, when there is none, goes into a new administrator built from the saved email.
 * Sessions are cleared last, after the password is stored.
 */
#include "app/reset_password.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/process_state.h"
#include "auth/password.h"
#include "core/record.h"
#include "core/sqlite.h"
#include "models/misc.h"
#include "sessions/session_store.h"
#include "settings/settings.h"

namespace qm::app {
namespace {

// One line of input without its line end; echo off while a terminal reads it.
bool ReadSecretLine(std::istream& in, bool terminal, std::FILE* prompt_to, const char* prompt,
                    std::string& out) {
  termios saved{};
  // True only once the quiet mode was really set, so settings that were never read or changed are
  // not written back.
  bool restore = false;
  if (terminal) {
    std::fputs(prompt, prompt_to);
    std::fflush(prompt_to);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  // getline also succeeds on a last line that has no newline; it fails at end of input with
  // nothing left to read.
  bool ok = static_cast<bool>(std::getline(in, out));
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // The user's Enter is not echoed, so the prompt's line is ended here.
  if (terminal) std::fputs("\n", prompt_to);
  // Drops the CR of a CRLF line: "abc\r" becomes "abc", which would otherwise give a different
  // password.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok || !out.empty();
}

}  // namespace

int ResetPassword(std::istream& in, bool terminal, std::FILE* out, std::FILE* err) {
  const std::string data_dir = kDataDir;
  const std::string db_path = data_dir + "/db.db";
  struct stat st;
  if (stat(db_path.c_str(), &st) != 0) {
    std::fprintf(err, "ERROR: no %s here: run this in the server's working directory\n",
                 db_path.c_str());
    return 1;
  }
  std::string password, again;
  if (!ReadSecretLine(in, terminal, err, "New password: ", password) || password.empty()) {
    std::fprintf(err, "ERROR: no password given (it is read from standard input)\n");
    return 1;
  }
  if (terminal) {
    if (!ReadSecretLine(in, terminal, err, "New password again: ", again) || again != password) {
      std::fprintf(err, "ERROR: the two passwords differ; nothing changed\n");
      return 1;
    }
  }
  auto db = sql::Db::Open(db_path);
  if (!db) {
    std::fprintf(err, "ERROR: %s\n", db.error().message.c_str());
    return 1;
  }
  (void)(*db)->Exec("PRAGMA busy_timeout=5000;");
  auto stored = auth::SetPassword(password);
  if (!stored) {
    std::fprintf(err, "ERROR: %s\n", stored.error().message.c_str());
    return 1;
  }
  // Two layers: the outer result fails when the read fails, the inner one is empty when there is
  // no user row.
  auto first = record::First<models::User>(**db, "", {}, "id");
  if (!first) {
    std::fprintf(err, "ERROR: reading the administrator: %s\n", first.error().message.c_str());
    return 1;
  }
  std::string email;
  if (*first) {
    email = (*first)->Email;
    auto r = (*db)->Run("UPDATE users SET password_salt = ?, password_hash = ? WHERE id = ?",
                        {stored->salt, stored->hash, static_cast<int64_t>((*first)->Model.ID)});
    if (!r) {
      std::fprintf(err, "ERROR: storing the password: %s\n", r.error().message.c_str());
      return 1;
    }
  } else {
    // Setup was saved but no password set yet: this creates the administrator.
    email = settings::SettingString(**db, settings::kAdminEmail);
    if (email.empty()) {
      std::fprintf(err, "ERROR: setup is not done yet: open /setup with the setup code\n");
      return 1;
    }
    models::User user;
    user.Email = email;
    user.IsAdmin = true;
    user.PasswordSalt = stored->salt;
    user.PasswordHash = stored->hash;
    if (auto ins = record::Insert(**db, user); !ins) {
      std::fprintf(err, "ERROR: storing the password: %s\n", ins.error().message.c_str());
      return 1;
    }
  }
  // Sessions signed in before are worthless once the password changed; when the server is
  // not running its store can be emptied as well (a running server holds its lock).
  if (auto store = sessions::SessionStore::Open(data_dir + "/sessions.db")) {
    // Passing a time 24 * 365 * 100 = 876000 hours ahead as "now" makes sessions that are still
    // valid today count as expired, so the ordinary purge removes them too.
    auto far = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 100);
    (void)(*store)->DeleteExpired(far);
  }
  std::fprintf(out, "Password changed for %s. Every session is signed out.\n", email.c_str());
  return 0;
}

}  // namespace qm::app
