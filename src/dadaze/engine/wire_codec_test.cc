// The messages inside tunnels: what is encoded reads back, and anything
// else is refused.
#include <gtest/gtest.h>

#include "dadaze/engine/wire.h"

namespace korvel::dadaze::engine::wire {
namespace {

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

TEST(WireCodec, LighthouseAndRelayMessagesReadBack) {
  // Between them the cases cover both address families, mixed within one list, empty lists, and
  // the port values 1 and 65535.
  const LighthouseMsg msgs[] = {
      {.kind = kQuery, .query = A("fd00::9")},
      {.kind = kUpdate,
       .record = {{A("fd00::1"), A("10.1.2.3")},
                  {{A("192.0.2.1"), 4242}, {A("2001:db8::1"), 1}},
                  {A("fd00::5")}}},
      {.kind = kReply, .record = {{A("fd00::2")}, {}, {}}},
      {.kind = kPunchNotify, .record = {{A("fd00::3")}, {{A("198.51.100.7"), 65535}}, {}}},
  };
  for (const LighthouseMsg& m : msgs) {
    Result<LighthouseMsg> back = DecodeLighthouse(EncodeLighthouse(m));
    // The kind is a uint8_t, which a stream prints as a character; the cast shows the number.
    ASSERT_TRUE(back) << int(m.kind);
    EXPECT_EQ(*back, m);
  }
  const RelayControl rc{.kind = kRelayResponse,
                        .id_a = 0x01020304,
                        .id_b = 0xfffffffe,
                        .from = A("fd00::1"),
                        .target = A("10.0.0.9")};
  EXPECT_EQ(*DecodeRelayControl(EncodeRelayControl(rc)), rc);

  // The update ends with an IPv6 relay, so dropping its last byte leaves 15 of 16 address bytes.
  // With a zero byte added, the fields all read well, and Done refuses the message for what
  // remains.
  Bytes update = EncodeLighthouse(msgs[1]);
  struct Case {
    const char* what;
    Bytes b;
  } bad[] = {
      {"empty", {}},
      {"unknown kind", {9}},
      {"cut", Bytes(update.begin(), update.end() - 1)},
      {"trailing",
       [&] {
         Bytes t = update;
         t.push_back(0);
         return t;
       }()},
      {"bad family", {kQuery, 5, 1, 2, 3, 4}},
  };
  for (const Case& c : bad) EXPECT_FALSE(DecodeLighthouse(c.b)) << c.what;
  Bytes relay = EncodeRelayControl(rc);
  // One past kRelayRefuse, the highest kind accepted.
  relay[0] = 4;
  EXPECT_FALSE(DecodeRelayControl(relay));
  // A valid kind again, so that the refusal below comes from the missing byte of the target
  // address alone.
  relay[0] = kRelayRequest;
  relay.pop_back();
  EXPECT_FALSE(DecodeRelayControl(relay));
}

TEST(WireCodec, HeadersAndNonces) {
  uint8_t h[kHeaderSize];
  PutHeader(
      h,
      Header{.type = kData, .subtype = kClose, .index = 0xa1b2c3d4, .counter = 0x0102030405060708});
  // Version 1, type 3, subtype 4, the reserved zero, then the index and the counter, both most
  // significant byte first.
  EXPECT_EQ(HexEncode(std::span<const uint8_t>(h, kHeaderSize)),
            "01030400a1b2c3d40102030405060708");
  std::optional<Header> back = ReadHeader(std::span<const uint8_t>(h, kHeaderSize));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, 0xa1b2c3d4u);
  EXPECT_EQ(back->counter, 0x0102030405060708u);
  h[3] = 1;  // the reserved byte
  EXPECT_FALSE(ReadHeader(std::span<const uint8_t>(h, kHeaderSize)));
  // Restored so that the next refusal comes from the version alone.
  h[3] = 0;
  h[0] = 2;  // another version
  EXPECT_FALSE(ReadHeader(std::span<const uint8_t>(h, kHeaderSize)));
  EXPECT_FALSE(ReadHeader(std::span<const uint8_t>(h, kHeaderSize - 1)));
  const auto n = Nonce(0x0102030405060708);
  EXPECT_EQ(HexEncode(n), "000000000102030405060708");
}

}  // namespace
}  // namespace korvel::dadaze::engine::wire
