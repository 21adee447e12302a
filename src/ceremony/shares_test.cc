/*
 * Pins the share arithmetic, set ids, sheet lines, rendered sheets, public key files and the
 * offline check to exact bytes and error texts. Split runs on a scripted byte source where its
 * draws must be known, and on the system generator otherwise. Many refusals sit in tables of input
 * and expected text, so a reworded message fails here. The interface lister is shared by the whole
 * process, so its test swaps it and puts it back.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "ceremony/emergency.h"
#include "ceremony/keys.h"
#include "ceremony/setid.h"
#include "ceremony/shamir.h"
#include "ceremony/sheet.h"

namespace korvel::ceremony {
namespace {

// A source that hands out fixed bytes in order, then fails.
RandomSource fixedSource(std::deque<uint8_t>* bytes) {
  // The lambda keeps only the pointer, so the deque must outlive the source, and a test can see
  // which bytes are left.
  return [bytes](std::span<uint8_t> out) -> Status {
    for (uint8_t& b : out) {
      if (bytes->empty()) return Fail("source dry");
      b = bytes->front();
      bytes->pop_front();
    }
    return Ok();
  };
}

TEST(Shamir, FieldAndKnownSplit) {
  EXPECT_EQ(gfInv(0x53), 0xCA);
  EXPECT_EQ(gfMul(0x53, 0xCA), 1);
  // The byte's polynomial is 0x53 + 0xCA x. At x = 1 it gives 0x53 ^ 0xCA = 0x99; at 2, 0x53 ^
  // 0x8F = 0xDC; at 3, 0x53 ^ 0x45 = 0x16.
  std::deque<uint8_t> src{0xCA};
  const uint8_t secret[] = {0x53};
  auto shares = Split(secret, 3, 2, fixedSource(&src));
  ASSERT_TRUE(shares) << shares.error().text();
  ASSERT_EQ(shares->size(), 3u);
  EXPECT_EQ((*shares)[0].Y, Bytes{0x99});
  EXPECT_EQ((*shares)[1].Y, Bytes{0xDC});
  EXPECT_EQ((*shares)[2].Y, Bytes{0x16});
}

TEST(Shamir, BoundsComeFirstThenSecret) {
  const uint8_t one[] = {1};
  struct Case {
    int n, k;
    bool empty;
    std::string want;
  } cases[] = {
      {3, 1, false, "shamir: need 2 <= k <= n <= 255 (got k=1 n=3)"},
      {3, 4, false, "shamir: need 2 <= k <= n <= 255 (got k=4 n=3)"},
      {256, 2, false, "shamir: need 2 <= k <= n <= 255 (got k=2 n=256)"},
      {3, 1, true, "shamir: need 2 <= k <= n <= 255 (got k=1 n=3)"},
      {3, 2, true, "shamir: empty secret"},
  };
  // The fourth case is wrong twice, with k = 1 and an empty secret, and must report the bounds.
  for (const Case& c : cases) {
    auto got =
        Split(c.empty ? std::span<const uint8_t>() : std::span<const uint8_t>(one), c.n, c.k);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The largest split allowed: X runs through every non-zero byte and the coefficients fill
  // Split's 255-byte buffer.
  EXPECT_TRUE(Split(one, 255, 255));
}

TEST(Shamir, ZeroTopCoefficientIsReadAgainByteByByte) {
  // k = 3: two bytes per secret byte; the top one is 0 twice, then 7.
  std::deque<uint8_t> src{0x11, 0x00, 0x00, 0x07};
  const uint8_t secret[] = {0x42};
  auto shares = Split(secret, 3, 3, fixedSource(&src));
  ASSERT_TRUE(shares);
  // Exactly four bytes were drawn: 0x11 and 0x00 together, then 0x00 and 0x07 one at a time for
  // the top coefficient.
  EXPECT_TRUE(src.empty());
  auto back = Combine(*shares);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes{0x42});
  std::deque<uint8_t> dry{0x11};
  auto failed = Split(secret, 3, 3, fixedSource(&dry));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "shamir: random: source dry");
}

TEST(Shamir, AnyTwoOfThreeAndCombineRefusals) {
  Bytes secret(32);
  // Multiplying by 13 makes all 32 bytes differ, so a byte rebuilt at the wrong place shows up.
  for (size_t i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(i * 13 + 5);
  auto s = Split(secret, 3, 2);
  ASSERT_TRUE(s);
  // Order doesn't matter, and a share beyond the threshold lies on the same polynomial, so it
  // doesn't change the result.
  const std::vector<std::vector<int>> sets{{0, 1}, {0, 2}, {1, 2}, {2, 0}, {0, 1, 2}};
  for (const auto& pick : sets) {
    std::vector<Share> some;
    for (int i : pick) some.push_back((*s)[i]);
    auto got = Combine(some);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, secret);
  }
  Share a = (*s)[0], b = (*s)[1];
  // The last case has shares of equal length, both 0, which Combine refuses with the same text as
  // unequal ones.
  struct Case {
    std::vector<Share> in;
    std::string want;
  } cases[] = {
      {{a}, "shamir: at least two shares are needed"},
      {{a, a}, "shamir: share 1 given twice"},
      {{Share{0, a.Y}, b}, "shamir: share x must be non-zero"},
      {{a, Share{2, Bytes(31)}}, "shamir: shares differ in length"},
      {{Share{1, {}}, Share{2, {}}}, "shamir: shares differ in length"},
  };
  for (const Case& c : cases) {
    auto got = Combine(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Sheet, SetIDsAndLineChecks) {
  for (std::string_view in : {"1a2b3c4d", "  1A2B-3C4D \n", "1a-2b-3c-4d"}) {
    auto p = ParseSetID(in);
    ASSERT_TRUE(p) << in;
    EXPECT_EQ(p->text, "1A2B-3C4D");
  }
  for (std::string_view in : {"1a2b3c4", "1a2b3c4d5e"}) {
    auto p = ParseSetID(in);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "set id \"" + std::string(in) + "\": want XXXX-XXXX");
  }
  Bytes key(32, 9);
  EXPECT_EQ(ParseSetID(SetID(KeyKind::kRoot, key))->text, SetID(KeyKind::kRoot, key));

  const uint8_t nine[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16(nine), 0x29B1);

  SetBytes set = ParseSetID("1A2B-3C4D")->raw;
  Share share{2, Bytes(32)};
  // Bytes 16 to 23 are the share's third line. appendLine counts lines from 0 and takes 2 for it;
  // ParseLine counts from 1 and takes 3.
  for (int i = 0; i < 8; ++i) share.Y[16 + i] = static_cast<uint8_t>(0x11 * i);
  FixedBuf printed(64);
  ASSERT_TRUE(appendLine(printed, set, 2, share.X, share.Y));
  EXPECT_EQ(printed.text(), "0011 2233 4455 6677  ck 2575");

  std::array<uint8_t, 8> out{};
  const std::array<uint8_t, 8> want{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // Spaces, hyphens, a colon and the "ck" mark, in either case, are skipped; the 20 hex digits
  // alone decide.
  for (std::string_view typed : {"0011 2233 4455 6677  ck 2575", "0011-2233-4455-6677-CK-2575",
                                 "00112233445566772575", "0011223344556677:2575"}) {
    out.fill(0xEE);
    ASSERT_TRUE(ParseLine(set, 2, 3, typed, out)) << typed;
    EXPECT_EQ(out, want);
  }
  struct Case {
    uint8_t share;
    int line;
    std::string typed, want;
  } cases[] = {
      {2, 2, "0011 2233 4455 6677 ck 2575", "line checksum doesn't match: re-type the line"},
      {1, 3, "0011 2233 4455 6677 ck 2575", "line checksum doesn't match: re-type the line"},
      {2, 3, "0011 2233 4455 6677", "want 16 hex digits plus the 4-digit ck, got 16"},
      {2, 3, "0011 2233 4455 6677 ck 25751", "want 16 hex digits plus the 4-digit ck: too many"},
      {2, 3, "0011 2233 4455 667g ck 2575", "not hex"},
      {2, 3, "0011 2233 4455 6677 ck 257x", "ck: not hex"},
  };
  for (const Case& c : cases) {
    out.fill(0xEE);
    Status st = ParseLine(set, c.share, c.line, c.typed, out);
    ASSERT_FALSE(st) << c.typed;
    EXPECT_EQ(st.error().text(), c.want);
    // A refused line must leave zeros, not the bytes decoded before the error, so no part of a
    // mistyped share stays in the buffer.
    EXPECT_EQ(out, (std::array<uint8_t, 8>{})) << "bytes left after an error";
  }
  // "c" not followed by "k" is a hex digit.
  Share cafe{1, Bytes(32)};
  cafe.Y[0] = 0xCA;
  cafe.Y[1] = 0xFE;
  FixedBuf line(64);
  ASSERT_TRUE(appendLine(line, set, 0, cafe.X, cafe.Y));
  EXPECT_TRUE(line.text().starts_with("cafe 0000"));
  EXPECT_TRUE(ParseLine(set, 1, 1, line.text(), out));
}

TEST(Sheet, RenderKindsAndRefusals) {
  Share share{2, Bytes(32, 0xAB)};
  Sheet s{KeyKind::kRecovery, "1A2B-3C4D", "kabc", share.X, share.Y, 3, 2, "2026-01-02", false};
  auto rec = Render(s);
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->text().find("KORVEL KEY SHARE   K2   (share 2 of 3; any 2 rebuild the key)"),
            std::string::npos);
  EXPECT_NE(rec->text().find("key kind:     recovery (X25519 (HPKE))\n"), std::string::npos);
  EXPECT_TRUE(rec->text().ends_with(std::string(64, '=') + "\n\f"));
  EXPECT_EQ(rec->capacity(), kSheetCapacity);

  s.Kind = KeyKind::kRoot;
  s.Test = true;
  auto root = Render(s);
  ASSERT_TRUE(root);
  EXPECT_NE(root->text().find("R2   (share 2"), std::string::npos);
  EXPECT_NE(root->text().find("(Ed25519)"), std::string::npos);
  EXPECT_NE(root->text().find("*** TEST ONLY - made online - NEVER a ceremony share ***\n"),
            std::string::npos);

  s.Kind = KeyKind::kEmergency;
  s.Test = false;
  auto em = Render(s);
  ASSERT_TRUE(em);
  EXPECT_TRUE(
      em->text().ends_with("passkey. Korvel doesn't keep a copy.\n" + std::string(64, '=') + "\n"));

  s.Set = "nope";
  auto bad = Render(s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "set id \"nope\": want XXXX-XXXX");
  s.Set = "1A2B-3C4D";
  // Longer than the sheet's buffer can hold: Render must refuse rather than move the share to a
  // bigger block.
  s.Date = std::string(5000, 'd');
  auto grew = Render(s);
  ASSERT_FALSE(grew);
  EXPECT_EQ(grew.error().text(), "sheet: buffer grew (would leave a copy of the share)");
}

TEST(Keys, PublicFilesAndSecrets) {
  Bytes pub(32);
  // Bytes 0xF3 0xF4 0xF5 encode as "8/T1" in standard base64 and "8_T1" in the url form, so the
  // two alphabets differ here and DecodePub has to try both.
  for (size_t i = 0; i < 32; ++i) pub[i] = static_cast<uint8_t>(0xF0 + i);
  std::string root = EncodePub(KeyKind::kRoot, pub), rec = EncodePub(KeyKind::kRecovery, pub);
  EXPECT_EQ(root.size(), 44u);  // 43 and a newline
  EXPECT_EQ(rec.size(), 45u);
  EXPECT_EQ(*DecodePub(root.substr(0, 43)), pub);
  EXPECT_EQ(*DecodePub(rec.substr(0, 44)), pub);
  // 33 bytes also fill 44 characters, without padding, so the length of the text can't give them
  // away; the size check after decoding does.
  auto big = DecodePub(EncodePub(KeyKind::kRecovery, Bytes(33, 1)).substr(0, 44));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "public key is 33 bytes, want 32");
  EXPECT_EQ(DecodePub("!!").error().text(), "public key: not base64");
  EXPECT_EQ(PublicFromSecret(KeyKind::kRecovery, Bytes(31)).error().text(),
            "secret is 31 bytes, want 32");
  // A kind is read by its exact name; any other name names the three.
  for (const char* name : {"root", "recovery", "emergency"}) {
    Result<KeyKind> k = ParseKeyKind(name);
    ASSERT_TRUE(k) << name;
    EXPECT_EQ(Text(*k), name);
  }
  for (const char* name : {"bogus", "Root", "", "root "}) {
    Result<KeyKind> k = ParseKeyKind(name);
    ASSERT_FALSE(k) << name;
    EXPECT_TRUE(Is(k.error(), kErrUnknownKeyKind));
    EXPECT_EQ(k.error().text(),
              "unknown key kind \"" + std::string(name) + "\" (root, recovery, emergency)");
  }
}

TEST(Keys, OfflineCheck) {
  InterfaceLister saved = interfaceLister();
  // In the first case eth0 is up but not running and wlan0 is running but not up; either flag
  // alone passes.
  struct Case {
    std::vector<NetInterface> list;
    std::string want;  // empty: passes
  } cases[] = {
      {{{"lo", true, true, true}, {"eth0", true, false, false}, {"wlan0", false, true, false}}, ""},
      {{{"lo", true, true, true}, {"Wi-Fi", true, true, false}},
       "a network interface is up: the key ceremony runs offline only (Wi-Fi)"},
      {{{"a", true, true, false}, {"b", true, true, false}},
       "a network interface is up: the key ceremony runs offline only (a, b)"},
  };
  for (const Case& c : cases) {
    // Captures c by reference, so the lister must be replaced before c ends, as the next iteration
    // and the assignment after the loop do.
    interfaceLister() = [&] { return Result<std::vector<NetInterface>>(c.list); };
    Status st = CheckOffline();
    if (c.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
      EXPECT_TRUE(Is(st.error(), kErrOnline));
    }
  }
  interfaceLister() = [] { return Result<std::vector<NetInterface>>(Fail("boom")); };
  EXPECT_EQ(CheckOffline().error().text(), "can't list network interfaces (boom): refusing");
  interfaceLister() = saved;
}

}  // namespace
}  // namespace korvel::ceremony
