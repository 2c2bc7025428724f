/*
 * Checks the disk encodings in memory against known values, round trips and deliberate damage. The
 * damage tests alter one byte at a time, so each field of a record header or head slot is shown to
 * be covered by the magic or the checksum.
 */
#include "diskqueue/format.h"

#include <gtest/gtest.h>

namespace qm::diskqueue::format {
namespace {

TEST(DiskQueueFormatTest, Crc32IsZlibs) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(Crc32Update(Crc32("12345"), "6789"), Crc32("123456789"));
  EXPECT_EQ(Crc32(""), 0u);
}

TEST(DiskQueueFormatTest, SegmentFileNames) {
  EXPECT_EQ(SegmentFileName(42), "00000000000000000042.seg");
  EXPECT_EQ(ParseSegmentFileName(SegmentFileName(42)), 42u);
  EXPECT_EQ(ParseSegmentFileName(SegmentFileName(UINT64_MAX)), UINT64_MAX);
  // In order: two names of the wrong length, 19 digits, a wrong suffix, a non-digit, and a
  // well-formed name whose number overflows 64 bits.
  for (const char* other : {"head", "lock", "0000000000000000042.seg", "00000000000000000042.seq",
                            "0000000000000000004x.seg", "99999999999999999999.seg"}) {
    EXPECT_FALSE(ParseSegmentFileName(other).has_value()) << other;
  }
}

TEST(DiskQueueFormatTest, RecordHeaderRejectsAnyDamage) {
  std::string payload = "some log lines";
  RecordHeader h = EncodeRecordHeader(payload);
  auto d = DecodeRecordHeader(std::string_view(h.data(), h.size()));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->length, payload.size());
  EXPECT_EQ(d->payload_crc, Crc32(payload));

  // Bytes 0 to 3 fail the magic, 4 to 11 no longer match the header checksum, and 12 to 15 are
  // that checksum itself.
  for (size_t i = 0; i < h.size(); ++i) {
    RecordHeader bad = h;
    bad[i] ^= 0x01;
    EXPECT_FALSE(DecodeRecordHeader(std::string_view(bad.data(), bad.size()))) << "byte " << i;
  }
  EXPECT_FALSE(DecodeRecordHeader(std::string_view(h.data(), h.size() - 1)));
}

TEST(DiskQueueFormatTest, HeadSlotRoundTripAndDamage) {
  HeadSlot slot{7, {123456789012ull, 49}};
  HeadSlotBytes b = EncodeHeadSlot(slot);
  auto back = DecodeHeadSlot(std::string_view(b.data(), b.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sequence, 7u);
  EXPECT_EQ(back->position, slot.position);

  for (size_t i = 0; i < b.size(); ++i) {
    HeadSlotBytes bad = b;
    bad[i] ^= 0x10;
    EXPECT_FALSE(DecodeHeadSlot(std::string_view(bad.data(), bad.size()))) << "byte " << i;
  }
  // A head file just extended by ftruncate reads as zeros, which must count as no slot and not as
  // sequence 0.
  HeadSlotBytes zero{};
  EXPECT_FALSE(DecodeHeadSlot(std::string_view(zero.data(), zero.size())));
}

}  // namespace
}  // namespace qm::diskqueue::format
