// Every view renders hostile values as inert text: no markup, script or javascript: link
// can come from a value, whatever the context it lands in.
#include "web/views.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "resources/resources.h"

namespace qm::web {
namespace {

constexpr const char* kHostile =
    "\"'><script>alert(1)</script><img src=x onerror=alert(2)>javascript:alert(3)";

// Variable and section names a template uses; variables marked trusted (":none") are left
// out, since only markup the server built itself goes there.
void NamesIn(std::string_view text, std::set<std::string>& vars, std::set<std::string>& sections) {
  static const std::regex kVar(R"(\{\{([A-Z0-9_]+)((?::[a-z_=]+)*)\}\})");
  static const std::regex kSection(R"(\{\{#([A-Z0-9_]+)\}\})");
  std::string s(text);
  for (std::sregex_iterator it(s.begin(), s.end(), kVar), end; it != end; ++it) {
    if ((*it)[2].str().find(":none") == std::string::npos) vars.insert((*it)[1]);
  }
  for (std::sregex_iterator it(s.begin(), s.end(), kSection), end; it != end; ++it) {
    sections.insert((*it)[1]);
  }
}

void Fill(ctemplate::TemplateDictionary* d, const std::set<std::string>& vars) {
  for (const auto& v : vars) d->SetValue(v, kHostile);
}

TEST(Views, EveryViewHasItsPragmaAndParses) {
  auto views = Views::Load(false);
  ASSERT_TRUE(views.has_value()) << views.error().message;
  EXPECT_GE(resources::List("views").size(), 7u);
}

TEST(Views, HostileValuesNeverBecomeMarkup) {
  auto views = Views::Load(false).value();
  std::set<std::string> layout_vars, layout_sections;
  for (const char* l : {"views/base.html", "views/layout_focused.html"}) {
    NamesIn(resources::Find(l).value(), layout_vars, layout_sections);
  }
  for (const auto& f : resources::List("views")) {
    std::string name(f.path.substr(6));
    if (name == "base.html" || name == "layout_focused.html" || name.ends_with(".head.html")) {
      continue;
    }
    std::set<std::string> vars = layout_vars, sections = layout_sections;
    NamesIn(f.data, vars, sections);
    ctemplate::TemplateDictionary dict("test");
    Fill(&dict, vars);
    for (const auto& s : sections) {
      auto* sd = dict.AddSectionDictionary(s);
      Fill(sd, vars);
      // Nested sections (a row's own sections) get filled values too.
      for (const auto& inner : sections) Fill(sd->AddSectionDictionary(inner), vars);
    }
    auto html = views->Render(name, dict);
    ASSERT_TRUE(html.has_value()) << name << ": " << html.error().message;
    EXPECT_EQ(html->find("<script>alert(1)"), std::string::npos) << name;
    EXPECT_EQ(html->find("<img src=x"), std::string::npos) << name;
    EXPECT_EQ(html->find("href=\"javascript:"), std::string::npos) << name;
    EXPECT_EQ(html->find("src=\"javascript:"), std::string::npos) << name;
    EXPECT_EQ(html->find("action=\"javascript:"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace qm::web
