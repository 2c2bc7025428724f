/*
 * Turns an ACME problem document into a Problem and then into one line of text for an
 * administrator. The text overload of ParseProblem parses without exceptions and hands the result
 * to the JSON one, which requires only a non-empty "type" and tolerates gaps elsewhere.
 * DescribeProblem strips the standard prefix from the type and looks the rest up in a fixed table.
 * An unknown type is still shown, just without an explanation.
 */
#include "acme/problem.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace qm::acme {
namespace {

// Plain-word explanations of the RFC 8555 error types an administrator may see.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kExplanations = {{
    {"accountDoesNotExist", "the ACME account is unknown to the certificate authority"},
    {"alreadyRevoked", "the certificate was already revoked"},
    {"badCSR", "the certificate signing request was rejected"},
    {"badNonce", "the request's anti-replay nonce was not accepted"},
    {"badPublicKey", "the key type is not accepted"},
    {"badRevocationReason", "the revocation reason is not accepted"},
    {"badSignatureAlgorithm", "the signature algorithm is not accepted"},
    {"caa", "a DNS CAA record forbids this certificate authority for the name"},
    {"compound", "several errors, see the sub-problems"},
    {"connection",
     "the certificate authority could not connect to this server to validate "
     "the challenge"},
    {"dns", "the certificate authority could not resolve the host name"},
    {"externalAccountRequired", "the certificate authority requires an external account binding"},
    {"incorrectResponse", "the challenge answer received by the certificate authority was wrong"},
    {"invalidContact", "the account e-mail address was not accepted"},
    {"malformed", "the request was malformed"},
    {"orderNotReady", "the order is not ready to be finalized"},
    {"rateLimited", "the certificate authority's rate limit was reached; wait before retrying"},
    {"rejectedIdentifier", "the certificate authority will not issue for this host name"},
    {"serverInternal", "the certificate authority had an internal error"},
    {"tls", "the TLS handshake with this server failed during validation"},
    {"unauthorized", "the request was not authorized"},
    {"unsupportedContact", "the account contact scheme is not supported"},
    {"unsupportedIdentifier", "the identifier type is not supported"},
    {"userActionRequired",
     "the certificate authority requires action, e.g. accepting new terms; "
     "visit the instance URL"},
}};

// Exact, case-sensitive match; an unknown type gives an empty view. The views point at string
// literals, so they stay valid. The table's size is written out, so a new row needs the number
// raised as well.
std::string_view Explain(std::string_view short_type) {
  for (const auto& [type, text] : kExplanations) {
    if (type == short_type) return text;
  }
  return {};
}

std::string_view Shorten(std::string_view type) {
  if (type.starts_with(kAcmeErrorPrefix)) type.remove_prefix(kAcmeErrorPrefix.size());
  return type;
}

// A member of the wrong JSON type counts as absent, since get would throw on it.
std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The view points into `type`, so it must not outlive the Problem or a change to that member.
std::string_view Problem::ShortType() const { return Shorten(type); }

std::optional<Problem> ParseProblem(const nlohmann::json& doc, int http_status) {
  if (!doc.is_object()) return std::nullopt;
  Problem p;
  p.type = StringMember(doc, "type");
  if (p.type.empty()) return std::nullopt;
  p.detail = StringMember(doc, "detail");
  p.instance = StringMember(doc, "instance");
  auto st = doc.find("status");
  // The document's own status wins. A missing or non-integer one, such as "403" in quotes, falls
  // back to the status of the HTTP response.
  p.status = st != doc.end() && st->is_number_integer() ? st->get<int>() : http_status;
  auto subs = doc.find("subproblems");
  if (subs != doc.end() && subs->is_array()) {
    for (const nlohmann::json& s : *subs) {
      // A malformed entry is dropped without losing the others or the main problem.
      if (!s.is_object()) continue;
      Problem::Sub sub{StringMember(s, "type"), StringMember(s, "detail"), {}};
      auto id = s.find("identifier");
      if (id != s.end() && id->is_object()) sub.identifier = StringMember(*id, "value");
      p.subproblems.push_back(std::move(sub));
    }
  }
  return p;
}

std::optional<Problem> ParseProblem(std::string_view body, int http_status) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, invalid JSON, such as an HTML error page or an empty body, comes back as
  // a discarded value.
  if (doc.is_discarded()) return std::nullopt;
  return ParseProblem(doc, http_status);
}

std::string DescribeProblem(std::string_view what, const Problem& p) {
  std::string out = fmt::format("{}: {}", what, p.ShortType());
  if (std::string_view why = Explain(p.ShortType()); !why.empty()) out += fmt::format(" ({})", why);
  if (!p.detail.empty()) out += fmt::format(": {}", p.detail);
  for (const Problem::Sub& s : p.subproblems) {
    // With an identifier this adds "; a.example dns: no record", without one "; dns: no record".
    // Sub-problem types are shortened but not explained.
    out += fmt::format("; {}{}{}: {}", s.identifier, s.identifier.empty() ? "" : " ",
                       Shorten(s.type), s.detail);
  }
  if (!p.instance.empty()) out += fmt::format(" (see {})", p.instance);
  if (p.status != 0) out += fmt::format(" [HTTP {}]", p.status);
  return out;
}

}  // namespace qm::acme
