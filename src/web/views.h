#pragma once
// The embedded view set (views/*.html, Google ctemplate with contextual auto-escaping) and
// rendering. Pages are expanded inside their layout (base or focused): the page (and
// "<view>.head.html", when present) is expanded first and placed into the layout as CONTENT
// (and HEAD); fragments
// (names starting with "_") are expanded as they stand. Values set on the page dictionary
// are visible to the layout and the page alike.
//
// Parsed once at start; Render() is thread-safe (the cache is frozen).
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qm::web {

enum class Layout { kFragment, kBase, kFocused };

struct ViewInfo {
  std::string_view name;
  Layout layout;
  std::string_view title;
};

// The known views with their layout and page title.
const ViewInfo* FindView(std::string_view name);

class Views {
 public:
  // Parses every embedded views/*.html; fails on the first template that does not parse or
  // lacks its AUTOESCAPE pragma.
  static Result<std::unique_ptr<Views>> Load(bool dev_mode);

  // Expands `view` with `dict`. For pages sets TITLE ("<title> | <app name>").
  // `title_detail` is appended to the view's title (e.g. a rule's name).
  Result<std::string> Render(std::string_view view, ctemplate::TemplateDictionary& dict,
                             std::string_view title_detail = "") const;

  std::string AppName() const { return dev_ ? "Quillmere (dev)" : "Quillmere"; }
  bool dev() const { return dev_; }

 private:
  Views() = default;
  mutable ctemplate::TemplateCache cache_;  // frozen after Load: expansion is thread-safe
  bool dev_ = false;
};

}  // namespace qm::web
