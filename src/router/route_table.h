#pragma once
// The method-aware part of the router, independent of the handler type: one RouteTree per
// method, plus the answers for paths that match no route of the request's method
// (trailing-slash and fixed-path redirects, 405 with Allow, automatic OPTIONS).
// Router<H> (router.h) wraps it with the handlers; use that.
//
// Thread safety: Lookup may run concurrently; Add must not run beside anything else.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "router/route_tree.h"

namespace qm::router {

struct TableMatch {
  enum Kind { kFound, kRedirect, kMethodNotAllowed, kOptions, kNotFound };
  Kind kind = kNotFound;
  std::size_t route = 0;    // kFound: the number given to Add
  Params params;            // kFound: decoded path parameters
  int redirect_status = 0;  // kRedirect: 301 for GET, 307 otherwise
  std::string location;     // kRedirect: fixed path, then "?" and the raw query if any
  std::string allow;        // kMethodNotAllowed, kOptions: "GET, OPTIONS, POST"
};

class RouteTable {
 public:
  // Registers `pattern` (syntax in route_tree.h) for `method` (compared exactly, "GET").
  // Errors: empty method, malformed pattern, or a pattern conflicting with an earlier one of
  // the same method (see RouteTree::Add). The table is unchanged on error.
  Status Add(std::string_view method, std::string_view pattern, std::size_t route);

  // Answers a request for the raw (percent-encoded) `path`; `raw_query` is the text after
  // "?" without it. In this order:
  //   1. a route of `method` matches: kFound;
  //   2. unless the method is CONNECT or the path is "/": if the path with its trailing slash
  //      removed or added matches a route of `method`, or the cleaned path (CleanPath)
  //      matches one with static segments compared ignoring ASCII case (trailing slash
  //      fixed as well): kRedirect there, 301 for GET and 307 for any other method;
  //   3. OPTIONS and the path matches a route of some other method: kOptions with `allow`;
  //   4. the path matches a route of some other method: kMethodNotAllowed with `allow`;
  //   5. kNotFound.
  // Step 2 only applies when `method` has routes at all. `allow` lists the methods whose
  // routes match the path exactly, plus OPTIONS, sorted and joined with ", "; for the path
  // "*" it lists every method with routes. HEAD is not mapped to GET.
  TableMatch Lookup(std::string_view method, std::string_view path,
                    std::string_view raw_query) const;

 private:
  const RouteTree* TreeFor(std::string_view method) const;
  std::string Allowed(std::string_view path, std::string_view method) const;

  std::vector<std::pair<std::string, RouteTree>> trees_;  // few methods: a list beats a map
};

}  // namespace qm::router
