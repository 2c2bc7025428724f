#pragma once
// Incremental splitting of a text into log lines, fed piece by piece (for example as it is
// inflated), with the rules of the ingest API:
// - Lines end with LF; the LF and one CR right before it are removed. A last line without LF
//   counts and is taken as it is (a CR at its end is not a line ending, so it stays).
// - A line holds at most kMaxLineBytes bytes, counting a CR before its LF but not the LF. A
//   longer line is cut to its first kMaxLineBytes bytes, stepping back to the start of a UTF-8
//   character the cut would split; the rest of it up to its LF is skipped and splitting goes on
//   with the next line. `truncated()` counts the lines cut.
// - Lines that are empty or only white space (see white_space.h) are dropped. In kTrim mode a
//   retained line loses its leading and trailing white space; in kKeep mode it is passed unchanged.
// Retained lines go to the callback in order; the view is valid only during the call (it points
// into the fed piece or into the splitter's carry buffer). Pieces may be cut anywhere, even inside
// a CR LF pair: the lines do not depend on where the pieces are cut.
// Memory: a line that spans pieces is carried in one buffer of at most kMaxLineBytes + 1
// bytes; no other allocation. Not thread-safe; one splitter per text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm::compressutil {

inline constexpr size_t kMaxLineBytes = 65535;

using LineCallback = std::function<void(std::string_view)>;

class LineSplitter {
 public:
  enum class Mode {
    kKeep,  // retained lines are passed unchanged (gzip bodies)
    kTrim,  // retained lines lose leading and trailing white space (plain bodies)
  };

  // `on_line` must outlive the splitter.
  LineSplitter(Mode mode, const LineCallback& on_line) : mode_(mode), on_line_(&on_line) {}

  // Splits the next piece of the text. Does nothing once finished.
  void Feed(std::string_view piece) { Split(piece, /*last=*/false); }

  // Splits the last piece of the text and ends it: a final line without LF is passed on.
  // Same as Feed(piece) then Finish(), without copying the final line.
  void FeedLast(std::string_view piece) { Split(piece, /*last=*/true); }

  // Ends the text: a pending line without LF is passed on.
  void Finish() { Split({}, /*last=*/true); }

  // Number of lines passed to the callback so far.
  size_t lines() const { return lines_; }
  // Number of lines cut to kMaxLineBytes so far.
  size_t truncated() const { return truncated_; }

 private:
  void Split(std::string_view piece, bool last);
  // `line` is one line without its LF; `had_lf` tells whether an LF ended it.
  void Emit(std::string_view line, bool had_lf);
  // `line` is longer than kMaxLineBytes (at least one byte more is given): emits its cut.
  void EmitCut(std::string_view line);

  Mode mode_;
  const LineCallback* on_line_;
  std::string carry_;     // start of a line whose end has not been fed yet
  bool skipping_ = false;  // inside the rest of a cut line, up to its LF
  size_t lines_ = 0;
  size_t truncated_ = 0;
  bool finished_ = false;
};

}  // namespace qm::compressutil
