#pragma once
// ACME error documents (RFC 7807 problem details with the "urn:ietf:params:acme:error:"
// types of RFC 8555 section 6.7) turned into readable error texts.
// Pure functions; thread-safe.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qm::acme {

inline constexpr std::string_view kAcmeErrorPrefix = "urn:ietf:params:acme:error:";

struct Problem {
  std::string type;      // full URN, e.g. "urn:ietf:params:acme:error:badNonce"
  std::string detail;    // the server's human-readable text; may be empty
  std::string instance;  // a URL to visit (userActionRequired); may be empty
  int status = 0;        // "status" member, else the HTTP status it came with
  struct Sub {
    std::string type;
    std::string detail;
    std::string identifier;  // the identifier value the subproblem is about
  };
  std::vector<Sub> subproblems;

  // The type without the ACME prefix ("badNonce"); other URNs/URLs as they are.
  std::string_view ShortType() const;
  bool Is(std::string_view short_type) const { return ShortType() == short_type; }
};

// Reads a problem document from JSON; nullopt when it is not an object with a "type" string.
std::optional<Problem> ParseProblem(const nlohmann::json& doc, int http_status);
std::optional<Problem> ParseProblem(std::string_view body, int http_status);

// One line: "<what>: <short type> (<explanation>): <detail> [HTTP <status>]", with
// subproblems and the instance URL appended. Known ACME types get an explanation in plain
// words (for example rateLimited → "the certificate authority's rate limit was reached").
std::string DescribeProblem(std::string_view what, const Problem& p);

}  // namespace qm::acme
