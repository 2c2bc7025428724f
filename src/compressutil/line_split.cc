#include "compressutil/line_split.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/log.h"

namespace qm::compressutil {
namespace {

// Inflate output per round. Large enough that a typical request (~220 KB of text) takes a few
// rounds, small enough to stay in cache; lines that span two rounds are carried by the splitter.
constexpr size_t kInflateChunk = 64 * 1024;

std::unexpected<SplitError> TooLarge(uint64_t cap) {
  return std::unexpected(SplitError{
      SplitErrorKind::kTooLarge,
      fmt::format("request body too large: more than {} bytes after decompression", cap)});
}

// Owns an inflate stream set up for gzip framing only (16 + MAX_WBITS).
class GzipInflater {
 public:
  GzipInflater() { init_rc_ = inflateInit2(&zs_, 16 + MAX_WBITS); }
  ~GzipInflater() {
    if (init_rc_ == Z_OK) inflateEnd(&zs_);
  }
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  int init_rc() const { return init_rc_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  int init_rc_;
};

std::string ZlibMessage(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return zs.msg;
  return fmt::format("zlib error {}", rc);
}

std::expected<SplitResult, SplitError> SplitPlain(std::string_view body, uint64_t cap,
                                                  const LineCallback& on_line) {
  if (body.size() > cap) return TooLarge(cap);
  LineSplitter splitter(LineSplitter::Mode::kTrim, on_line);
  splitter.FeedLast(body);
  return SplitResult{splitter.lines(), splitter.truncated(), false, ""};
}

std::expected<SplitResult, SplitError> SplitGzip(std::string_view body, uint64_t cap,
                                                 const LineCallback& on_line) {
  LineSplitter splitter(LineSplitter::Mode::kKeep, on_line);
  SplitResult result;
  result.gzip = true;
  auto stop = [&](std::string reason) {
    QM_LOG("error reading gzip body: {}", reason);
    result.lines = splitter.lines();
    result.truncated_lines = splitter.truncated();
    result.stop_reason = std::move(reason);
    return result;
  };

  GzipInflater inflater;
  if (inflater.init_rc() != Z_OK) {
    return stop(ZlibMessage(inflater.stream(), inflater.init_rc()));
  }
  z_stream& zs = inflater.stream();
  // zlib counts input in uInt; a body past 4 GiB is handed over in slices.
  const auto* in = reinterpret_cast<const Bytef*>(body.data());
  size_t in_left = body.size();
  auto out = std::make_unique_for_overwrite<char[]>(kInflateChunk);
  uint64_t total = 0;

  while (true) {
    if (zs.avail_in == 0 && in_left > 0) {
      size_t n = std::min<size_t>(in_left, std::numeric_limits<uInt>::max());
      zs.next_in = const_cast<Bytef*>(in);
      zs.avail_in = static_cast<uInt>(n);
      in += n;
      in_left -= n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.get());
    zs.avail_out = kInflateChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::string_view piece(out.get(), kInflateChunk - zs.avail_out);
    bool input_done = zs.avail_in == 0 && in_left == 0;

    if (piece.size() > cap - total) return TooLarge(cap);
    total += piece.size();

    if (rc == Z_OK) {
      splitter.Feed(piece);
    } else if (rc == Z_STREAM_END && input_done) {
      splitter.FeedLast(piece);
      result.lines = splitter.lines();
      result.truncated_lines = splitter.truncated();
      return result;
    } else if (rc == Z_STREAM_END) {
      // Another member follows; it continues the same text.
      splitter.Feed(piece);
      if (inflateReset(&zs) != Z_OK) {
        splitter.Finish();
        return stop(ZlibMessage(zs, Z_STREAM_ERROR));
      }
    } else {
      // Corrupt or truncated data: what was inflated before the error is the whole text.
      splitter.FeedLast(piece);
      if (rc == Z_BUF_ERROR && input_done) return stop("unexpected end of gzip data");
      return stop(ZlibMessage(zs, rc));
    }
  }
}

}  // namespace

bool IsGzip(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
         static_cast<unsigned char>(body[1]) == 0x8B;
}

std::expected<SplitResult, SplitError> SplitLines(std::string_view body,
                                                  const SplitOptions& options,
                                                  const LineCallback& on_line) {
  if (IsGzip(body)) return SplitGzip(body, options.max_decompressed_bytes, on_line);
  return SplitPlain(body, options.max_decompressed_bytes, on_line);
}

}  // namespace qm::compressutil
