/*
 * Serves Markdown embedded in the binary as HTML pages with a list of all docs pages beside them.
 * DocsHandler reduces the requested path to a bare page name, looks up that resource, converts it
 * with cmark-gfm and fills the template. ListDocs and the handler share TitleOf, so a docs page
 * has the same title in the list and in its own heading.
 */
#include "web/docs_pages.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "resources/resources.h"
#include "router/clean_path.h"
#include "web/page.h"
#include "web/views.h"

namespace qm::web {
namespace {

constexpr std::string_view kDocsDir = "docs";
constexpr std::string_view kReadme = "readme/README.md";

// Goes line by line and takes the first that starts with "# ". A "## " line does not match, as its
// second character is not a space.
std::string TitleOf(std::string_view markdown, std::string_view fallback) {
  size_t at = 0;
  while (at < markdown.size()) {
    size_t end = markdown.find('\n', at);
    // The last line may lack a newline; passing npos as the length then takes the rest of the
    // text.
    std::string_view line = markdown.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with("# ")) {
      std::string title(line.substr(2));
      std::erase(title, '`');  // shown as plain text in the page list
      return title;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string(fallback);
}

// The page name asked for: "/acme", "/acme.md" and "/docs/acme.md" all give "acme".
std::string PageName(std::string_view filepath) {
  std::string path = router::CleanPath(filepath.empty() ? "/" : filepath);
  std::string_view name = path;
  // Dropping one character relies on CleanPath returning a path with a leading slash. `name` is a
  // view into `path`, hence the copy on return.
  name.remove_prefix(1);
  if (name.starts_with("docs/")) name.remove_prefix(5);
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace

std::vector<DocPage> ListDocs() {
  std::vector<DocPage> pages;
  for (const auto& f : resources::List(kDocsDir)) {
    // Cuts "docs/" off, so "docs/acme.md" becomes "acme.md". Files in subdirectories are skipped
    // because DocsHandler answers 404 for names with a slash.
    std::string_view file = f.path.substr(kDocsDir.size() + 1);
    if (!file.ends_with(".md") || file.find('/') != std::string_view::npos) continue;
    std::string name(file.substr(0, file.size() - 3));
    pages.push_back({name, TitleOf(f.data, name)});
  }
  return pages;
}

std::string MarkdownToHtml(std::string_view markdown) {
  // The extension registry is process-wide; fill it once, before any parser reads it.
  static std::once_flag registered;
  std::call_once(registered, cmark_gfm_core_extensions_ensure_registered);
  // CMARK_OPT_DEFAULT is the safe mode: raw HTML becomes a comment and unsafe link schemes
  // are dropped. Tables (the docs use many) come from the "table" extension.
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(
      cmark_parser_new(CMARK_OPT_DEFAULT), cmark_parser_free);
  // Without the extension the text still renders, with tables left as ordinary text.
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table")) {
    cmark_parser_attach_syntax_extension(parser.get(), table);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()),
                                                              cmark_node_free);
  if (!doc) return "";
  // cmark hands over a buffer from its allocator, malloc by default, so it is released with free.
  // The parser must still be alive here, as it owns the extension list passed to the renderer.
  std::unique_ptr<char, decltype(&std::free)> html(
      cmark_render_html(doc.get(), CMARK_OPT_DEFAULT,
                        cmark_parser_get_syntax_extensions(parser.get())),
      std::free);
  return html ? std::string(html.get()) : std::string();
}

void DocsHandler(const WebContext& ctx, http::Request& req, http::Response& res) {
  auto it = req.params.find("filepath");
  std::string name = PageName(it == req.params.end() ? "/" : it->second);
  // Stays empty for a name with a slash or without a resource, and both end in the same 404 below.
  std::optional<std::string_view> markdown;
  std::string title;
  if (name.empty()) {
    markdown = resources::Find(kReadme);
    title = "Documentation";
  } else if (name.find('/') == std::string::npos) {
    markdown = resources::Find(fmt::format("{}/{}.md", kDocsDir, name));
    if (markdown) title = TitleOf(*markdown, name);
  }
  if (!markdown) {
    http::PlainError(res, 404, "404 page not found");
    return;
  }
  // Built without the request, so no flash message or sign-in state gets into a response that
  // shared caches may keep for an hour.
  Page page(ctx);
  page.Set("DOC_TITLE", title);
  page.Set("DOC_HTML", MarkdownToHtml(*markdown));
  page.Set("APP_NAME", ctx.views->AppName());
  for (const auto& p : ListDocs()) {
    auto* row = page.dict().AddSectionDictionary("DOC_PAGE");
    row->SetValue("NAME", p.name);
    row->SetValue("PAGE_TITLE", p.title);
    if (p.name == name) row->ShowSection("CURRENT");
  }
  // The pages change only with the binary.
  res.SetHeader("Cache-Control", "public, max-age=3600");
  page.Render(res, "_docs_page.html");
}

}  // namespace qm::web
