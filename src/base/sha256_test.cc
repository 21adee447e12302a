/*
 * Compares the hash functions, the incremental hasher and the two input builders with fixed
 * digests and exact bytes.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// FIPS 180-2 examples.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(B64UrlEncode(Sha256("")), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(Sha256Test, HasherMatchesOneShotAndResets) {
  Sha256Hasher h;
  std::string million(1000000, 'a');
  // 1000000 is 244 blocks of 4096 and 576 more; substr cuts the last piece to what is left.
  for (size_t i = 0; i < million.size(); i += 4096)
    h.Update(std::string_view(million).substr(i, 4096));
  Digest d = h.Finish();
  EXPECT_EQ(HexEncode(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(d, Sha256(million));
  // The second message goes into the same hasher, so it matches only if Finish left nothing of the
  // first.
  h.Update("abc");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
}

// A key id is "k" and the first 26 lower-case base32 characters of
// SHA-256(alg, 0x00, raw): the all-zero ed25519 key has a published id.
TEST(Sha256Test, KeyIdOfTheZeroKey) {
  std::string in = "ed25519";
  // Pushed as a char, since append("\0") would stop at the zero and add nothing.
  in.push_back('\0');
  in.append(32, '\0');
  EXPECT_EQ("k" + Base32EncodeLower(Sha256(in)).substr(0, 26), "kramqagypmjjgrs7xiqy3klfzsl");
}

TEST(Sha256Test, LengthPrefixedAndLineJoinedInputs) {
  LengthPrefixed lp("korvel/1/join");
  lp.Add("a").Add(std::string_view());
  // 26 bytes: 4 + 13 for the label, 4 + 1 for "a", 4 for the empty item. The count is given
  // because the text holds zeros, and the literal is split because "\x01a" would read as one hex
  // escape.
  EXPECT_EQ(lp.bytes(), std::string("\0\0\0\x0dkorvel/1/join\0\0\0\x01"
                                    "a\0\0\0\0",
                                    26));
  EXPECT_EQ(lp.Sum(), Sha256(lp.bytes()));

  Bytes big(300, 7);
  // Skips the 5 bytes of the label "x" (4 of length, 1 of text); 300 is 0x012c.
  EXPECT_EQ(LengthPrefixed("x").Add(big).bytes().substr(5, 4), std::string("\0\0\x01\x2c", 4));

  LineJoined lj;
  EXPECT_EQ(lj.bytes(), "");
  lj.Add("a").Add("b").Add("");
  EXPECT_EQ(lj.bytes(), "a\nb\n");
  EXPECT_EQ(LineJoined().Add("only").bytes(), "only");
}

}  // namespace
}  // namespace korvel
