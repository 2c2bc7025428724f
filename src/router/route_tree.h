#pragma once
// The route patterns of one HTTP method as a trie of path segments: the matching engine
// behind Router. Most callers want Router (router.h) instead.
//
// Pattern syntax: a path starting with "/", split on "/" into segments. A segment is
//   - static text, matched byte for byte against the raw (still percent-encoded) request path;
//   - ":name", one non-empty path segment;
//   - "*name", the rest of the path, only as the last segment; its value starts with the "/"
//     before it ("/static/*filepath" on "/static/css/a.css" gives "/css/a.css", on "/static/"
//     gives "/").
// A wildcard covers a whole segment ("/a:b" is rejected), segments other than the last are
// non-empty, and "/x/" (with its trailing slash) is a different pattern from "/x".
//
// Precedence: at each position a static segment is tried first, then a parameter, then a
// catch-all; when a branch fails further down, the next one is tried. So "/user/new" beats
// "/user/:id" on "/user/new", and "/user/new/posts" still reaches "/user/:id/posts".
//
// Encoded slashes: matching is on the raw path, so "%2F" never separates segments; it stays
// inside one and is decoded to "/" in the parameter's value ("/p/a%2Fb/c" on
// "/p/:api_key/:job_name" gives api_key "a/b"). Parameter values are percent-decoded; a "%"
// not followed by two hex digits is kept as it is, and "+" is not a blank in a path.
// Catch-all values are not cleaned: they may hold "." and ".." elements.
//
// Cost: each trie node is visited at most once per lookup, and when no position holds both a
// static segment and a wildcard (as in the server's own table) a lookup walks the path once,
// with one binary search among a node's static children per segment.
//
// Thread safety: const members may run concurrently; Add must not run beside anything else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qm::router {

// Path parameters by name, values percent-decoded.
using Params = std::map<std::string, std::string>;

class RouteTree {
 public:
  // Most wildcards one pattern may hold.
  static constexpr std::size_t kMaxParams = 16;

  RouteTree();

  // Adds `pattern` standing for the caller's route number `route`.
  // Errors (the tree is then unchanged): a malformed pattern; the same pattern again (also
  // when only parameter names differ); a parameter or catch-all whose name differs from the
  // one already registered at the same position ("/a/:id" then "/a/:name/x").
  Status Add(std::string_view pattern, std::size_t route);

  // The route whose pattern matches the raw `path`, filling `params` (when not null) with its
  // decoded parameters; nullopt when none matches. `params` is left alone on no match.
  std::optional<std::size_t> Find(std::string_view path, Params* params) const;

  // Matches `path` with static segments compared ignoring ASCII case, preferring exact case.
  // Returns the path rewritten in the case the patterns use (parameter and catch-all text is
  // kept as sent). With `fix_trailing_slash`, a path that only matches with its trailing
  // slash added or removed is accepted in that form.
  std::optional<std::string> FindCaseInsensitive(std::string_view path,
                                                 bool fix_trailing_slash) const;

 private:
  static constexpr std::uint32_t kNoNode = UINT32_MAX;
  static constexpr std::size_t kNoRoute = SIZE_MAX;

  struct Node {
    std::vector<std::pair<std::string, std::uint32_t>> statics;  // sorted by segment text
    std::uint32_t param = kNoNode;                               // child for ":param_name"
    std::string param_name;
    std::string catch_all_name;  // name of the "*name" route ending below this node
    std::size_t catch_all_route = kNoRoute;
    std::size_t route = kNoRoute;  // route whose pattern ends at this node
  };

  struct Capture {
    std::string_view name;
    std::string_view raw;
  };
  struct Captures {
    std::array<Capture, kMaxParams> items;
    std::size_t size = 0;
  };

  std::uint32_t StaticChild(const Node& node, std::string_view segment) const;
  bool Walk(std::uint32_t n, std::string_view rest, Captures& caps, std::size_t& route) const;
  bool WalkFold(std::uint32_t n, std::string_view rest, std::string& out) const;
  bool MatchFold(std::string_view path, std::string& out) const;

  std::vector<Node> nodes_;  // nodes_[0] is the root, standing before the first "/"
};

}  // namespace qm::router
