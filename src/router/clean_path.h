#pragma once
// Lexical cleaning of a URL path, used to find the canonical form of a request path
// before the router answers with a redirect.
#include <string>
#include <string_view>

namespace qm::router {

// Returns the shortest path equivalent to `p` by purely lexical rules:
//   - the result always starts with a single "/" ("" and "abc" become "/" and "/abc");
//   - runs of "/" collapse into one;
//   - "." elements are removed;
//   - ".." removes the element before it; ".." at the root stays at the root;
//   - a trailing "/" of the input is kept, and a final "." element leaves one
//     ("/abc/." → "/abc/"), while a final ".." does not ("/abc/def/.." → "/abc").
// Percent-encoded text is left as it is ("%2e%2e" is not a ".." element).
// Pure function, safe from any thread.
std::string CleanPath(std::string_view p);

}  // namespace qm::router
