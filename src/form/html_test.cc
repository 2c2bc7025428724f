/*
 * Compares rendered forms with expected markup, first a whole form with every rendered kind, then
 * fragments for single rules such as which option is marked or when a switch is on. The last test
 * works differently: Filled puts the same text everywhere, Skeleton reduces the result to tags and
 * attribute names, and a harmful text must give the same reduction as a harmless one. Exact texts
 * are spelled out here, so a change of a class or line break in the renderer needs the same change
 * in these tests.
 */
#include "form/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form/form.h"
#include "form/test_record.h"

namespace qm::form {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Must match the renderer's switch element byte for byte; it stands apart because the expected
// page below splices it in.
constexpr char kSwitch[] =
    "<div class=\"w-11 h-6 bg-stone-200 rounded-full peer peer-focus:ring-2 "
    "peer-focus:ring-amber-300 peer-checked:bg-amber-400 after:content-[''] after:absolute "
    "after:top-[2px] after:start-[2px] after:bg-white after:border after:border-stone-300 "
    "after:rounded-full after:h-5 after:w-5 after:transition-all "
    "peer-checked:after:translate-x-full peer-checked:after:border-white\"></div>";

// Every kind once, set up the way a handler adjusts a description.
Form OneOfEach() {
  // Method keeps its default, which the expected markup shows as "POST".
  Form f;
  f.Class = "alert-rule";
  f.Action = "/alert_rule/3/update";
  f.SubmitLabel = "Save";
  // Labels and Help are left out on purpose of the individual lines below: "name" and "type" get
  // no label, so they show the title-case fallbacks "Name" and "Type".
  auto add = [&f](const std::string& key, const std::string& kind, const std::string& value) {
    f.Fields.push_back(key);
    f.Kinds[key] = kind;
    f.Values[key] = value;
    f.IDs[key] = key;
  };
  add("name", "string", "errors");
  f.Help["name"] = "Use a descriptive name";
  // This value must not turn up anywhere in the expected markup.
  add("slackwebhook", "password", "https://hooks.example/secret");
  f.Labels["slackwebhook"] = "Slack Webhook";
  add("type", "select", "telegram");
  // Value and text differ in both options, so the expected markup shows which of them goes into
  // the attribute and which between the tags.
  f.Options["type"] = {{"slack_webhook", "Slack Webhook"}, {"telegram", "Telegram Bot"}};
  add("isactive", "bool", "true");
  f.Labels["isactive"] = "Is Active";
  add("query", "textarea", "SELECT 1");
  // Differs from the key, which proves that the id is taken from IDs while the name stays "query".
  f.IDs["query"] = "sql";
  f.Labels["query"] = "Ignored For Text Areas";
  f.Help["query"] = "SQL query";
  // A kind that renders nothing: the expected markup goes straight from the text area to the
  // button.
  add("maxfrequency", "int64", "86400");
  return f;
}

TEST(HTMLTest, RendersEveryKindAsDescribed) {
  // The empty string at the front makes each + a string operation. kSwitch is an array, not a
  // literal, so it cannot simply be placed next to the literals, and adding two arrays does not
  // compile.
  const std::string want =
      std::string() +
      "<form method=\"POST\" action=\"/alert_rule/3/update\" class=\"alert-rule\">\n"
      "<div class=\"mt-2 mb-2\">\n"
      "<label for=\"name\">Name:</label>\n"
      "<input class=\"bg-stone-50 p-2 w-full border-2 border-stone-100 rounded\" type=\"text\" "
      "name=\"name\" value=\"errors\">\n"
      "<small class=\"\">Use a descriptive name</small>\n"
      "</div>\n"
      "<div class=\"mt-2 mb-2\">\n"
      "<label for=\"slackwebhook\">Slack Webhook:</label>\n"
      "<input class=\"bg-stone-50 p-2 w-full border-2 border-stone-100 rounded\" "
      "type=\"password\" name=\"slackwebhook\">\n"
      "<small class=\"\"></small>\n"
      "</div>\n"
      "<div class=\"mt-2 mb-2\">\n"
      "<label for=\"type\">Type:</label>\n"
      "<select name=\"type\" class=\"bg-stone-50 p-2 w-full border-2 border-stone-100 rounded\">\n"
      "<option value=\"slack_webhook\">Slack Webhook</option>\n"
      "<option selected=\"selected\" value=\"telegram\">Telegram Bot</option>\n"
      "</select>\n"
      "<small class=\"\"></small>\n"
      "</div>\n"
      "<label class=\"relative inline-flex items-center cursor-pointer mt-2 mb-2\">\n"
      "<input name=\"isactive\" id=\"isactive\" type=\"checkbox\" class=\"sr-only peer\" "
      "checked>\n" +
      kSwitch +
      "\n"
      "<span class=\"ms-3 text-sm font-medium text-amber-950\">Is Active</span>\n"
      "</label>\n"
      "<br>\n"
      "<div class=\"mt-2 mb-2\">\n"
      "<label for=\"query\">Query:</label>\n"
      "<textarea class=\"min-h-[300px] bg-stone-50 p-2 w-full border-2 border-stone-100 rounded "
      "font-mono w-full\" name=\"query\" id=\"sql\">\n"
      "SELECT 1</textarea>\n"
      "<small class=\"form-text text-muted\">SQL query</small>\n"
      "</div>\n"
      "<button type=\"submit\" class=\"my-2 px-4 py-2 bg-amber-400 hover:bg-amber-300 rounded\">"
      "Save</button>\n"
      "</form>";
  EXPECT_EQ(HTML(OneOfEach()), want);
}

TEST(HTMLTest, EmptyFormIsFormAndButton) {
  EXPECT_EQ(HTML(Form{}),
            "<form method=\"POST\" action=\"\" class=\"\">\n"
            "<button type=\"submit\" class=\"my-2 px-4 py-2 bg-amber-400 hover:bg-amber-300 "
            "rounded\">Submit</button>\n"
            "</form>");
}

TEST(HTMLTest, HeaderAndOtherNonTextKindsRenderNothingUntilChanged) {
  testing::Everything r;
  r.Model.ID = 42;
  r.Name = "n";
  // The kinds now come from the record's member types, not from a handler's settings.
  Form f = New(r);
  std::string html = HTML(f);
  for (const char* key : {"model", "id", "createdat", "updatedat", "deletedat", "maxfrequency",
                          "count", "logsourceid", "ratio", "lastseen", "expiresat", "limit"}) {
    // The closing quote is part of the search, so a short key cannot match the beginning of a
    // longer name.
    EXPECT_THAT(html, Not(HasSubstr(std::string("name=\"") + key + "\""))) << key;
  }
  // Text and boolean fields render with their own kinds.
  for (const char* key : {"name", "nickname", "telegramchatid", "ftsquery", "isactive", "paused"}) {
    EXPECT_THAT(html, HasSubstr(std::string("name=\"") + key + "\"")) << key;
  }
  // Changing the kind is enough to make a numeric field appear; options and current value are then
  // read under the same key.
  f.Kinds["logsourceid"] = "select";
  f.Options["logsourceid"] = {{"42", "main"}};
  f.Values["logsourceid"] = "42";
  EXPECT_THAT(HTML(f), HasSubstr("<option selected=\"selected\" value=\"42\">main</option>"));
}

TEST(HTMLTest, PasswordNeverCarriesTheValue) {
  Form f;
  f.Fields = {"telegrambottoken"};
  f.Kinds["telegrambottoken"] = "password";
  f.Values["telegrambottoken"] = "123:SECRET";
  std::string html = HTML(f);
  EXPECT_THAT(html, Not(HasSubstr("SECRET")));
  // The form has only this field, so any value attribute at all would have to belong to the
  // password input.
  EXPECT_THAT(html, Not(HasSubstr("value=")));
  EXPECT_THAT(html, HasSubstr("type=\"password\" name=\"telegrambottoken\">"));
}

TEST(HTMLTest, SwitchIsOnExactlyForTrue) {
  struct Case {
    std::string value;
    bool checked;
  };
  // "on" is what a browser posts for a ticked checkbox, yet as a stored value it does not tick the
  // switch.
  const Case cases[] = {{"true", true},  {"false", false}, {"", false},
                        {"True", false}, {"on", false},    {"1", false}};
  for (const auto& c : cases) {
    Form f;
    f.Fields = {"isactive"};
    f.Kinds["isactive"] = "bool";
    f.Values["isactive"] = c.value;
    std::string html = HTML(f);
    // The leading space and the closing bracket matter: class names such as peer-checked: contain
    // "checked" in every case.
    EXPECT_EQ(html.find(" checked>") != std::string::npos, c.checked) << c.value;
    EXPECT_THAT(html, HasSubstr("<span class=\"ms-3 text-sm font-medium text-amber-950\">"
                                "Isactive</span>\n</label>\n<br>\n"));
  }
}

TEST(HTMLTest, SelectMarksOnlyTheMatchingOption) {
  Form f;
  f.Fields = {"querytype"};
  f.Kinds["querytype"] = "select";
  f.Options["querytype"] = {{"sql", "SQL"}, {"fts", "Full Text Search"}};
  f.Values["querytype"] = "SQL";  // the text, not the value
  std::string html = HTML(f);
  EXPECT_THAT(html, Not(HasSubstr("selected")));
  EXPECT_THAT(html, HasSubstr("<option value=\"sql\">SQL</option>\n"));
  EXPECT_THAT(html, HasSubstr("<option value=\"fts\">Full Text Search</option>\n"));

  f.Values["querytype"] = "fts";
  html = HTML(f);
  EXPECT_THAT(html, HasSubstr("<option selected=\"selected\" value=\"fts\">"));
  // Both searches meet at the same position only if a single option is marked. With two, the first
  // would find the earlier one and the second the later one. The check before it rules out that
  // both found nothing.
  EXPECT_EQ(html.find("selected"), html.rfind("selected=\"selected\"")) << html;

  f.Options.clear();  // a select without options is an empty select
  EXPECT_THAT(HTML(f), HasSubstr("rounded\">\n</select>\n"));
}

TEST(HTMLTest, TextareaKeepsLeadingLineBreakAndUsesKeyForLabel) {
  Form f;
  f.Fields = {"query"};
  f.Kinds["query"] = "textarea";
  // Two line breaks must follow the start tag in the output: the renderer's own, which a parser
  // drops, and the first character of this value.
  f.Values["query"] = "\nSELECT *\nFROM logs";
  f.Labels["query"] = "Statement";
  std::string html = HTML(f);
  // No IDs entry: an empty id.
  EXPECT_THAT(html, HasSubstr("name=\"query\" id=\"\">\n\nSELECT *\nFROM logs</textarea>\n"));
  EXPECT_THAT(html, HasSubstr("<label for=\"query\">Query:</label>"));
  EXPECT_THAT(html, Not(HasSubstr("Statement")));
}

// The tags and attribute names of the markup, ignoring text and attribute values. Escaped
// values hold no markup characters, so injected markup shows up as extra tags or attributes.
std::vector<std::string> Skeleton(const std::string& html) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each round starts at a tag's opening bracket and stops at its closing one. For example, <input
  // name="a" checked> becomes "input name checked", and </div> becomes "/div".
  while ((i = html.find('<', i)) != std::string::npos) {
    ++i;
    std::string tag;
    while (i < html.size() && html[i] != '>' && html[i] != ' ') tag += html[i++];
    while (i < html.size() && html[i] != '>') {
      if (html[i] == ' ') {
        ++i;
        continue;
      }
      std::string attr;
      while (i < html.size() && html[i] != '=' && html[i] != ' ' && html[i] != '>')
        attr += html[i++];
      tag += " " + attr;
      if (i < html.size() && html[i] == '=') {
        ++i;
        // If the equals sign is the last character, this reads the terminating zero, which
        // std::string permits.
        char quote = html[i];
        if (quote == '"' || quote == '\'') {
          // Jumps over the value to the matching quote, so a bracket or space inside it does not
          // count. A raw quote within a value would end it early, and the rest would be listed as
          // further attributes.
          i = html.find(quote, i + 1);
          // Gives up with a single marker that cannot equal the list expected from a well-formed
          // page.
          if (i == std::string::npos) return {"unterminated attribute"};
          ++i;
        } else {
          // The position stays on the value, which is then read as another attribute name, so the
          // result differs from the expected one twice over.
          tag += "(unquoted)";
        }
      }
    }
    out.push_back(tag);
  }
  return out;
}

// Puts `v` into every text a handler or record can set.
Form Filled(const std::string& v, const std::string& action) {
  Form f;
  f.Class = v;
  f.Method = v;
  f.Action = action;
  f.SubmitLabel = v;
  const char* kinds[] = {"string", "password", "select", "bool", "textarea"};
  for (int i = 0; i < 5; ++i) {
    // The key carries the text too, since it is written into name, for and id attributes; the
    // digit keeps the five keys apart.
    std::string key = v + std::to_string(i);
    f.Fields.push_back(key);
    f.Kinds[key] = kinds[i];
    // Equal to the value of the first option below, so exactly one option is marked whatever the
    // text is. Otherwise the skeletons would differ for a harmless reason.
    f.Values[key] = v + "a";
    f.IDs[key] = v;
    f.Labels[key] = v;
    f.Help[key] = v;
    f.Options[key] = {{v + "a", v}, {v + "b", v}};
  }
  return f;
}

TEST(HTMLTest, HostileValuesNeverChangeTheMarkup) {
  // The baseline uses plain texts. Values are left out of a skeleton, so it holds for other texts
  // as well.
  const std::vector<std::string> want = Skeleton(HTML(Filled("x", "/x")));
  // Two empty lists would compare equal and make the loop below pass without checking anything.
  ASSERT_FALSE(want.empty());
  // The texts aim at different places: double-quoted and single-quoted attributes, the content of
  // a text area, the options of a select, text that already looks escaped, and the form's action.
  const std::string hostile[] = {
      "\"><script>alert(1)</script>",
      "' onmouseover='alert(1)' x='",
      "</textarea><script>alert(1)</script>",
      "</select><img src=x onerror=alert(1)>",
      "\" autofocus onfocus=\"alert(1)",
      "&lt;script&gt;",
      "javascript:alert(1)",
  };
  for (const auto& v : hostile) {
    SCOPED_TRACE(v);
    std::string html = HTML(Filled(v, v));
    EXPECT_EQ(Skeleton(html), want) << html;
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("<img")));
  }
  EXPECT_THAT(HTML(Filled("x", "javascript:alert(document.cookie)")), HasSubstr("action=\"#\""));
  // Browsers ignore leading spaces and tabs inside an address, and letter case in its scheme, so
  // this spelling has to be caught as well.
  EXPECT_THAT(HTML(Filled("x", " JaVa\tScRiPt:alert(1)")), HasSubstr("action=\"#\""));
  // A value holding quotes and angle brackets is shown as typed (escaped once).
  Form f = Filled("x", "/x");
  // The first kind is "string", so key "x0" is the text input.
  f.Values["x0"] = "say \"hi\" <b>";
  EXPECT_THAT(HTML(f), HasSubstr("value=\"say &#34;hi&#34; &lt;b&gt;\""));
}

}  // namespace
}  // namespace qm::form
