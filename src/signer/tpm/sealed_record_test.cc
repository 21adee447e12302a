/*
 * Checks the record codec against bytes worked out by hand, in both directions, and then the
 * inputs that the encoder does not produce: unpacked PCRs, unknown fields and broken messages.
 * Fixed bytes matter here because a round trip alone would miss a mistake made alike in encoder
 * and decoder.
 */
#include "signer/tpm/sealed_record.h"

#include <gtest/gtest.h>

namespace korvel::signer {
namespace {

// The values reach the edge cases: 300 needs a two-byte varint, PCR 0 is a map key at its default
// that must still be written, and the empty ticket must leave no bytes.
SealedRecord Sample() {
  return SealedRecord{
      .priv = {0x01, 0x02},
      .pub = {0xaa},
      .pcrs = {7, 10, 300},
      .hash = kHashSHA256,
      .srk = kObjectECC,
      .certified_pcrs =
          CertifiedPCRs{.hash = kHashSHA256, .pcrs = {{0, {0xbb}}, {7, {0xcc, 0xdd}}}},
      .creation_data = {0x10},
      .ticket = {},
  };
}

// Worked out by hand from the proto3 wire format: tag = field << 3 | type.
const Bytes kSampleWire = {
    0x0a, 0x02, 0x01, 0x02,                          // 1 priv
    0x12, 0x01, 0xaa,                                // 2 pub
    0x1a, 0x04, 0x07, 0x0a, 0xac, 0x02,              // 3 pcrs, packed: 7 10 300
    0x20, 0x0b,                                      // 4 hash 11
    0x28, 0x23,                                      // 5 srk 35
    0x32, 0x11,                                      // 6 certified_pcrs, 17 bytes
    0x08, 0x0b,                                      //   1 hash 11
    0x12, 0x05, 0x08, 0x00, 0x12, 0x01, 0xbb,        //   2 {0: bb}
    0x12, 0x06, 0x08, 0x07, 0x12, 0x02, 0xcc, 0xdd,  // 2 {7: cc dd}
    0x3a, 0x01, 0x10,                                // 7 creation_data
};                                                   // 8 ticket: empty, so not written

TEST(SealedRecordTest, EncodesTheHandWrittenBytes) {
  EXPECT_EQ(EncodeSealedRecord(Sample()), kSampleWire);
  auto back = DecodeSealedRecord(kSampleWire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, Sample());
}

TEST(SealedRecordTest, DecodesUnpackedAndSkipsUnknownFields) {
  // Unknown fields stand between the two pcrs entries, so a skip of the wrong length would spoil
  // the second one. Field 16 is the first whose tag takes two bytes: 16 << 3 | 2 is 130, written
  // 82 01.
  const Bytes wire = {
      0x18, 0x07,                    // 3 pcrs 7, unpacked
      0x78, 0x05,                    // 15: unknown varint
      0x4d, 0x01, 0x02, 0x03, 0x04,  // 9: unknown fixed32
      0x18, 0x0a,                    // 3 pcrs 10, unpacked
      0x82, 0x01, 0x01, 0xff,        // 16: unknown bytes
      0x20, 0x0b,                    // 4 hash 11
  };
  auto r = DecodeSealedRecord(wire);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pcrs, (std::vector<uint32_t>{7, 10}));
  EXPECT_EQ(r->hash, kHashSHA256);
  EXPECT_FALSE(r->certified_pcrs);
}

TEST(SealedRecordTest, RefusesBrokenInput) {
  // Each input breaks one rule. The first claims five bytes and holds one; 4b is field 9 with type
  // 3; the last value is 10 hex shifted left by 28, which is 2^32, one more than a uint32 holds.
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  } cases[] = {
      {"length past the end", {0x0a, 0x05, 0x01}, "proto: truncated length-delimited field"},
      {"varint cut", {0x20, 0x80}, "proto: truncated varint"},
      {"bytes field as varint", {0x08, 0x01}, "proto: field 1 has wire type 0, want 2"},
      {"field zero", {0x00, 0x01}, "proto: invalid field number"},
      {"unknown field of group wire type", {0x4b}, "proto: unsupported wire type 3"},
      {"pcr over 32 bits",
       {0x18, 0x80, 0x80, 0x80, 0x80, 0x10},
       "proto: field 3 value 4294967296 overflows uint32"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSealedRecord(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace korvel::signer
