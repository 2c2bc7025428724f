/*
 * Feeds LineSplitter the same texts in pieces of many sizes and checks that lines and cut counts
 * stay the same. The helper Split() drives one splitter through Feed() and then either Finish() or
 * FeedLast(), and returns copies of what the callback got. The first test compares runs only with
 * each other; the later ones pin down the exact lines at the limit, at a split character and after
 * the end.
 */
#include "compressutil/line_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::compressutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Outcome {
  std::vector<std::string> lines;
  size_t truncated = 0;
};

// Feeds `text` in pieces of `step` bytes (0: all at once), ending with Finish() or FeedLast().
Outcome Split(LineSplitter::Mode mode, std::string_view text, size_t step, bool feed_last) {
  Outcome out;
  // The splitter keeps a pointer to `cb`, so `cb` is declared first and outlives it.
  LineCallback cb = [&](std::string_view l) { out.lines.emplace_back(l); };
  LineSplitter s(mode, cb);
  // A step larger than the text skips the loop, and the whole text goes in as the last piece.
  if (step == 0) step = text.size() + 1;
  size_t pos = 0;
  // Strictly greater, so the last piece is empty only for an empty text: 4 bytes in steps of 2
  // give one Feed in the loop and 2 bytes for the ending.
  while (text.size() - pos > step) {
    s.Feed(text.substr(pos, step));
    pos += step;
  }
  if (feed_last) {
    s.FeedLast(text.substr(pos));
  } else {
    // On this path an unfinished last line waits in the carry buffer until Finish(), whereas
    // FeedLast() can emit it straight from the piece.
    s.Feed(text.substr(pos));
    s.Finish();
  }
  out.truncated = s.truncated();
  EXPECT_EQ(s.lines(), out.lines.size());
  return out;
}

// Where the pieces are cut never changes the lines, the CR LF pair and the limit included.
TEST(LineSplitterTest, PiecesCutAnywhereGiveTheSameLines) {
  const std::string at_limit(kMaxLineBytes, 'x');
  const std::vector<std::string> texts = {
      "a\nb\r\nc",
      " a \r\n\r\n\n  \n b\r\r\nc\r",
      "one\n" + at_limit + "\ntwo\n",
      std::string(kMaxLineBytes - 1, 'y') + "\r\nafter",
      "one\n" + at_limit + "z\ntwo\n",   // over by one: cut, then "two"
      "one\n" + at_limit + "\r\ntwo\n",  // the CR counts
      "one\n" + at_limit + "z",          // a last line without LF counts too
      "one\n" + std::string(200000, 'q') + "\ntwo\n",
      std::string(kMaxLineBytes - 1, 'e') + "\xE2\x82\xAC tail\nnext",  // a character at the cut
  };
  // Step 1 separates every CR from its LF. The steps around kMaxLineBytes put piece ends right at
  // the limit, where a carried line may just fit or be one byte over.
  const size_t steps[] = {1, 2, 3, 7, 4096, kMaxLineBytes, kMaxLineBytes + 1, 65536 * 2};
  for (auto mode : {LineSplitter::Mode::kKeep, LineSplitter::Mode::kTrim}) {
    for (const auto& text : texts) {
      Outcome whole = Split(mode, text, 0, true);
      for (size_t step : steps) {
        for (bool feed_last : {false, true}) {
          Outcome cut = Split(mode, text, step, feed_last);
          EXPECT_EQ(cut.lines, whole.lines) << "step " << step << " text size " << text.size();
          EXPECT_EQ(cut.truncated, whole.truncated);
        }
      }
    }
  }
}

TEST(LineSplitterTest, LimitCountsTheCarriageReturnButNotTheLineFeed) {
  const std::string at_limit(kMaxLineBytes, 'x');
  EXPECT_THAT(Split(LineSplitter::Mode::kKeep, "a\n" + at_limit + "\nb", 1, false).lines,
              ElementsAre("a", at_limit, "b"));
  std::string with_cr(kMaxLineBytes - 1, 'x');
  EXPECT_THAT(Split(LineSplitter::Mode::kKeep, with_cr + "\r\nb", 5, false).lines,
              ElementsAre(with_cr, "b"));
  // With its CR the line has 65536 bytes and is cut. The cut drops the CR, so the text equals that
  // of the uncut line and only `truncated` tells them apart.
  Outcome over = Split(LineSplitter::Mode::kKeep, "a\n" + at_limit + "\r\nb\n", 5, false);
  EXPECT_THAT(over.lines, ElementsAre("a", at_limit, "b"));
  EXPECT_EQ(over.truncated, 1u);
}

TEST(LineSplitterTest, LongLinesAreCutAtACharacterAndTheRestOfTheTextIsKept) {
  const std::string euro = "\xE2\x82\xAC";
  // The limit falls inside the euro sign: the cut keeps none of its bytes.
  const std::string head(kMaxLineBytes - 1, 'e');
  // `head` leaves one byte of room for the three-byte euro sign, so the cut steps back to 65534
  // bytes. The empty line after the r bytes is dropped, and the s line loses its 5 extra bytes,
  // which makes two cuts.
  const std::string text = "a\n" + head + euro + std::string(100000, 'r') + "\n\n" +
                           std::string(kMaxLineBytes + 5, 's') + "\nlast";
  for (size_t step : {size_t{0}, size_t{1000}, size_t{kMaxLineBytes}}) {
    Outcome o = Split(LineSplitter::Mode::kTrim, text, step, true);
    EXPECT_THAT(o.lines, ElementsAre("a", head, std::string(kMaxLineBytes, 's'), "last"))
        << step;
    EXPECT_EQ(o.truncated, 2u);
  }
}

TEST(LineSplitterTest, NothingAfterTheEnd) {
  std::vector<std::string> lines;
  LineCallback cb = [&](std::string_view l) { lines.emplace_back(l); };
  LineSplitter s(LineSplitter::Mode::kKeep, cb);
  s.FeedLast("a\nb");
  // FeedLast() has ended the text, so this piece is ignored; otherwise "c" would show up as a
  // third line.
  s.Feed("c\n");
  s.Finish();
  EXPECT_THAT(lines, ElementsAre("a", "b"));
  EXPECT_THAT(Split(LineSplitter::Mode::kKeep, "", 1, false).lines, IsEmpty());
}

}  // namespace
}  // namespace qm::compressutil
