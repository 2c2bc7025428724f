/*
 * Reads the arguments from left to right, splits each option into a name and a value, and stores
 * the result in Options. Fields are written as they are met, so options before a faulty one are
 * already set when an error is returned, and a repeated option takes its last value.
 */
#include "app/options.h"

#include <ostream>

namespace qm::app {

void PrintUsage(std::ostream& err) {
  err << "Usage of quillmere:\n"
      << "  -install\n    \tinstalls as systemd svc, need sudo\n"
      << "  -reset-password\n    \tsets a new admin password read from standard input; run in "
         "the server's working directory\n"
      << "  -restore key\n    \trestores the backup with this key from the backup bucket (stop the "
         "server first); run in the server's working directory\n"
      << "  -update\n    \tdownload and update this binary\n"
      << "  -v\tshow version\n";
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& out, std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also ends parsing; the length check makes arg[1] valid
    // below.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: stop
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    // A bare switch counts as true; "--update=false" becomes name "update" and value "false".
    std::string value = "true";
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "restore") {
      // Tests arg because the "=value" part has already been cut from name.
      if (arg.find('=') == std::string::npos) {
        if (i + 1 >= args.size()) {
          err << "flag needs an argument: -restore\n";
          PrintUsage(err);
          return ParseOutcome::kError;
        }
        // The next argument is taken whatever it looks like, so "-restore -v" sets the key to
        // "-v".
        value = args[++i];
      }
      // Catches "-restore=" as well as an empty separate argument.
      if (value.empty()) {
        err << "flag needs an argument: -restore\n";
        PrintUsage(err);
        return ParseOutcome::kError;
      }
      out.restore = value;
      continue;
    }
    if (name == "h" || name == "help") {
      PrintUsage(err);
      return ParseOutcome::kHelp;
    }
    bool* target = name == "v" ? &out.version
                   : name == "install" ? &out.install
                   : name == "update" ? &out.update
                   : name == "reset-password" ? &out.reset_password
                                      : nullptr;
    if (!target) {
      err << "flag provided but not defined: -" << name << "\n";
      PrintUsage(err);
      return ParseOutcome::kError;
    }
    if (value == "true" || value == "1" || value == "t" || value == "TRUE" || value == "True") {
      *target = true;
    } else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
               value == "False") {
      *target = false;
    } else {
      err << "invalid boolean value \"" << value << "\" for -" << name << "\n";
      PrintUsage(err);
      return ParseOutcome::kError;
    }
  }
  return ParseOutcome::kOk;
}

}  // namespace qm::app
