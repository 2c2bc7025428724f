/*
 * Renders a form description by walking its field keys in order and handing each one to the block
 * writer for its kind. The writers append to one shared Markup, so the order of calls is the order
 * of the output. They read the description through Lookup, which turns a missing entry into an
 * empty text, and never change it.
 */
#include "form/html.h"

#include <cstddef>
#include <string_view>

#include "form/escape.h"
#include "strutil/case.h"

namespace qm::form {

namespace {

// Markup under construction. Fixed markup goes in through Lit(), which takes only string
// literals; every other text goes through Esc(), which escapes it. Values therefore never
// reach the output unescaped.
class Markup {
 public:
  template <size_t N>
  Markup& Lit(const char (&literal)[N]) {
    // N counts the terminating zero: for the two characters "> it is 3, and two are appended.
    out_.append(literal, N - 1);
    return *this;
  }
  Markup& Esc(std::string_view text) {
    AppendEscapedHTML(out_, text);
    return *this;
  }
  // Ends the current line.
  Markup& Nl() {
    out_ += '\n';
    return *this;
  }
  // Moves the text out, so this is the last call on a Markup.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// The view points into the map's own string and holds only while that entry stays unchanged.
std::string_view Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

void LabelLine(Markup& m, const std::string& key, std::string_view label) {
  m.Lit("<label for=\"").Esc(key).Lit("\">").Esc(label).Lit(":</label>").Nl();
}

void HelpLine(Markup& m, const Form& f, const std::string& key) {
  m.Lit("<small class=\"\">").Esc(Lookup(f.Help, key)).Lit("</small>").Nl();
}

// Serves both the string and the password kind; only the input element differs between them.
void TextInput(Markup& m, const Form& f, const std::string& key, bool password) {
  m.Lit("<div class=\"mt-2 mb-2\">").Nl();
  LabelLine(m, key, LabelFromField(f, key));
  m.Lit("<input class=\"bg-stone-50 p-2 w-full border-2 border-stone-100 rounded\" ");
  if (password) {
    // The stored secret is never written into the page.
    m.Lit("type=\"password\" name=\"").Esc(key).Lit("\">").Nl();
  } else {
    m.Lit("type=\"text\" name=\"").Esc(key).Lit("\" value=\"").Esc(Lookup(f.Values, key));
    m.Lit("\">").Nl();
  }
  HelpLine(m, f, key);
  m.Lit("</div>").Nl();
}

void Select(Markup& m, const Form& f, const std::string& key) {
  m.Lit("<div class=\"mt-2 mb-2\">").Nl();
  LabelLine(m, key, LabelFromField(f, key));
  m.Lit("<select name=\"").Esc(key);
  m.Lit("\" class=\"bg-stone-50 p-2 w-full border-2 border-stone-100 rounded\">").Nl();
  std::string_view current = Lookup(f.Values, key);
  // A key without options still gives a select element, just an empty one.
  if (auto it = f.Options.find(key); it != f.Options.end()) {
    for (const auto& [value, text] : it->second) {
      // Compares the option's value, not its shown text. If nothing matches, no option is marked
      // and a browser shows the first one.
      if (value == current) {
        m.Lit("<option selected=\"selected\" value=\"");
      } else {
        m.Lit("<option value=\"");
      }
      m.Esc(value).Lit("\">").Esc(text).Lit("</option>").Nl();
    }
  }
  m.Lit("</select>").Nl();
  HelpLine(m, f, key);
  m.Lit("</div>").Nl();
}

void Switch(Markup& m, const Form& f, const std::string& key) {
  m.Lit("<label class=\"relative inline-flex items-center cursor-pointer mt-2 mb-2\">").Nl();
  // The checkbox has no value attribute, so a browser posts "on" when it is ticked and nothing
  // when it is not.
  m.Lit("<input name=\"").Esc(key).Lit("\" id=\"").Esc(key);
  m.Lit("\" type=\"checkbox\" class=\"sr-only peer\"");
  if (Lookup(f.Values, key) == "true") m.Lit(" checked");
  m.Lit(">").Nl();
  // The input itself is visually hidden and this element draws the switch. The peer-* classes
  // react to an earlier sibling, so it has to stay after the input.
  m.Lit(
       "<div class=\"w-11 h-6 bg-stone-200 rounded-full peer peer-focus:ring-2 "
       "peer-focus:ring-amber-300 peer-checked:bg-amber-400 after:content-[''] after:absolute "
       "after:top-[2px] after:start-[2px] after:bg-white after:border after:border-stone-300 "
       "after:rounded-full after:h-5 after:w-5 after:transition-all "
       "peer-checked:after:translate-x-full peer-checked:after:border-white\"></div>")
      .Nl();
  m.Lit("<span class=\"ms-3 text-sm font-medium text-amber-950\">").Esc(LabelFromField(f, key));
  m.Lit("</span>").Nl();
  m.Lit("</label>").Nl();
  m.Lit("<br>").Nl();
}

void Textarea(Markup& m, const Form& f, const std::string& key) {
  m.Lit("<div class=\"mt-2 mb-2\">").Nl();
  // The label is made from the key alone; a Labels entry has no effect here.
  LabelLine(m, key, strutil::TitleCase(key));
  m.Lit(
      "<textarea class=\"min-h-[300px] bg-stone-50 p-2 w-full border-2 border-stone-100 rounded "
      "font-mono w-full\" name=\"");
  m.Esc(key).Lit("\" id=\"").Esc(Lookup(f.IDs, key)).Lit("\">");
  // A parser drops one line break right after the start tag; this one keeps a value that
  // begins with a line break intact.
  m.Nl();
  // No line break may go before the end tag, as it would become part of the value.
  m.Esc(Lookup(f.Values, key)).Lit("</textarea>").Nl();
  m.Lit("<small class=\"form-text text-muted\">").Esc(Lookup(f.Help, key)).Lit("</small>").Nl();
  m.Lit("</div>").Nl();
}

}  // namespace

std::string HTML(const Form& f) {
  Markup m;
  // The filter has to see the address as it was given; escaping comes second and makes the result
  // fit inside the quotes.
  m.Lit("<form method=\"").Esc(f.Method).Lit("\" action=\"").Esc(FilterURL(f.Action));
  m.Lit("\" class=\"").Esc(f.Class).Lit("\">").Nl();
  for (const auto& key : f.Fields) {
    // A key without a kind reads as empty and matches no branch, so like "int64" it leaves nothing
    // in the output.
    std::string_view kind = Lookup(f.Kinds, key);
    if (kind == kString) {
      TextInput(m, f, key, false);
    } else if (kind == kPassword) {
      TextInput(m, f, key, true);
    } else if (kind == kSelect) {
      Select(m, f, key);
    } else if (kind == kBool) {
      Switch(m, f, key);
    } else if (kind == kTextarea) {
      Textarea(m, f, key);
    }
  }
  m.Lit(
      "<button type=\"submit\" class=\"my-2 px-4 py-2 bg-amber-400 hover:bg-amber-300 rounded\">");
  m.Esc(f.SubmitLabel).Lit("</button>").Nl();
  // No line break follows the end tag, and the tests compare the whole text exactly.
  m.Lit("</form>");
  return m.Take();
}

}  // namespace qm::form
