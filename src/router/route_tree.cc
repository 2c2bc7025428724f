/*
 * Stores route patterns as a tree of path segments and finds the route for a request path by
 * descending it one segment at a time. Add parses a pattern, checks it against the existing nodes
 * and then creates the missing ones. Find and FindCaseInsensitive both descend with backtracking:
 * Walk collects captured values, while WalkFold rebuilds the path in its registered spelling.
 * Nodes refer to each other by index into nodes_, so links stay valid when the vector grows.
 */
#include "router/route_tree.h"

#include <algorithm>
#include <set>

namespace qm::router {
namespace {

// A view into the pattern given to ParsePattern, so a Segment must not outlive that string; Add
// copies what it stores in nodes.
struct Segment {
  enum Kind { kStatic, kParam, kCatchAll };
  Kind kind;
  std::string_view text;  // the static text, or the wildcard's name without ':' or '*'
};

// Splits and checks a pattern; see the syntax in the header.
Result<std::vector<Segment>> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') {
    return Failf("route pattern \"{}\" must start with \"/\"", pattern);
  }
  if (pattern.find_first_of("?#") != std::string_view::npos) {
    return Failf("route pattern \"{}\" holds a query or fragment character", pattern);
  }
  // A trailing slash becomes an empty static segment: "/docs/" yields "docs" and "", and "/"
  // yields a single "". The list therefore has at least one entry, and no pattern ends at the root
  // node.
  std::vector<Segment> segments;
  std::set<std::string_view> names;
  std::string_view rest = pattern.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    bool last = slash == std::string_view::npos;
    std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) {
      std::string_view name = seg.substr(1);
      if (name.empty()) return Failf("route pattern \"{}\" has a wildcard without a name", pattern);
      if (name.find_first_of(":*") != std::string_view::npos) {
        return Failf("route pattern \"{}\" has two wildcards in one segment", pattern);
      }
      if (seg[0] == '*' && !last) {
        return Failf("route pattern \"{}\": a catch-all must be the last segment", pattern);
      }
      if (!names.insert(name).second) {
        return Failf("route pattern \"{}\" names the parameter \"{}\" twice", pattern, name);
      }
      // This limit also bounds Walk: a branch has no more wildcards than the pattern that created
      // it, so the fixed array in Captures cannot overflow.
      if (names.size() > RouteTree::kMaxParams) {
        return Failf("route pattern \"{}\" has more than {} wildcards", pattern,
                     RouteTree::kMaxParams);
      }
      segments.push_back({seg[0] == ':' ? Segment::kParam : Segment::kCatchAll, name});
    } else {
      if (seg.find_first_of(":*") != std::string_view::npos) {
        return Failf("route pattern \"{}\": a wildcard must cover a whole segment", pattern);
      }
      if (seg.empty() && !last) return Failf("route pattern \"{}\" has an empty segment", pattern);
      segments.push_back({Segment::kStatic, seg});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient on purpose: the router has no way to answer 400, and a stray "%" is better handed
// to the handler as sent than turned into a 404 for an otherwise matching path.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a final "%4" is copied as it is. Decoding is a
    // single pass: "%252F" becomes "%2F", since the decoded "%" is not looked at again.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Folds only A to Z, whatever the locale; bytes outside ASCII must be equal. The hex digits of an
// escape are folded as well, so "%c3" equals "%C3".
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

RouteTree::RouteTree() : nodes_(1) {}

std::uint32_t RouteTree::StaticChild(const Node& node, std::string_view segment) const {
  // Relies on Add keeping statics sorted. The result is the first child not less than segment,
  // which may be another text, hence the equality test.
  auto it = std::lower_bound(node.statics.begin(), node.statics.end(), segment,
                             [](const std::pair<std::string, std::uint32_t>& a,
                                std::string_view b) { return std::string_view(a.first) < b; });
  if (it == node.statics.end() || it->first != segment) return kNoNode;
  return it->second;
}

Status RouteTree::Add(std::string_view pattern, std::size_t route) {
  Result<std::vector<Segment>> parsed = ParsePattern(pattern);
  if (!parsed) return std::unexpected(parsed.error());
  const std::vector<Segment>& segments = *parsed;

  // First walk the nodes that already exist and look for conflicts, so that a rejected
  // pattern leaves no half-built branch behind; nodes created below cannot conflict.
  std::uint32_t n = 0;
  // Stays true only when all segments lead through existing nodes. That alone is no duplicate:
  // after "/user/new/settings" the node for "new" exists without a route, and "/user/new" can
  // still be added.
  bool ends_in_existing_node = true;
  for (const Segment& seg : segments) {
    const Node& node = nodes_[n];
    std::uint32_t next = kNoNode;
    if (seg.kind == Segment::kStatic) {
      next = StaticChild(node, seg.text);
    } else if (seg.kind == Segment::kParam) {
      if (node.param != kNoNode && node.param_name != seg.text) {
        return Failf(
            "route pattern \"{}\": parameter \":{}\" conflicts with \":{}\" of an earlier route",
            pattern, seg.text, node.param_name);
      }
      next = node.param;
    } else {
      if (node.catch_all_route != kNoRoute) {
        if (node.catch_all_name != seg.text) {
          return Failf(
              "route pattern \"{}\": catch-all \"*{}\" conflicts with \"*{}\" of an earlier route",
              pattern, seg.text, node.catch_all_name);
        }
        return Failf("route pattern \"{}\" is already registered", pattern);
      }
      ends_in_existing_node = false;
      break;
    }
    if (next == kNoNode) {
      ends_in_existing_node = false;
      break;
    }
    n = next;
  }
  if (ends_in_existing_node && nodes_[n].route != kNoRoute) {
    return Failf("route pattern \"{}\" is already registered", pattern);
  }

  n = 0;
  for (const Segment& seg : segments) {
    std::uint32_t next = kNoNode;
    if (seg.kind == Segment::kStatic) {
      next = StaticChild(nodes_[n], seg.text);
      if (next == kNoNode) {
        next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        // Taken after emplace_back, which may move all nodes and would leave an earlier reference
        // dangling.
        auto& statics = nodes_[n].statics;
        auto pos =
            std::lower_bound(statics.begin(), statics.end(), seg.text,
                             [](const std::pair<std::string, std::uint32_t>& a,
                                std::string_view b) { return std::string_view(a.first) < b; });
        statics.insert(pos, {std::string(seg.text), next});
      }
    } else if (seg.kind == Segment::kParam) {
      next = nodes_[n].param;
      if (next == kNoNode) {
        next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_[n].param = next;
        nodes_[n].param_name = std::string(seg.text);
      }
    } else {
      // A catch-all has no node of its own: its name and route sit on the node before its "/".
      // Returning here skips nothing, as ParsePattern lets no segment follow.
      nodes_[n].catch_all_name = std::string(seg.text);
      nodes_[n].catch_all_route = route;
      return Ok();
    }
    n = next;
  }
  nodes_[n].route = route;
  return Ok();
}

// `rest` is the part of the path after the "/" that opens the segment to match below node n.
bool RouteTree::Walk(std::uint32_t n, std::string_view rest, Captures& caps,
                     std::size_t& route) const {
  const Node& node = nodes_[n];
  std::size_t slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);
  auto enter = [&](std::uint32_t child) {
    if (!last) return Walk(child, next, caps, route);
    if (nodes_[child].route == kNoRoute) return false;
    route = nodes_[child].route;
    return true;
  };

  if (std::uint32_t child = StaticChild(node, seg); child != kNoNode && enter(child)) return true;
  if (node.param != kNoNode && !seg.empty()) {
    // Dropped again when the branch fails, so a catch-all tried next does not report it. For
    // "/user/new/posts" the static "new" fails first, then "new" is captured as the id and kept
    // because "posts" matches below the parameter.
    caps.items[caps.size++] = {node.param_name, seg};
    if (enter(node.param)) return true;
    --caps.size;
  }
  if (node.catch_all_route != kNoRoute) {
    // The value starts at the "/" in front of `rest`, which is part of the same path.
    caps.items[caps.size++] = {node.catch_all_name,
                               std::string_view(rest.data() - 1, rest.size() + 1)};
    route = node.catch_all_route;
    return true;
  }
  return false;
}

std::optional<std::size_t> RouteTree::Find(std::string_view path, Params* params) const {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // Captures are views into path and the nodes, decoded into params only after the whole walk
  // succeeded. Entries that params already holds under other names stay.
  Captures caps;
  std::size_t route = kNoRoute;
  if (!Walk(0, path.substr(1), caps, route)) return std::nullopt;
  if (params != nullptr) {
    for (std::size_t i = 0; i < caps.size; ++i) {
      (*params)[std::string(caps.items[i].name)] = PercentDecode(caps.items[i].raw);
    }
  }
  return route;
}

bool RouteTree::WalkFold(std::uint32_t n, std::string_view rest, std::string& out) const {
  const Node& node = nodes_[n];
  std::size_t slash = rest.find('/');
  bool last = slash == std::string_view::npos;
  std::string_view seg = rest.substr(0, slash);
  std::string_view next = last ? std::string_view() : rest.substr(slash + 1);
  // enter appends before it knows whether the branch matches, so out is cut back to this length on
  // failure. For "/DOCS/" and the pattern "/docs/", out grows to "/docs" and then, through the
  // empty last segment, to "/docs/".
  std::size_t mark = out.size();
  auto enter = [&](std::uint32_t child, std::string_view text) {
    out += '/';
    out += text;
    if (last ? nodes_[child].route != kNoRoute : WalkFold(child, next, out)) return true;
    out.resize(mark);
    return false;
  };

  // The exact spelling first, so that a path differing only in a later segment keeps the
  // case it has where it is already right.
  std::uint32_t exact = StaticChild(node, seg);
  if (exact != kNoNode && enter(exact, seg)) return true;
  for (const auto& [text, child] : node.statics) {
    // Skipping exact avoids repeating a branch that has just failed. Variants are tried in byte
    // order, "Docs" before "docs".
    if (child != exact && EqualsIgnoreAsciiCase(text, seg) && enter(child, text)) return true;
  }
  if (node.param != kNoNode && !seg.empty() && enter(node.param, seg)) return true;
  if (node.catch_all_route != kNoRoute) {
    out += '/';
    out += rest;
    return true;
  }
  return false;
}

bool RouteTree::MatchFold(std::string_view path, std::string& out) const {
  out.clear();
  if (path.empty() || path[0] != '/') return false;
  return WalkFold(0, path.substr(1), out);
}

std::optional<std::string> RouteTree::FindCaseInsensitive(std::string_view path,
                                                          bool fix_trailing_slash) const {
  std::string out;
  if (MatchFold(path, out)) return out;
  // The size test keeps "/" from becoming an empty path. With only "/docs/" registered, "/DOCS"
  // fails at first, then matches as "/DOCS/" and gives "/docs/".
  if (fix_trailing_slash && path.size() > 1) {
    std::string other(path);
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    if (MatchFold(other, out)) return out;
  }
  return std::nullopt;
}

}  // namespace qm::router
