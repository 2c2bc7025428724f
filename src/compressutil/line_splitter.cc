#include "compressutil/line_splitter.h"

#include <cstring>

#include "compressutil/white_space.h"
#include "strutil/utf8.h"

namespace qm::compressutil {
namespace {

const char* FindLf(std::string_view s) {
  return s.empty() ? nullptr : static_cast<const char*>(std::memchr(s.data(), '\n', s.size()));
}

}  // namespace

void LineSplitter::Split(std::string_view piece, bool last) {
  if (finished_) return;
  finished_ = last;
  size_t pos = 0;
  if (skipping_) {
    // The rest of a cut line: dropped up to its LF.
    const char* lf = FindLf(piece);
    if (!lf) return;
    skipping_ = false;
    pos = lf - piece.data() + 1;
  } else if (!carry_.empty()) {
    // Complete the line begun in an earlier piece.
    const char* lf = FindLf(piece);
    size_t take = lf ? lf - piece.data() : piece.size();
    if (carry_.size() + take > kMaxLineBytes) {
      // One byte past the limit is enough to place the cut; the carry never grows further.
      carry_.append(piece.data(), kMaxLineBytes + 1 - carry_.size());
      EmitCut(carry_);
      carry_.clear();
      if (!lf) {
        skipping_ = !last;
        return;
      }
    } else {
      carry_.append(piece.data(), take);
      if (!lf && !last) return;
      Emit(carry_, lf != nullptr);
      carry_.clear();
      if (!lf) return;
    }
    pos = take + 1;
  }
  while (pos < piece.size()) {
    const char* begin = piece.data() + pos;
    size_t left = piece.size() - pos;
    const void* lf = std::memchr(begin, '\n', left);
    size_t len = lf ? static_cast<const char*>(lf) - begin : left;
    // A line already too long without its end is cut without waiting for the rest.
    if (len > kMaxLineBytes) {
      EmitCut({begin, len});
      if (!lf) {
        skipping_ = !last;
        return;
      }
      pos += len + 1;
      continue;
    }
    if (!lf) {
      if (last) {
        Emit({begin, len}, false);
      } else {
        carry_.assign(begin, len);
      }
      return;
    }
    Emit({begin, len}, true);
    pos += len + 1;
  }
}

void LineSplitter::Emit(std::string_view line, bool had_lf) {
  if (had_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (mode_ == Mode::kTrim) {
    line = TrimWhiteSpace(line);
    if (line.empty()) return;
  } else if (IsBlank(line)) {
    return;
  }
  ++lines_;
  (*on_line_)(line);
}

void LineSplitter::EmitCut(std::string_view line) {
  ++truncated_;
  Emit(line.substr(0, strutil::Utf8PrefixLength(line, kMaxLineBytes)), false);
}

}  // namespace qm::compressutil
