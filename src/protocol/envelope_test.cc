/*
 * Checks sealing, parsing, verification, embedded keys and hashes against real Ed25519 signatures
 * and exact error texts. The fixture supplies a key and a sealed envelope; most refusal tests copy
 * a good envelope, change one part and expect a particular error. The parsing tests need no key,
 * since ParseEnvelope never looks at the signature.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "protocol/errors.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

class EnvelopeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the key differs every time and expected ids
  // are computed from it rather than written out.
  std::shared_ptr<Ed25519Signer> key_ = testing::RandomEd25519();
  // The defaults give a valid request without pub, for tests that only need something to alter.
  Envelope Sealed(std::string_view purpose = "dev-req",
                  std::string_view body = "{\"op\":\"checkin\"}", bool with_pub = false) {
    Result<Envelope> e = Seal(*key_, purpose, body, with_pub);
    EXPECT_TRUE(e);
    return *e;
  }
};

TEST_F(EnvelopeTest, SealMarshalParseRoundTrip) {
  for (bool with_pub : {false, true}) {
    Envelope env = Sealed("dev-req", "{\"op\":\"enroll\"}", with_pub);
    EXPECT_EQ(env.tv, 1);
    EXPECT_EQ(env.kid, key_->Public().Kid());
    EXPECT_EQ(env.alg, "ed25519");
    std::string text = env.Marshal();
    EXPECT_EQ(text.find("\"pub\"") != std::string::npos, with_pub);
    // Pins the order of the first members and the lack of spaces, which comparing parsed records
    // would not notice.
    EXPECT_TRUE(text.starts_with("{\"tv\":1,\"p\":\"dev-req\",\"kid\":\"" + env.kid +
                                 "\",\"alg\":\"ed25519\","));
    Result<Envelope> back = ParseEnvelope(text, kRequestLimit);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, env);
    // Verifies the parsed copy, not the original, so the signature is shown to survive the trip
    // through text.
    EXPECT_EQ(AsText(*back->Verify(key_->Public())), "{\"op\":\"enroll\"}");
  }
}

TEST_F(EnvelopeTest, SealRefusesForeignPurpose) {
  Result<Envelope> e = Seal(*key_, "admin", std::string_view("{}"), false);
  ASSERT_FALSE(e);
  EXPECT_TRUE(Is(e.error(), kErrPurpose));
  EXPECT_EQ(e.error().text(), "protocol: purpose outside the closed set");
}

TEST(ParseEnvelope, Refusals) {
  // The remaining required members and the closing brace. Short fillers will do for kid and s
  // because parsing checks only that they are non-empty strings.
  const std::string tail = "\"kid\":\"k\",\"alg\":\"ed25519\",\"b\":\"e30\",\"s\":\"AA\"}";
  const std::string nsj = "protocol: not strict JSON";
  struct Case {
    std::string in;
    std::string want;  // "" for success
  };
  // The cases also fix which fault wins. A tv of -0 is a well-formed integer, so it fails on
  // version, as a missing or null tv does, while 1.0 equals 1 but fails on form.
  const Case cases[] = {
      {"{\"tv\":1,\"p\":\"dev-req\"," + tail, ""},
      {"{\"tv\":1,\"p\":\"bridge-req\"," + tail, ""},
      {"{\"tv\":1,\"p\":\"dev-req\",\"pub\":\"\"," + tail, ""},
      {"{\"tv\":-0,\"p\":\"dev-req\"," + tail, "protocol: unsupported envelope version 0"},
      {"{\"tv\":2,\"p\":\"dev-req\"," + tail, "protocol: unsupported envelope version 2"},
      {"{\"p\":\"dev-req\"," + tail, "protocol: unsupported envelope version 0"},
      {"{\"tv\":null,\"p\":\"dev-req\"," + tail, "protocol: unsupported envelope version 0"},
      {"{\"tv\":1,\"p\":\"admin\"," + tail, "protocol: purpose outside the closed set"},
      {"{\"tv\":1,\"p\":\"DEV-REQ\"," + tail, "protocol: purpose outside the closed set"},
      {"{\"Tv\":1,\"p\":\"dev-req\"," + tail, nsj + ": unknown envelope field \"Tv\""},
      {"{\"tv\":1,\"p\":\"dev-req\",\"sig\":\"x\"," + tail,
       nsj + ": unknown envelope field \"sig\""},
      // A foreign member is reported before a type error.
      {"{\"tv\":\"1\",\"x\":{},\"p\":\"dev-req\"," + tail, nsj + ": unknown envelope field \"x\""},
      {"{\"tv\":\"1\",\"p\":\"dev-req\"," + tail, nsj},
      {"{\"tv\":1.0,\"p\":\"dev-req\"," + tail, nsj},
      {"{\"tv\":1e0,\"p\":\"dev-req\"," + tail, nsj},
      {"{\"tv\":99999999999999999999,\"p\":\"dev-req\"," + tail, nsj},
      {"{\"tv\":1,\"p\":[\"dev-req\"]," + tail, nsj},
      {"{\"tv\":1,\"p\":true," + tail, nsj},
      {"{\"tv\":1,\"p\":\"dev-req\",\"kid\":\"\",\"alg\":\"ed25519\",\"b\":\"e30\",\"s\":\"AA\"}",
       nsj + ": missing envelope field"},
      {"{\"tv\":1,\"p\":\"dev-req\",\"kid\":\"k\",\"alg\":null,\"b\":\"e30\",\"s\":\"AA\"}",
       nsj + ": missing envelope field"},
      {"{\"tv\":1,\"p\":\"dev-req\",\"kid\":\"k\",\"alg\":\"ed25519\",\"b\":\"e30\"}",
       nsj + ": missing envelope field"},
      {"{\"tv\":1,\"tv\":1,\"p\":\"dev-req\"," + tail, nsj + ": duplicate key \"tv\""},
      {"[1]", nsj + ": the top level must be an object"},
      {"{\"tv\":1,\"p\":\"dev-req\"," + tail + " {}", nsj + ": trailing data after the object"},
  };
  for (const Case& c : cases) {
    Result<Envelope> env = ParseEnvelope(c.in, kRequestLimit);
    if (c.want.empty()) {
      EXPECT_TRUE(env) << c.in << ": " << env.error().text();
      continue;
    }
    ASSERT_FALSE(env) << c.in;
    EXPECT_EQ(env.error().text(), c.want) << c.in;
    // Errors with added detail must still match the base error through Is, since callers may test
    // the kind and not the text.
    if (c.want.starts_with(nsj)) {
      EXPECT_TRUE(Is(env.error(), kErrNotStrictJSON)) << c.in;
    }
  }
}

// The name tv, the hyphen in the purpose and the quote in kid are all written with escapes. Names
// are unescaped before they are compared with the known fields, and values before they are stored.
TEST(ParseEnvelope, EscapedMembersReadAsTheirText) {
  Result<Envelope> env = ParseEnvelope(
      "{\"t\\u0076\":1,\"p\":\"dev\\u002dreq\",\"kid\":\"k\\\"q\",\"alg\":\"ed25519\",\"b\":"
      "\"e30\",\"s\":\"AA\"}",
      kRequestLimit);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->p, "dev-req");
  EXPECT_EQ(env->kid, "k\"q");
}

TEST(ParseEnvelope, Limit) {
  std::string text =
      "{\"tv\":1,\"p\":\"doc\",\"kid\":\"k\",\"alg\":\"a\",\"b\":\"e30\",\"s\":\"AA\"}";
  // The limit is inclusive: a text of exactly that many bytes passes, and a limit one byte smaller
  // refuses it.
  EXPECT_TRUE(ParseEnvelope(text, text.size()));
  Result<Envelope> env = ParseEnvelope(text, text.size() - 1);
  ASSERT_FALSE(env);
  EXPECT_TRUE(Is(env.error(), kErrNotStrictJSON));
}

TEST(Envelope, BodyCoding) {
  Envelope env;
  env.b = B64UrlEncode(std::string_view("{\"op\":\"checkin\"}"));
  ASSERT_TRUE(env.Body());
  Envelope padded = env;
  // Padding is refused, because the coding is the unpadded form.
  padded.b += "=";
  Result<Bytes> b = padded.Body();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "protocol: not strict JSON: body isn't base64url");
  EXPECT_TRUE(Is(b.error(), kErrNotStrictJSON));
  Envelope broken = env;
  // The decoder skips a line break inside the text, so the body comes out unchanged.
  broken.b.insert(5, "\n");
  ASSERT_TRUE(broken.Body());
  EXPECT_EQ(*broken.Body(), *env.Body());
}

TEST_F(EnvelopeTest, VerifyRefusals) {
  Envelope env = Sealed();
  PublicKey pub = key_->Public();
  ASSERT_TRUE(env.Verify(pub));
  ASSERT_TRUE(env.VerifyAs("dev-req", pub));

  // Demands the bare text as well as the error kind, so no refusal tells the caller which step
  // failed.
  auto refused = [&](const Envelope& e, const PublicKey& k) {
    Result<Bytes> r = e.Verify(k);
    return !r && Is(r.error(), kErrUnauthenticated) && r.error().text() == "unauthenticated";
  };
  // A correct signature under a key of another algorithm.
  EXPECT_TRUE(refused(env, PublicKey{"es256", pub.Raw}));
  // A key whose id does not recompute to kid.
  Envelope other_kid = env;
  // A well-formed id that belongs to a different key, so the comparison of ids fails before the
  // signature is looked at.
  other_kid.kid = Kid("ed25519", Bytes(32, 0));
  EXPECT_TRUE(refused(other_kid, pub));
  // One byte of the purpose, of the body, or of the signature.
  Envelope purpose = env;
  // This purpose is in the closed set, so the refusal comes from the rebuilt signing bytes and not
  // from a lookup in the set.
  purpose.p = "ctl-resp";
  EXPECT_TRUE(refused(purpose, pub));
  Envelope body = env;
  body.b = B64UrlEncode(std::string_view("{\"op\":\"checkiN\"}"));
  EXPECT_TRUE(refused(body, pub));
  Envelope sig = env;
  // A 64-byte signature takes 86 characters, and the last one carries only 2 bits of data. "A"
  // (000000) and "Q" (010000) differ in those bits and leave the 4 spare bits zero, so the text
  // still decodes but to a different last byte.
  sig.s = sig.s.substr(0, sig.s.size() - 1) + (sig.s.back() == 'A' ? "Q" : "A");
  EXPECT_TRUE(refused(sig, pub));
  Envelope bad_b = env;
  bad_b.b += "=";
  EXPECT_TRUE(refused(bad_b, pub));
  Envelope bad_s = env;
  bad_s.s = "!";
  EXPECT_TRUE(refused(bad_s, pub));

  // The label is part of what is signed: a signature over the body alone,
  // or under another label, does not verify.
  Bytes msg = SigningInput("dev-req", *env.Body());
  // Only the first letter of the label changes; key, purpose and body stay right, so nothing else
  // can cause the refusal.
  msg[0] = 'K';
  Envelope relabelled = env;
  relabelled.s = B64UrlEncode(*key_->Sign(msg));
  EXPECT_TRUE(refused(relabelled, pub));

  // VerifyAs names the purpose it expects.
  Result<Bytes> r = env.VerifyAs("ctl-resp", pub);
  ASSERT_FALSE(r);
  // The signature itself is good here, so the purpose comparison alone refuses.
  EXPECT_TRUE(Is(r.error(), kErrPurpose));
}

TEST_F(EnvelopeTest, EmbeddedKey) {
  Envelope env = Sealed("dev-req", "{}", true);
  Result<PublicKey> k = env.EmbeddedKey();
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, key_->Public());

  Envelope none = Sealed("dev-req", "{}", false);
  Envelope wrong_kid = env;
  wrong_kid.kid = Kid("ed25519", Bytes(32, 0));
  Envelope short_key = env;
  short_key.pub = B64UrlEncode(Bytes(31, 1));
  // The id is computed from the same 31 bytes, so it matches pub and the refusal has to come from
  // Validate, which rejects the length.
  short_key.kid = Kid("ed25519", Bytes(31, 1));
  Envelope bad_coding = env;
  bad_coding.pub += "=";
  for (const Envelope* e : {&none, &wrong_kid, &short_key, &bad_coding}) {
    Result<PublicKey> r = e->EmbeddedKey();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrUnauthenticated));
  }
}

TEST(Hashes, KnownValues) {
  EXPECT_EQ(BodyHash(std::string_view("")), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(EnvelopeHash(std::string_view("")), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // A digest of 32 bytes is 256 bits. At 6 bits a character, 42 hold 252, so a 43rd is needed.
  EXPECT_EQ(BodyHash(std::string_view("abc")).size(), 43u);
}

TEST(Purposes, ClosedSet) {
  // Fixes the size, so adding or removing a purpose has to be a deliberate change here too.
  EXPECT_EQ(kPurposes.size(), 18u);
  for (std::string_view p : kPurposes) EXPECT_TRUE(ValidPurpose(p));
  EXPECT_FALSE(ValidPurpose("admin"));
  // The newline is the divider in SigningInput, so a purpose that carries one must not pass.
  EXPECT_FALSE(ValidPurpose("dev-req\n"));
  EXPECT_FALSE(ValidPurpose(""));
  // 9 bytes of label, 3 of purpose, the newline and 2 of body make 15.
  Bytes in = SigningInput("doc", ToBytes("xy"));
  EXPECT_EQ(AsText(in), "korvel/1/doc\nxy");
}

}  // namespace
}  // namespace korvel::protocol
