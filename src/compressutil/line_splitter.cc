#include "compressutil/line_splitter.h"

#include <fmt/format.h>

#include <cstring>

#include "compressutil/white_space.h"

namespace qm::compressutil {

void LineSplitter::Split(std::string_view piece, bool last) {
  if (stopped_ || finished_) return;
  finished_ = last;
  size_t pos = 0;
  if (!carry_.empty()) {
    // Complete the line begun in an earlier piece.
    const void* lf = piece.empty() ? nullptr : std::memchr(piece.data(), '\n', piece.size());
    size_t take = lf ? static_cast<const char*>(lf) - piece.data() : piece.size();
    // Checked before appending, so the carry never grows past the limit.
    if (carry_.size() + take > kMaxLineBytes) return Stop();
    carry_.append(piece.data(), take);
    if (!lf && !last) return;
    Emit(carry_, lf != nullptr);
    carry_.clear();
    if (!lf) return;
    pos = take + 1;
  }
  while (pos < piece.size()) {
    const char* begin = piece.data() + pos;
    size_t left = piece.size() - pos;
    const void* lf = std::memchr(begin, '\n', left);
    size_t len = lf ? static_cast<const char*>(lf) - begin : left;
    // A line that is already too long without its end is dropped without waiting for the rest.
    if (len > kMaxLineBytes) return Stop();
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
  ++line_no_;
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

void LineSplitter::Stop() {
  stopped_ = true;
  stop_reason_ = fmt::format("line {} is longer than {} bytes", line_no_ + 1, kMaxLineBytes);
  carry_.clear();
  carry_.shrink_to_fit();
}

}  // namespace qm::compressutil
