#pragma once
// Command-line options: boolean switches -v, -install, -update, -reset-password, and
// -restore <key> (or -restore=<key>).
#include <iosfwd>
#include <string>
#include <vector>

namespace qm::app {

struct Options {
  bool version = false;
  bool install = false;
  bool update = false;
  bool reset_password = false;
  std::string restore;  // the backup key to restore; empty = none
};

enum class ParseOutcome { kOk, kHelp, kError };

// Parses the arguments after the program name. Accepts "-name", "--name", "-name=true|false".
// Parsing stops at the first argument that is not an option, or after "--"; the rest is
// ignored. On kError/kHelp the message and usage text have been written to `err`.
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& out, std::ostream& err);
void PrintUsage(std::ostream& err);

}  // namespace qm::app
