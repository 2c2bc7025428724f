#pragma once
// The request router: finds the handler for a request's method and path, or says how to
// answer when there is none. Pure: no networking; the HTTP layer turns a Match into a
// response:
//   kFound            run *handler with params;
//   kRedirect         answer redirect_status (301 for GET, 307 otherwise) with Location;
//   kMethodNotAllowed 405, header Allow, plain-text body "Method Not Allowed";
//   kOptions          200, header Allow, empty body;
//   kNotFound         404, plain-text body "404 page not found".
//
// Patterns: "/static/text", ":name" for one segment, "*name" for the rest of the path (its
// value starts with "/"); matching is on the raw path, parameters are percent-decoded, and
// "%2F" stays inside its segment. Full rules in route_tree.h, the order of answers in
// route_table.h. Handlers that use a catch-all value as a file name must clean it: it may
// hold ".." elements.
//
// H is any movable type (a std::function in the server, an int in tests). Handler pointers in
// a Match stay valid for the router's lifetime, across later Add calls.
//
// Thread safety: Lookup is const and may run from many threads at once once all routes are
// added; Add must not run beside anything else.
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "router/route_table.h"

namespace qm::router {

template <typename H>
class Router {
 public:
  struct Match {
    enum Kind { kFound, kRedirect, kMethodNotAllowed, kOptions, kNotFound };
    Kind kind = kNotFound;
    const H* handler = nullptr;                 // kFound
    std::map<std::string, std::string> params;  // kFound: decoded path parameters
    int redirect_status = 0;                    // kRedirect
    std::string location;                       // kRedirect: path, then "?" and the query
    std::string allow;                          // kMethodNotAllowed, kOptions
  };

  // Registers `handler` for `method` and `pattern`. Errors: empty method, malformed pattern,
  // the same pattern twice for one method, or wildcards of different names at one position.
  Status Add(std::string method, std::string pattern, H handler) {
    Status added = table_.Add(method, pattern, handlers_.size());
    if (!added) return added;
    handlers_.push_back(std::move(handler));
    return Ok();
  }

  // `path` is the raw request path (no query), `raw_query` the raw text after "?".
  Match Lookup(std::string_view method, std::string_view path, std::string_view raw_query) const {
    TableMatch found = table_.Lookup(method, path, raw_query);
    Match match;
    match.kind = static_cast<typename Match::Kind>(found.kind);
    if (found.kind == TableMatch::kFound) match.handler = &handlers_[found.route];
    match.params = std::move(found.params);
    match.redirect_status = found.redirect_status;
    match.location = std::move(found.location);
    match.allow = std::move(found.allow);
    return match;
  }

 private:
  static_assert(static_cast<int>(Match::kFound) == TableMatch::kFound &&
                static_cast<int>(Match::kRedirect) == TableMatch::kRedirect &&
                static_cast<int>(Match::kMethodNotAllowed) == TableMatch::kMethodNotAllowed &&
                static_cast<int>(Match::kOptions) == TableMatch::kOptions &&
                static_cast<int>(Match::kNotFound) == TableMatch::kNotFound);

  RouteTable table_;
  std::deque<H> handlers_;  // a deque keeps Match::handler valid across Add
};

}  // namespace qm::router
