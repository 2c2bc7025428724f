#pragma once
// The project's own documentation, served at /docs from the binary: the README as the front
// page and every docs/*.md page, embedded at build time and rendered from Markdown
// (cmark-gfm with tables; raw HTML in the text left out). Open like /static: no login,
// reachable before setup.
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "web/context.h"

namespace qm::web {

struct DocPage {
  std::string name;   // "architecture" for docs/architecture.md
  std::string title;  // the first "# " heading, or the name
};

// The embedded docs pages, sorted by name.
std::vector<DocPage> ListDocs();

// Markdown → HTML. Raw HTML and javascript: style links in the text are not passed on.
std::string MarkdownToHtml(std::string_view markdown);

// GET /docs and /docs/*filepath: "/" is the front page; "/<name>" and "/<name>.md" (also
// "/docs/<name>.md", as the README links them) a page; anything else 404.
void DocsHandler(const WebContext& ctx, http::Request& req, http::Response& res);

}  // namespace qm::web
