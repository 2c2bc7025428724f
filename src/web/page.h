#pragma once
// Page parameters and rendering for handlers: a Page starts with the parameters every page
// gets (requestPath, the flash message popped from the session, the side bar), the handler
// adds its own, and Render writes the view — or a plain-text 500 with the error.
#include <ctemplate/template.h>

#include <memory>
#include <string_view>

#include "http/server.h"
#include "web/context.h"

namespace qm::web {

class Page {
 public:
  // NewParams: requestPath, flash (popped, so shown once), navigation.
  Page(http::Request& req, const WebContext& ctx);
  // A page with no common parameters at all (the setup-finished page).
  explicit Page(const WebContext& ctx);

  ctemplate::TemplateDictionary& dict() { return *dict_; }
  void Set(const char* key, std::string_view value) {
    dict_->SetValue(key, ctemplate::TemplateString(value.data(), value.size()));
  }
  void SetInt(const char* key, long value) { dict_->SetIntValue(key, value); }
  void Show(const char* section) { dict_->ShowSection(section); }

  // The side bar's saved queries (page parameter SavedQueries): every saved query ordered by
  // name, each linked to /search with its name and query type, plus "Manage Queries" on
  // /search. A read failure is logged with "ERROR" and shows an empty list.
  void AddSavedQueries();

  // Renders `view` into `res` (content type text/html); on failure logs and answers 500.
  void Render(http::Response& res, std::string_view view, std::string_view title_detail = "");

 private:
  const WebContext& ctx_;
  std::string path_;  // the request's path ("" for a page without common parameters)
  std::unique_ptr<ctemplate::TemplateDictionary> dict_;
};

// Answers a plain-text error with the error's text (status 500 unless given).
void ErrorText(http::Response& res, std::string_view message, int status = 500);

}  // namespace qm::web
