#pragma once
// `quillmere -reset-password`, run on the host in the server's working directory when the
// administrator's password is lost: reads the new password from standard input (asked twice,
// without echo, when that is a terminal), stores its hash for the administrator and ends every
// session. A running server takes the new password within seconds (web/account.h); its
// signed-in browsers are signed out by the change itself. Prints nothing secret.
#include <cstdio>
#include <istream>

namespace qm::app {

// Returns the exit status: 0 when the password was stored, 1 otherwise (the reason on `err`).
int ResetPassword(std::istream& in, bool terminal, std::FILE* out, std::FILE* err);

}  // namespace qm::app
