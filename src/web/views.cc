/*
 * Maps view names to a layout and title in a fixed table, and turns a view plus a caller's
 * dictionary into HTML. Load fills one template cache and freezes it; Render afterwards just
 * expands from that cache. A page passes the same dictionary through two or three expansions, each
 * result being put back into it for the layout, so their order matters.
 */
#include "web/views.h"

#include <array>

#include "resources/resources.h"

namespace qm::web {

namespace {
constexpr std::array kViews = {
    ViewInfo{"_log_tail.html", Layout::kFragment, ""},
    ViewInfo{"_log_transform.html", Layout::kFragment, ""},
    ViewInfo{"_metric_plot.html", Layout::kFragment, ""},
    ViewInfo{"_saved_queries_list.html", Layout::kFragment, ""},
    ViewInfo{"_search_results.html", Layout::kFragment, ""},
    ViewInfo{"_search_results_expand_row.html", Layout::kFragment, ""},
    ViewInfo{"_website_monitors_new.html", Layout::kFragment, ""},
    ViewInfo{"alert_history.html", Layout::kBase, "Alerts"},
    ViewInfo{"alert_rule_show.html", Layout::kBase, "Alert Rule"},
    ViewInfo{"alerts.html", Layout::kBase, "Alerts"},
    ViewInfo{"api_keys.html", Layout::kBase, "API Keys"},
    ViewInfo{"cron_show.html", Layout::kBase, "Crons"},
    ViewInfo{"crons.html", Layout::kBase, "Crons"},
    ViewInfo{"host_show.html", Layout::kBase, "Host"},
    ViewInfo{"hosts_list.html", Layout::kBase, "Hosts"},
    ViewInfo{"home.html", Layout::kBase, "Home"},
    ViewInfo{"index.html", Layout::kBase, "Home"},
    ViewInfo{"log_tail.html", Layout::kBase, "Tail"},
    ViewInfo{"metric_show.html", Layout::kBase, "Metric"},
    ViewInfo{"metric_source_edit.html", Layout::kBase, "Edit Metric Source"},
    ViewInfo{"metric_source_new.html", Layout::kBase, "New Metric Source"},
    ViewInfo{"metric_sources.html", Layout::kBase, "Metric Sources"},
    ViewInfo{"metrics_list.html", Layout::kBase, "Metrics"},
    ViewInfo{"metrics_source_list.html", Layout::kBase, "Metrics"},
    ViewInfo{"notification_channel_show.html", Layout::kBase, "Notification Channel"},
    ViewInfo{"password_reset.html", Layout::kFocused, "Setup"},
    ViewInfo{"proc_list.html", Layout::kBase, "Processes"},
    ViewInfo{"saved_queries.html", Layout::kBase, "Saved Queries"},
    ViewInfo{"saved_query_show.html", Layout::kBase, "Saved Query"},
    ViewInfo{"scratch.html", Layout::kBase, "Home"},
    ViewInfo{"search.html", Layout::kBase, "Search"},
    ViewInfo{"settings_show.html", Layout::kBase, "Settings"},
    ViewInfo{"setup_finished.html", Layout::kFocused, "Setup Complete"},
    ViewInfo{"setup_show.html", Layout::kFocused, "Setup"},
    ViewInfo{"signin.html", Layout::kFocused, "Sign in"},
    ViewInfo{"source_new.html", Layout::kBase, "New Source"},
    ViewInfo{"sources_list.html", Layout::kBase, "Sources"},
    ViewInfo{"status.html", Layout::kFragment, ""},
    ViewInfo{"status_page_admin.html", Layout::kBase, "Status Page"},
    ViewInfo{"website_monitor_log_show.html", Layout::kBase, "Website Monitor"},
    ViewInfo{"website_monitors_edit.html", Layout::kBase, "Website Monitor"},
    ViewInfo{"website_monitors_list.html", Layout::kBase, "Web Monitors"},
    ViewInfo{"website_monitors_show.html", Layout::kBase, "Website Monitor"},
};
}  // namespace

// Null for a name outside the table. A found entry points into the static table, so it stays valid
// for the life of the program.
const ViewInfo* FindView(std::string_view name) {
  for (const auto& v : kViews)
    if (v.name == name) return &v;
  return nullptr;
}

Result<std::unique_ptr<Views>> Views::Load(bool dev_mode) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Views> views(new Views());
  views->dev_ = dev_mode;
  for (const auto& f : resources::List("views")) {
    std::string name(f.path.substr(std::string_view("views/").size()));
    if (!f.data.starts_with("{{%AUTOESCAPE")) {
      return Failf("view {} does not start with its AUTOESCAPE pragma", name);
    }
    // The cache finds a template by its name and strip mode together, so Render has to ask with
    // the same prefix-free name and DO_NOT_STRIP.
    if (!views->cache_.StringToTemplateCache(
            name, ctemplate::TemplateString(f.data.data(), f.data.size()), ctemplate::DO_NOT_STRIP)) {
      return Failf("view {} does not parse", name);
    }
  }
  // A frozen cache loads nothing more: each view must be in it by now, and expanding a name it
  // lacks fails.
  views->cache_.Freeze();
  return views;
}

// Writes APP_NAME and, for pages, TITLE, CONTENT and possibly HEAD into the caller's dictionary,
// so concurrent calls need a dictionary each.
Result<std::string> Views::Render(std::string_view view, ctemplate::TemplateDictionary& dict,
                                  std::string_view title_detail) const {
  const ViewInfo* info = FindView(view);
  // The table wins over the name: "status.html" is a fragment although it has no leading
  // underscore. The prefix decides just for views the table does not list.
  Layout layout = info ? info->layout : (view.starts_with("_") ? Layout::kFragment : Layout::kBase);
  std::string out;
  std::string name(view);
  dict.SetValue("APP_NAME", AppName());
  if (layout == Layout::kFragment) {
    if (!cache_.ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
      return Failf("template: {}: cannot render", view);
    }
    return out;
  }
  // "alert_rule_show.html" with the detail "CPU" gives "Alert Rule CPU | Quillmere"; with neither
  // title nor detail, the application's name stands alone.
  std::string title(info ? info->title : "");
  if (!title_detail.empty()) title += " " + std::string(title_detail);
  dict.SetValue("TITLE", title.empty() ? AppName() : title + " | " + AppName());
  // Included templates do not see their parent's values, so the page (and its optional head
  // part) is expanded first with the same dictionary and placed into the layout as markup.
  std::string content;
  if (!cache_.ExpandWithData(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &content)) {
    return Failf("template: {}: cannot render", view);
  }
  dict.SetValue("CONTENT", content);
  // Cuts the five characters of ".html", so "search.html" looks for "search.head.html".
  std::string head_name = name.substr(0, name.size() - 5) + ".head.html";
  // A page without a head part is normal and leaves HEAD unset; a head part that exists but does
  // not expand is an error.
  if (resources::Find("views/" + head_name)) {
    std::string head;
    if (!cache_.ExpandWithData(head_name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &head)) {
      return Failf("template: {}: cannot render", head_name);
    }
    dict.SetValue("HEAD", head);
  }
  const char* layout_file = layout == Layout::kFocused ? "layout_focused.html" : "base.html";
  if (!cache_.ExpandWithData(layout_file, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return Failf("template: {}: cannot render", view);
  }
  return out;
}

}  // namespace qm::web
