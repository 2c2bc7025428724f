/*
 * Keeps one RouteTree per method and turns a failed match into a more useful answer. Lookup asks
 * the tree of the request's method first, then looks for a corrected path in that same tree, and
 * only then asks the other trees through Allowed. A redirect therefore wins over a 405. Add fills
 * the trees that the const members read.
 */
#include "router/route_table.h"

#include <algorithm>

#include "router/clean_path.h"

namespace qm::router {

Status RouteTable::Add(std::string_view method, std::string_view pattern, std::size_t route) {
  if (method.empty()) return Failf("route pattern \"{}\" has no method", pattern);
  for (auto& [name, tree] : trees_) {
    if (name == method) return tree.Add(pattern, route);
  }
  // The new tree joins the list only after accepting its first pattern, so no method is listed
  // without a route.
  RouteTree tree;
  Status added = tree.Add(pattern, route);
  if (!added) return added;
  trees_.emplace_back(std::string(method), std::move(tree));
  return Ok();
}

const RouteTree* RouteTable::TreeFor(std::string_view method) const {
  for (const auto& [name, tree] : trees_) {
    if (name == method) return &tree;
  }
  return nullptr;
}

std::string RouteTable::Allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string_view> methods;
  for (const auto& [name, tree] : trees_) {
    if (name == "OPTIONS") continue;  // added below in any case
    // "*" does not start with "/", so no tree could match it and it is tested apart. Find gets
    // null because only the match counts, not the parameters.
    if (path == "*" || (name != method && tree.Find(path, nullptr))) methods.push_back(name);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

TableMatch RouteTable::Lookup(std::string_view method, std::string_view path,
                              std::string_view raw_query) const {
  TableMatch match;
  const RouteTree* tree = TreeFor(method);
  if (tree != nullptr && !path.empty() && path[0] == '/') {
    if (std::optional<std::size_t> route = tree->Find(path, &match.params)) {
      match.kind = TableMatch::kFound;
      match.route = *route;
      return match;
    }
    // CONNECT targets are host:port, not paths; redirecting "/" would be a loop.
    if (method != "CONNECT" && path != "/") {
      std::string fixed;
      std::string toggled(path);
      if (toggled.back() == '/') {
        // The path is not "/" here, so removing the slash cannot leave an empty string.
        toggled.pop_back();
      } else {
        toggled += '/';
      }
      // A location starting with "//" would be read as another host by the browser.
      if (!toggled.starts_with("//") && tree->Find(toggled, nullptr)) {
        fixed = std::move(toggled);
      } else if (std::optional<std::string> found =
                     tree->FindCaseInsensitive(CleanPath(path), /*fix_trailing_slash=*/true);
                 found && *found != path) {
        fixed = std::move(*found);
      }
      if (!fixed.empty()) {
        match.kind = TableMatch::kRedirect;
        // 307 makes the client repeat the request with the same method and body, which 301 does
        // not guarantee.
        match.redirect_status = method == "GET" ? 301 : 307;
        match.location = std::move(fixed);
        if (!raw_query.empty()) {
          match.location += '?';
          match.location += raw_query;
        }
        return match;
      }
    }
  }

  match.allow = Allowed(path, method);
  if (!match.allow.empty()) {
    match.kind = method == "OPTIONS" ? TableMatch::kOptions : TableMatch::kMethodNotAllowed;
  }
  return match;
}

}  // namespace qm::router
