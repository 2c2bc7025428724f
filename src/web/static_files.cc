/*
 * Tries three outcomes in turn: the embedded resource at exactly that path, a listing of what lies
 * below it, then a 404. A directory exists here only because some resource path runs through it,
 * so listings are worked out from those paths. The content type comes from the path's ending, not
 * from the data.
 */
#include "web/static_files.h"

#include <set>

#include "resources/resources.h"
#include "router/clean_path.h"

namespace qm::web {

std::string_view ContentTypeFor(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".json", "application/json"},
      {".woff2", "font/woff2"},              {".map", "application/json"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

void ServeStatic(const http::Request& req, http::Response& res) {
  auto it = req.params.find("filepath");
  std::string rel = router::CleanPath(it == req.params.end() ? "/" : it->second);
  std::string path = "static" + rel;
  if (auto data = resources::Find(path)) {
    res.SetHeader("Content-Type", ContentTypeFor(path));
    // Assets change only with the binary; let browsers keep them for an hour.
    res.SetHeader("Cache-Control", "public, max-age=3600");
    res.body.assign(data->data(), data->size());
    return;
  }
  // A directory: list its direct entries.
  std::string dir = path;
  if (dir.ends_with('/')) dir.pop_back();
  std::set<std::string> entries;
  for (const auto& f : resources::List(dir)) {
    // Drops the directory and its slash, then cuts after the next slash: under "static",
    // "static/js/app.js" gives "js/" and "static/a.css" gives "a.css". The set folds the files of
    // one subdirectory into a single entry and sorts the listing.
    std::string_view rest = f.path.substr(dir.size() + 1);
    auto slash = rest.find('/');
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  if (entries.empty()) {
    http::PlainError(res, 404, "404 page not found");
    return;
  }
  // The listing's links are relative; without the trailing slash a browser would resolve them
  // against the parent directory.
  if (!req.path.ends_with('/')) {
    res.status = 301;
    res.SetHeader("Location", req.path + "/");
    return;
  }
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = "<pre>\n";
  for (const auto& e : entries) res.body += "<a href=\"" + e + "\">" + e + "</a>\n";
  res.body += "</pre>\n";
}

}  // namespace qm::web
