/*
 * Runs whole request bodies, plain and gzip, through SplitLines and compares the lines, counters
 * and fault texts that come back. Gzip() builds compressed bodies in memory, VariedLines() and
 * JoinLines() build long texts whose lines are known, and SplitBody() runs the split and copies
 * the lines out. SplitBody() fails the test on an error result, so the tests that expect kTooLarge
 * call SplitLines directly. The replaced operator new and delete serve the whole test binary, but
 * sizes are added up only while `g_count_allocations` is set.
 */
#include "compressutil/line_split.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// Bytes requested from operator new while `g_count_allocations` is set: shows that a split keeps
// its memory bounded whatever the body inflates to. Test-only instrumentation.
// The replacement pairs malloc with free throughout; g++ 12 cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Atomic because operator new can run on any thread. The constant initializer makes it usable by
// allocations that happen before main().
std::atomic<bool> g_count_allocations{false};
// A running sum that delete never lowers, so it is an upper bound for the memory held at any one
// moment.
std::atomic<size_t> g_allocated_bytes{0};
}  // namespace

// The default array form of operator new forwards to this one, so array allocations are counted
// too.
void* operator new(size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed)) {
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  // malloc(0) may return null, which would be taken for exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both the plain and the sized form have to be replaced to hand
// it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qm::compressutil {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Returns `text` as one complete gzip member. Bodies of several members are made by joining the
// results.
std::string Gzip(std::string_view text, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size for these settings, so the single deflate call below
  // can finish with Z_STREAM_END and needs no output loop.
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Left uncut, its unused zero bytes would follow the
  // member as junk.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Split {
  std::vector<std::string> lines;
  SplitResult result;
};

// Splits a body that is expected to succeed, with the default cap unless `options` sets another.
Split SplitBody(std::string_view body, SplitOptions options = {}) {
  Split s;
  // The view dies with the callback, so each line is copied into a string.
  auto r = SplitLines(body, options, [&](std::string_view l) { s.lines.emplace_back(l); });
  // The streamed part is evaluated only when the check fails, so error() is not touched on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message;
  if (r) s.result = *r;
  EXPECT_EQ(s.result.lines, s.lines.size());
  return s;
}

// Numbered lines of varied lengths (some with CR LF), long enough to span many inflate rounds.
std::vector<std::string> VariedLines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string line = fmt::format("{} ", i);
    size_t len = (i * 7919) % 40000 + 1;
    while (line.size() < len) line += static_cast<char>('a' + (line.size() + i) % 26);
    lines.push_back(line);
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i % 3 == 0 ? "\r\n" : "\n");
  return text;
}

TEST(LineSplitTest, IsGzipLooksAtTheMagicBytesOnly) {
  EXPECT_TRUE(IsGzip(Gzip("x")));
  // Two bytes are enough for a yes, even though no readable member follows; reading such a body
  // then ends in a fault.
  EXPECT_TRUE(IsGzip("\x1f\x8b"));
  EXPECT_FALSE(IsGzip("\x1f"));
  EXPECT_FALSE(IsGzip("\x8b\x1f"));
  EXPECT_FALSE(IsGzip(""));
  // A plain body that merely starts with 1F is split as text.
  EXPECT_THAT(SplitBody("\x1f\x8c x \n").lines, ElementsAre("\x1f\x8c x"));
}

// Each text is posted plain and gzip-compressed.
TEST(LineSplitTest, BodiesTable) {
  const std::string at_limit(kMaxLineBytes, 'x');
  // One byte short of the limit, so that a CR before the LF fills it exactly.
  const std::string cr_at_limit(kMaxLineBytes - 1, 'y');
  struct Case {
    std::string name, text;
    // Two lists, because plain bodies are trimmed and gzip bodies are not: "  a  " is expected as
    // "a" and as "  a  ".
    std::vector<std::string> plain, gzip;
    size_t truncated = 0;
  };
  // In "one cr removed" the line ending takes one CR; trimming takes the other from the plain
  // body, while the gzip body keeps "a\r". In "over by its cr" the 65535 bytes plus the CR make
  // 65536, so the line is cut and counted although all its x bytes survive.
  const std::vector<Case> cases = {
      {"lf", "a\nb\nc\n", {"a", "b", "c"}, {"a", "b", "c"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}, {"a", "b"}},
      {"no final newline", "a\nb", {"a", "b"}, {"a", "b"}},
      {"empty body", "", {}, {}},
      {"only blank lines", "\n \n\t\r\n\r\n\n", {}, {}},
      {"ingest example", "  a  \n\n b\r\n", {"a", "b"}, {"  a  ", " b"}},
      {"tabs and other blanks", "\tk=v  \v\f\n", {"k=v"}, {"\tk=v  \v\f"}},
      {"unicode blanks", "\xC2\xA0nb\xE3\x80\x80\n", {"nb"}, {"\xC2\xA0nb\xE3\x80\x80"}},
      {"inner blanks kept", " a  b \n", {"a  b"}, {" a  b "}},
      {"lone cr inside", "a\rb\n", {"a\rb"}, {"a\rb"}},
      {"one cr removed", "a\r\r\n", {"a"}, {"a\r"}},
      {"cr without lf at the end", "end\r", {"end"}, {"end\r"}},
      {"line at the limit",
       "first\n" + at_limit + "\nlast",
       {"first", at_limit, "last"},
       {"first", at_limit, "last"}},
      {"crlf line at the limit",
       cr_at_limit + "\r\nlast\n",
       {cr_at_limit, "last"},
       {cr_at_limit, "last"}},
      {"last line at the limit", "first\n" + at_limit, {"first", at_limit}, {"first", at_limit}},
      {"one byte over",
       "first\n" + at_limit + "z\nlast\n",
       {"first", at_limit, "last"},
       {"first", at_limit, "last"},
       1},
      {"over by its cr",
       "first\n" + at_limit + "\r\nlast\n",
       {"first", at_limit, "last"},
       {"first", at_limit, "last"},
       1},
      {"last line over", "first\n" + at_limit + "z", {"first", at_limit}, {"first", at_limit}, 1},
      {"70000-byte second line",
       "first\n" + std::string(70000, 'q') + "\nthird\n",
       {"first", std::string(kMaxLineBytes, 'q'), "third"},
       {"first", std::string(kMaxLineBytes, 'q'), "third"},
       1},
      {"over-long first line",
       std::string(70000, 'q') + "\nsecond\n",
       {std::string(kMaxLineBytes, 'q'), "second"},
       {std::string(kMaxLineBytes, 'q'), "second"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Split plain = SplitBody(c.text);
    EXPECT_THAT(plain.lines, ElementsAreArray(c.plain));
    EXPECT_FALSE(plain.result.gzip);
    EXPECT_EQ(plain.result.truncated_lines, c.truncated);
    EXPECT_EQ(plain.result.stop_reason, "");

    Split gz = SplitBody(Gzip(c.text));
    EXPECT_THAT(gz.lines, ElementsAreArray(c.gzip));
    EXPECT_TRUE(gz.result.gzip);
    EXPECT_EQ(gz.result.truncated_lines, c.truncated);
    EXPECT_EQ(gz.result.stop_reason, "");
  }
}

TEST(LineSplitTest, GzipLinesSpanningInflateRounds) {
  std::vector<std::string> lines = VariedLines(300);  // ~6 MB, lines up to 40 KB
  std::string text = JoinLines(lines);
  // Level 0 stores the bytes uncompressed, 1 compresses fast and 9 hardest, so the same text
  // reaches the inflater in differently built streams.
  for (int level : {0, 1, 9}) {
    Split s = SplitBody(Gzip(text, level));
    EXPECT_EQ(s.lines, lines) << "level " << level;
    EXPECT_EQ(s.result.stop_reason, "");
  }
}

TEST(LineSplitTest, ConcatenatedMembersAreOneText) {
  // The line "b" continues into the next member, and a CR LF pair is cut between members.
  std::string body = Gzip("a\nb") + Gzip("") + Gzip("c\nx\r") + Gzip("\ny");
  Split s = SplitBody(body);
  EXPECT_THAT(s.lines, ElementsAre("a", "bc", "x", "y"));
  EXPECT_EQ(s.result.stop_reason, "");

  std::vector<std::string> lines = VariedLines(100);
  std::string text = JoinLines(lines);
  std::string many;
  // Slices of 100003 bytes ignore line ends, so members break off in the middle of lines; substr
  // shortens the last slice.
  for (size_t pos = 0; pos < text.size(); pos += 100003) many += Gzip(text.substr(pos, 100003));
  EXPECT_EQ(SplitBody(many).lines, lines);
}

// Bodies made by the gzip command-line tool, one of them two files concatenated.
TEST(LineSplitTest, BodiesFromTheGzipTool) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's files.
  fs::path dir = fs::path(testing::TempDir()) / fmt::format("qm_gzip_tool_{}", ::getpid());
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before gzip reads it.
    std::ofstream(dir / name, std::ios::binary) << text;
  };
  auto read = [&](const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<std::string> lines = VariedLines(40);
  write("a.txt", JoinLines(lines) + "  tail without newline ");
  write("b.txt", "\r\n second\r\n");
  std::string cmd =
      fmt::format("cd '{}' && gzip -9 -c a.txt > a.gz && gzip -1 -c b.txt > b.gz", dir.string());
  // Needs a shell and the gzip tool. Without the output files the checks below mean nothing, hence
  // ASSERT.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  Split one = SplitBody(read("a.gz"));
  // The last line has no LF and comes from a gzip body, so it is expected with its blanks on both
  // sides.
  lines.push_back("  tail without newline ");
  EXPECT_EQ(one.lines, lines);

  Split two = SplitBody(read("a.gz") + read("b.gz"));
  // b.txt's leading CR LF ends a.txt's last line.
  lines.push_back(" second");
  EXPECT_EQ(two.lines, lines);
  fs::remove_all(dir);
}

TEST(LineSplitTest, DecompressionErrorsKeepTheLinesBefore) {
  std::string good = Gzip("one\ntwo\nthree");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // first byte of the CRC-32 trailer
  std::string bad_method = good;
  // The third header byte is the compression method, and gzip defines 8 for deflate. The magic
  // bytes stay intact, so the body is still taken as gzip and fails only in the header.
  bad_method[2] = 9;
  struct Case {
    std::string name, body;
    std::vector<std::string> lines;
    std::string reason;
  };
  // "three" has no LF, yet it is expected wherever the compressed data itself is whole, because
  // the fault counts as the end of the text. Junk after a member is read as the header of a next
  // member.
  const std::vector<Case> cases = {
      {"checksum", bad_crc, {"one", "two", "three"}, "incorrect data check"},
      {"trailer cut off",
       good.substr(0, good.size() - 8),
       {"one", "two", "three"},
       "unexpected end of gzip data"},
      {"magic only", "\x1f\x8b", {}, "unexpected end of gzip data"},
      {"bad header", bad_method, {}, "unknown compression method"},
      {"junk after the member", good + "junk", {"one", "two", "three"}, "incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture has to start before the split, and each case ends its own capture, so a log line
    // cannot be credited to another case.
    testing::internal::CaptureStderr();
    Split s = SplitBody(c.body);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(s.lines, ElementsAreArray(c.lines));
    EXPECT_EQ(s.result.stop_reason, c.reason);
    EXPECT_THAT(log, HasSubstr("error reading gzip body: " + c.reason));
  }
}

TEST(LineSplitTest, TruncatedGzipKeepsWhatWasInflated) {
  std::vector<std::string> lines = VariedLines(60);
  std::string body = Gzip(JoinLines(lines), 1);
  Split s = SplitBody(body.substr(0, body.size() / 2));
  EXPECT_EQ(s.result.stop_reason, "unexpected end of gzip data");
  // At least two lines are needed for the comparison without the last one, and fewer than all of
  // them shows that the cut took effect.
  ASSERT_GT(s.lines.size(), 1u);
  ASSERT_LT(s.lines.size(), lines.size());
  size_t n = s.lines.size();
  // Whole lines up to the cut, then the beginning of the line that was being inflated.
  EXPECT_EQ(std::vector<std::string>(s.lines.begin(), s.lines.end() - 1),
            std::vector<std::string>(lines.begin(), lines.begin() + n - 1));
  // The last line may stop anywhere, so only its beginning can be compared.
  EXPECT_TRUE(lines[n - 1].starts_with(s.lines.back()));
}

TEST(LineSplitTest, OnlyTheGzipFaultIsLoggedNotACutLine) {
  const std::string text = "first\n" + std::string(70000, 'q') + "\n";
  for (bool gz : {false, true}) {
    testing::internal::CaptureStderr();
    Split s = SplitBody(gz ? Gzip(text) : text);
    // A cut line shows up only in `truncated_lines`, for both kinds of body.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.result.stop_reason, "");
    EXPECT_EQ(s.result.truncated_lines, 1u);
  }
}

TEST(LineSplitTest, DecompressedSizeCap) {
  const std::string text = JoinLines(VariedLines(20));
  const uint64_t size = text.size();
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    std::string body = gz ? Gzip(text) : text;
    // The cap is inclusive: a text of exactly `size` bytes passes, and a cap one byte lower
    // refuses it.
    EXPECT_EQ(SplitBody(body, {.max_decompressed_bytes = size}).lines.size(), 20u);
    size_t lines = 0;
    auto r =
        SplitLines(body, {.max_decompressed_bytes = size - 1}, [&](std::string_view) { ++lines; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SplitErrorKind::kTooLarge);
    EXPECT_THAT(r.error().message, HasSubstr(fmt::format("more than {} bytes", size - 1)));

    // The skipped rest of a cut line counts toward the cap like any other byte.
    std::string long_line = "a\n" + std::string(200000, 'q') + "\nb\n";
    // The text has 200005 bytes, but its retained lines add up to only 1 + 65535 + 1 = 65537. It
    // goes over the cap of 100000 only if the skipped bytes are counted.
    auto cut = SplitLines(gz ? Gzip(long_line) : long_line, {.max_decompressed_bytes = 100000},
                          [](std::string_view) {});
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, SplitErrorKind::kTooLarge);
  }
}

TEST(LineSplitTest, GzipBombIsRefusedWithBoundedMemory) {
  // 4 GiB of 100-byte lines in 4096 members of 1 MiB each, about 4 MB compressed.
  std::string line(99, 'b');
  line += '\n';
  // Grows in steps of 100 bytes and stops at 1048600, the first multiple at or above 1 MiB, so
  // every member ends at a line end.
  std::string mib;
  while (mib.size() < (1u << 20)) mib += line;
  std::string member = Gzip(mib, 9);
  std::string bomb;
  bomb.reserve(member.size() * 4096);
  for (int i = 0; i < 4096; ++i) bomb += member;

  constexpr uint64_t kCap = 16 << 20;
  size_t lines = 0;
  // Built before counting starts, so that the measured total covers the call to SplitLines alone.
  LineCallback count = [&](std::string_view) { ++lines; };
  SplitOptions options{.max_decompressed_bytes = kCap};
  g_allocated_bytes = 0;
  g_count_allocations = true;
  auto r = SplitLines(bomb, options, count);
  g_count_allocations = false;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SplitErrorKind::kTooLarge);
  // At most 16777216 / 100 = 167772 lines fit under the cap, so text beyond it must not have
  // reached the callback.
  EXPECT_LE(lines, kCap / line.size());
  // The inflate buffer and zlib's state, nowhere near the 16 MiB read.
  EXPECT_LT(g_allocated_bytes.load(), 512u * 1024) << g_allocated_bytes.load();

  // One member of blank lines: nothing to keep, still refused at the cap.
  auto blank = SplitLines(Gzip(std::string(32 << 20, '\n'), 9), options, count);
  // Blank lines are not passed on, so the refusal has to come from the bytes read: 32 MiB against
  // a cap of 16 MiB.
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind, SplitErrorKind::kTooLarge);
}

}  // namespace
}  // namespace qm::compressutil
