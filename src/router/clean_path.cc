#include "router/clean_path.h"

namespace qm::router {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // `out` holds "/" followed by the kept elements joined with "/", never a trailing slash;
  // that is added at the end when the input asked for one.
  std::string out = "/";
  out.reserve(p.size() + 1);
  bool trailing = p.size() > 1 && p.back() == '/';
  std::size_t r = 0;
  while (r < p.size()) {
    if (p[r] == '/') {
      ++r;
      continue;
    }
    std::size_t end = p.find('/', r);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(r, end - r);
    r = end;
    if (elem == ".") {
      // "/abc/." names the directory itself, so it keeps the directory's slash.
      if (end == p.size()) trailing = true;
      continue;
    }
    if (elem == "..") {
      std::size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
      continue;
    }
    if (out.size() > 1) out += '/';
    out += elem;
  }
  if (trailing && out.size() > 1) out += '/';
  return out;
}

}  // namespace qm::router
