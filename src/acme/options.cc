/*
 * Fills the ACME settings through a caller-supplied lookup, so a fake can stand in for the process
 * environment, and checks host names by syntax alone, without a DNS query. ProcessEnvironment
 * reports an empty variable as unset, which makes the storage path fall through to its next
 * candidate.
 */
#include "acme/options.h"

#include <cstdlib>

namespace qm::acme {

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::filesystem::path DefaultStorageDir(const EnvLookup& env) {
  if (std::optional<std::string> dir = env("QM_ACME_STORAGE")) return *dir;
  if (std::optional<std::string> xdg = env("XDG_DATA_HOME")) {
    return std::filesystem::path(*xdg) / "quillmere" / "acme";
  }
  if (std::optional<std::string> home = env("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "quillmere" / "acme";
  }
  return "/var/lib/quillmere/acme";
}

Options OptionsFromEnvironment(const EnvLookup& env) {
  Options o;
  if (std::optional<std::string> url = env("QM_ACME_DIRECTORY_URL")) o.directory_url = *url;
  if (std::optional<std::string> ca = env("QM_ACME_CA_FILE")) o.ca_file = *ca;
  o.storage_dir = DefaultStorageDir(env);
  return o;
}

Status ValidateHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return Failf("invalid host name \"{}\": length", host);
  size_t labels = 0;
  bool all_numeric = true;
  size_t start = 0;
  // With "<=" a trailing dot yields one last empty label, which is refused: "a.b." has size 4 and
  // its third pass starts at 4. "a.b" ends with start at 4, past its size of 3.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Failf("invalid host name \"{}\"", host);
    }
    for (char c : label) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!alpha && !digit && c != '-') return Failf("invalid host name \"{}\"", host);
      if (!digit) all_numeric = false;
    }
    ++labels;
    start = end + 1;
  }
  if (labels < 2) return Failf("invalid host name \"{}\": a certificate needs a full domain", host);
  if (all_numeric) return Failf("invalid host name \"{}\": IP addresses are not supported", host);
  return Ok();
}

}  // namespace qm::acme
