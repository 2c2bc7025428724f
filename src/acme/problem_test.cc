/*
 * Pins the exact one-line text that DescribeProblem builds and the bodies that ParseProblem
 * accepts. The first test sends JSON through both functions in turn and compares the whole line,
 * so a change of wording or punctuation shows up here. The second covers rejected bodies and the
 * comparison without the URN prefix.
 */
#include "acme/problem.h"

#include <gtest/gtest.h>

namespace qm::acme {
namespace {

TEST(ProblemTest, DescribesErrorDocuments) {
  struct Case {
    const char* body;
    int http_status;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many","status":429})",
            429,
            "step: rateLimited (the certificate authority's rate limit was reached; wait before "
            "retrying): too many [HTTP 429]"},
           // The HTTP status stands in for a missing "status" member.
           {R"({"type":"urn:ietf:params:acme:error:badNonce"})", 400,
            "step: badNonce (the request's anti-replay nonce was not accepted) [HTTP 400]"},
           // Unknown types are shown as they are, without an explanation.
           {R"({"type":"about:blank","detail":"nope"})", 500, "step: about:blank: nope [HTTP 500]"},
           {R"({"type":"urn:ietf:params:acme:error:userActionRequired","detail":"new terms",
               "instance":"https://ca.test/tos"})",
            403,
            "step: userActionRequired (the certificate authority requires action, e.g. accepting "
            "new terms; visit the instance URL): new terms (see https://ca.test/tos) [HTTP 403]"},
           {R"({"type":"urn:ietf:params:acme:error:compound","detail":"2 problems",
               "subproblems":[
                 {"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids",
                  "identifier":{"type":"dns","value":"a.test"}},
                 {"type":"urn:ietf:params:acme:error:dns","detail":"NXDOMAIN",
                  "identifier":{"type":"dns","value":"b.test"}}]})",
            403,
            "step: compound (several errors, see the sub-problems): 2 problems; a.test caa: CAA "
            "forbids; b.test dns: NXDOMAIN [HTTP 403]"},
       }) {
    // The explicit string_view selects the overload that parses text. A bare const char* converts
    // just as well to nlohmann::json, which would make the call ambiguous.
    std::optional<Problem> p = ParseProblem(std::string_view(c.body), c.http_status);
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(DescribeProblem("step", *p), c.text);
  }
}

TEST(ProblemTest, OnlyObjectsWithATypeAreProblems) {
  // The bodies fail at different depths: the first two are not JSON, "[]" parses but is no object,
  // and the last two are objects whose "type" is absent or a number.
  for (const char* body : {"", "not json", "[]", R"({"detail":"x"})", R"({"type":7})"}) {
    EXPECT_FALSE(ParseProblem(std::string_view(body), 400)) << body;
  }
  std::optional<Problem> p =
      ParseProblem(std::string_view(R"({"type":"urn:ietf:params:acme:error:badNonce"})"), 400);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Is("badNonce"));
  EXPECT_FALSE(p->Is("malformed"));
}

}  // namespace
}  // namespace qm::acme
