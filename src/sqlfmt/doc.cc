#include "sqlfmt/doc.h"

#include <limits>

namespace qm::sqlfmt {

Doc::Doc(Kind kind, std::string text, std::vector<Doc> parts)
    : kind_(kind), text_(std::move(text)), parts_(std::move(parts)) {
  // A HardLine only forces its group to break when something of the group follows it; a
  // trailing one (a "--" comment at the end of a clause) ends the line the group is on.
  ends_hard_ = kind_ == Kind::kHardLine;
  for (const Doc& p : parts_) {
    if (p.kind_ == Kind::kSpace || p.empty()) continue;  // prints nothing after a line break
    hard_ = hard_ || ends_hard_ || p.hard_;
    ends_hard_ = p.ends_hard_;
  }
}

Doc Doc::Text(std::string text) { return Doc(Kind::kText, std::move(text), {}); }
Doc Doc::Space() { return Doc(Kind::kSpace, "", {}); }
Doc Doc::Line() { return Doc(Kind::kLine, "", {}); }
Doc Doc::SoftLine() { return Doc(Kind::kSoftLine, "", {}); }
Doc Doc::HardLine() { return Doc(Kind::kHardLine, "", {}); }
Doc Doc::Concat(std::vector<Doc> parts) { return Doc(Kind::kConcat, "", std::move(parts)); }
Doc Doc::Nest(Doc inner) { return Doc(Kind::kNest, "", Docs(std::move(inner))); }
Doc Doc::Group(Doc inner) { return Doc(Kind::kGroup, "", Docs(std::move(inner))); }

namespace {

// Columns taken by text on the current line: characters up to its first line feed.
// Sets `ends_line` when the text holds a line feed, and `last` to the width after it.
int TextWidth(const std::string& s, bool& ends_line, int& last) {
  int first = 0;
  int cur = 0;
  ends_line = false;
  for (unsigned char c : s) {
    if (c == '\n') {
      if (!ends_line) first = cur;
      ends_line = true;
      cur = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++cur;
    }
  }
  last = cur;
  return ends_line ? first : cur;
}

}  // namespace

class Renderer {
 public:
  // flat_all: every group flat, even one that holds a forced break, and no indentation
  // (the canonical one-line form).
  Renderer(const RenderOptions& o, bool flat_all) : opt_(o), flat_all_(flat_all) {}

  std::string Run(const Doc& root) {
    stack_.push_back({0, Mode::kBreak, &root});
    while (!stack_.empty()) {
      Cmd cmd = stack_.back();
      stack_.pop_back();
      const Doc& d = *cmd.doc;
      switch (d.kind_) {
        case Doc::Kind::kText:
          Emit(d.text_);
          break;
        case Doc::Kind::kSpace:
          if (!at_line_start_) pending_space_ = true;
          break;
        case Doc::Kind::kLine:
          if (cmd.mode == Mode::kFlat) {
            if (!at_line_start_) pending_space_ = true;
          } else {
            NewLine(cmd.indent);
          }
          break;
        case Doc::Kind::kSoftLine:
          if (cmd.mode == Mode::kBreak) NewLine(cmd.indent);
          break;
        case Doc::Kind::kHardLine:
          NewLine(flat_all_ ? 0 : cmd.indent);
          break;
        case Doc::Kind::kConcat:
          for (auto it = d.parts_.rbegin(); it != d.parts_.rend(); ++it) {
            stack_.push_back({cmd.indent, cmd.mode, &*it});
          }
          break;
        case Doc::Kind::kNest:
          stack_.push_back({cmd.indent + 1, cmd.mode, &d.parts_[0]});
          break;
        case Doc::Kind::kGroup: {
          Mode m = Mode::kBreak;
          if (cmd.mode == Mode::kFlat || flat_all_) {
            m = Mode::kFlat;
          } else if (!d.hard_ && Fits(d.parts_[0])) {
            m = Mode::kFlat;
          }
          stack_.push_back({cmd.indent, m, &d.parts_[0]});
          break;
        }
      }
    }
    return std::move(out_);
  }

 private:
  enum class Mode { kFlat, kBreak };
  struct Cmd {
    int indent;
    Mode mode;
    const Doc* doc;
  };

  // Line breaks and spaces are written lazily, just before the next text, so the output
  // never ends a line (or the whole text) with white space of ours.
  void Emit(const std::string& text) {
    if (text.empty()) return;
    if (at_line_start_ && !out_.empty()) {
      out_ += '\n';
      out_.append(static_cast<size_t>(line_indent_), '\t');
    } else if (pending_space_) {
      out_ += ' ';
      ++col_;
    }
    pending_space_ = false;
    at_line_start_ = false;
    bool ends_line = false;
    int last = 0;
    int w = TextWidth(text, ends_line, last);
    out_ += text;
    col_ = ends_line ? last : col_ + w;
  }

  void NewLine(int indent) {
    pending_space_ = false;
    line_indent_ = indent;  // several breaks in a row make one; the latest indentation wins
    at_line_start_ = true;
    col_ = out_.empty() ? 0 : indent * opt_.tab_width;
  }

  // Whether `doc` printed flat, followed by the pending commands up to their first line
  // break, fits in what is left of the line.
  bool Fits(const Doc& doc) const {
    long rem = static_cast<long>(opt_.width) - col_ - (pending_space_ ? 1 : 0);
    std::vector<std::pair<Mode, const Doc*>> work{{Mode::kFlat, &doc}};
    size_t rest = stack_.size();
    bool line_empty = at_line_start_;  // a Space at the start of a line prints nothing
    while (rem >= 0) {
      if (work.empty()) {
        if (rest == 0) return true;
        --rest;
        work.push_back({stack_[rest].mode, stack_[rest].doc});
      }
      auto [mode, d] = work.back();
      work.pop_back();
      switch (d->kind_) {
        case Doc::Kind::kText: {
          bool ends_line = false;
          int last = 0;
          rem -= TextWidth(d->text_, ends_line, last);
          if (ends_line) {
            // A literal or comment over several lines: what follows goes on its last line.
            if (rem < 0) return false;
            rem = static_cast<long>(opt_.width) - last;
          }
          line_empty = line_empty && d->text_.empty();
          break;
        }
        case Doc::Kind::kSpace:
          if (!line_empty) rem -= 1;
          break;
        case Doc::Kind::kLine:
          if (mode == Mode::kBreak) return true;
          if (!line_empty) rem -= 1;
          break;
        case Doc::Kind::kSoftLine:
          if (mode == Mode::kBreak) return true;
          break;
        case Doc::Kind::kHardLine:
          return true;
        case Doc::Kind::kConcat:
          for (auto it = d->parts_.rbegin(); it != d->parts_.rend(); ++it) {
            work.push_back({mode, &*it});
          }
          break;
        case Doc::Kind::kNest:
          work.push_back({mode, &d->parts_[0]});
          break;
        case Doc::Kind::kGroup:
          work.push_back({d->hard_ ? Mode::kBreak : mode, &d->parts_[0]});
          break;
      }
    }
    return false;
  }

  RenderOptions opt_;
  bool flat_all_;
  std::vector<Cmd> stack_;
  std::string out_;
  int col_ = 0;
  int line_indent_ = 0;
  bool at_line_start_ = true;
  bool pending_space_ = false;
};

std::string Render(const Doc& doc, const RenderOptions& options) {
  return Renderer(options, false).Run(doc);
}

std::string RenderFlat(const Doc& doc) {
  RenderOptions o;
  o.width = std::numeric_limits<int>::max() / 2;
  return Renderer(o, true).Run(doc);
}

}  // namespace qm::sqlfmt
