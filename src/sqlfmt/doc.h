#pragma once
// A small layout document in the style of Wadler's "prettier printer": text joined by
// break points that are either all kept on one line or all broken, group by group.
// Pure values; thread-safe.
//
// Rendering rules:
//  - a Group is printed flat (each Line as one space, each SoftLine as nothing) when its
//    flat form and what follows it up to the next break fit in the line width; otherwise
//    its own break points become line breaks (nested groups decide for themselves);
//  - a group that contains a HardLine with more of the group after it is never flat (a
//    HardLine at its very end just ends the line it is on);
//  - a line break is followed by one tab per Nest level; a tab counts as tab_width columns;
//  - Space is one space between two texts on the same line and nothing at a line break;
//  - several line breaks with nothing printed between them make one (no blank lines);
//  - the text of a Text is never changed; its width is its count of UTF-8 characters up
//    to a line feed in it, after which the column restarts.
#include <string>
#include <utility>
#include <vector>

namespace qm::sqlfmt {

class Doc {
 public:
  enum class Kind { kText, kSpace, kLine, kSoftLine, kHardLine, kConcat, kNest, kGroup };

  static Doc Text(std::string text);
  static Doc Space();
  static Doc Line();
  static Doc SoftLine();
  static Doc HardLine();
  static Doc Concat(std::vector<Doc> parts);
  static Doc Nest(Doc inner);
  static Doc Group(Doc inner);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::kConcat && parts_.empty(); }

 private:
  friend class Renderer;
  Doc(Kind kind, std::string text, std::vector<Doc> parts);

  Kind kind_;
  std::string text_;
  std::vector<Doc> parts_;
  bool hard_ = false;       // a HardLine with more of this doc after it
  bool ends_hard_ = false;  // the last thing printed is a HardLine
};

// The docs given, moved into a vector: a braced list would copy each one, subtree and all,
// at every level of nesting.
template <typename... D>
std::vector<Doc> Docs(D&&... docs) {
  std::vector<Doc> out;
  out.reserve(sizeof...(docs));
  (out.push_back(std::forward<D>(docs)), ...);
  return out;
}

struct RenderOptions {
  int width = 60;     // columns per line
  int tab_width = 4;  // columns a tab of indentation counts for
};

// Lays the document out; no line ends in white space that the layout added.
std::string Render(const Doc& doc, const RenderOptions& options);

// The one-line form: every group flat; a HardLine still breaks, with no indentation.
std::string RenderFlat(const Doc& doc);

}  // namespace qm::sqlfmt
