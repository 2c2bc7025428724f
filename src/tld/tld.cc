#include "tld/tld.h"

#include <algorithm>
#include <string>

namespace qm::tld {
namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsTLD(std::string_view tld) {
  // The generated table is sorted (checked when it is compiled), so a binary search suffices.
  return std::ranges::binary_search(TopLevelDomains(), tld);
}

Status ValidateDomain(std::string_view domain) {
  // Only the first four characters matter for the "http" test, so lower-case just those.
  if (domain.size() > 3) {
    std::string head(domain.substr(0, 4));
    std::ranges::transform(head, head.begin(), AsciiLower);
    if (head == "http") return Fail("just the domain, no HTTP");
  }
  const size_t last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return Fail("invalid domain");

  // Host names are ASCII; a non-ASCII byte stays as it is and cannot match the list.
  std::string tld = ".";
  for (char c : domain.substr(last_dot + 1)) tld.push_back(AsciiUpper(c));
  if (!IsTLD(tld)) return Fail("invalid tld");
  return Ok();
}

}  // namespace qm::tld
