/*
 * Checks the wrapping functions with real HPKE and fresh random keys, then RestoreEscrow on whole
 * escrow objects. The wrap tests cover blob size, labels, and the error kinds for bad keys and
 * damaged blobs. The escrow tests build a valid object, change it as an object or as JSON text,
 * and check which stage refuses it: strict decoding, the version, the kid or the unwrap.
 */
#include "signer/wrap/wrap.h"

#include <gtest/gtest.h>

#include <string>

#include "base/gcc_warnings.h"
#include "base/json.h"
#include "base/random.h"
#include "crypto/hpke.h"
#include "protocol/errors.h"
#include "protocol/keys.h"

namespace korvel::signer {
namespace {

// A recipient key pair made fresh for each test.
struct Recipient {
  RecoveryKey key{.Priv = RandomBytes(32)};
  // Computed from key, so it must be declared after it: members are initialised in order of
  // declaration.
  Bytes pub = *key.Public();
};

// The 80 bytes are a 32-byte encapsulated key, the 32-byte seed encrypted and a 16-byte tag. Two
// wraps of the same seed differ because each makes its own encapsulated key, yet both open to that
// seed.
TEST(Wrap, SeedRoundTripIs80BytesAndFreshEachTime) {
  Recipient r;
  const Bytes seed = RandomBytes(32);
  const std::string label = EscrowLabel("sk_ca_0123456789abcdef01234567");
  auto a = WrapTo(r.pub, label, seed);
  auto b = WrapTo(r.pub, label, seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 80u);
  EXPECT_NE(*a, *b);
  for (const Bytes* blob : {&*a, &*b}) {
    auto got = Unwrap(r.key.Priv, label, *blob);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, seed);
  }
}

// These strings are fixed here because a changed label would leave blobs made under the old one
// unopenable. The controller case names no org and so ends in a newline.
TEST(Wrap, LabelsAreTheUseThenItsIdentifiers) {
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {EscrowLabel("sk_ca_1"), "korvel/1/escrow\nsk_ca_1"},
      {std::string(kLabelKEKRecovery), "korvel/1/kek-recovery"},
      {ResealLabel("T7"), "korvel/1/reseal\nT7"},
      {ImportLabel("sk_ca_1", "ca", NamedOrg("org_1")), "korvel/1/import\nsk_ca_1\nca\norg_1"},
      {ImportLabel("sk_controller_1", "controller", NamedOrg()),
       "korvel/1/import\nsk_controller_1\ncontroller\n"},
      {ImportCALabel("imp_1", "ab12"), "korvel/1/import-ca\nimp_1\nab12"},
      {std::string(kLabelRecoveryTest), "korvel/1/recovery-test"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Each case changes the key, the label or the blob and leaves the other two right; all must fail
// with the same error kind.
TEST(Wrap, OpensOnlyWithItsKeyAndLabel) {
  Recipient r, other;
  const std::string label = EscrowLabel("sk_ca_aaaaaaaaaaaaaaaaaaaaaaaa");
  Bytes blob = *WrapTo(r.pub, label, RandomBytes(32));
  Bytes damaged = blob;
  // Byte 40 lies in the ciphertext, past the 32-byte encapsulated key, so the key agreement still
  // works and the tag check is what fails.
  damaged[40] ^= 1;
  struct Case {
    const char* name;
    Bytes priv;
    std::string label;
    Bytes blob;
  } cases[] = {
      {"another ref in the label", r.key.Priv, EscrowLabel("sk_ca_bbbbbbbbbbbbbbbbbbbbbbbb"), blob},
      {"another use", r.key.Priv, ResealLabel("sk_ca_aaaaaaaaaaaaaaaaaaaaaaaa"), blob},
      {"another key", other.key.Priv, label, blob},
      {"damaged", r.key.Priv, label, damaged},
      {"no tag", r.key.Priv, label, Bytes(blob.begin(), blob.begin() + 40)},
      {"shorter than the encapsulated key", r.key.Priv, label,
       Bytes(blob.begin(), blob.begin() + 31)},
      {"empty", r.key.Priv, label, {}},
  };
  for (const Case& c : cases) {
    auto got = Unwrap(c.priv, c.label, c.blob);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), crypto::kErrHpkeOpen)) << c.name << ": " << got.error().text();
  }
  // The length check in Unwrap gives this text; 31 bytes is one short of the encapsulated key.
  auto short_blob = Unwrap(r.key.Priv, label, Bytes(31, 1));
  EXPECT_EQ(short_blob.error().text(),
            "hpke: open failed: the blob is 31 bytes, shorter than the encapsulated key");
}

TEST(Wrap, RefusesARecipientKeyOfTheWrongSize) {
  // One byte short of a public key. The error carries WrapTo's prefix and can still be matched as
  // kErrHpkeKey.
  auto got = WrapTo(Bytes(31, 7), kLabelRecoveryTest, Bytes(4, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "wrap: recipient key: hpke: invalid X25519 key: a public key is 32 bytes, not 31");
  EXPECT_TRUE(Is(got.error(), crypto::kErrHpkeKey));
}

TEST(Wrap, RecoveryKeyPublicMatchesTheKeyAgreement) {
  Recipient r;
  EXPECT_EQ(r.pub.size(), 32u);
  EXPECT_EQ(r.pub, *crypto::X25519Public(r.key.Priv));
  // A private key of 16 bytes must give an error, not a public key.
  RecoveryKey bad{.Priv = Bytes(16, 1)};
  EXPECT_FALSE(bad.Public());
}

// Escrow objects made the way the envelope backend makes them.
class RestoreEscrowTest : public ::testing::Test {
 protected:
  EscrowObject Object(const Bytes& to, bool with_kid) {
    EscrowObject o;
    o.ref = "sk_ca_0123456789abcdef01234567";
    o.class_ = "ca";
    o.org = NamedOrg("org_1");
    o.public_ = Bytes(32, 5);
    // The label is taken from o.ref at this moment, so a test that changes ref afterwards has an
    // object that no longer opens.
    o.wrapped = *WrapTo(to, EscrowLabel(o.ref), seed);
    if (with_kid) o.recovery_kid = protocol::Kid("x25519", to);
    return o;
  }
  static Bytes Json(std::string_view s) { return ToBytes(s); }
  static Bytes Json(const EscrowObject& o) { return ToBytes(json::Marshal(o)); }
  // The object's text with `extra` inserted after the opening brace.
  static Bytes With(const EscrowObject& o, std::string_view extra) {
    // substr(1) drops the object's own opening brace, so extra must end with a comma. The text is
    // edited directly because a marshalled record can't hold a duplicate or unknown member.
    std::string s = json::Marshal(o);
    return ToBytes("{" + std::string(extra) + s.substr(1));
  }

  Recipient r, other;
  Bytes seed = RandomBytes(32);
};

// The kid is optional, and strict decoding still accepts an unknown member such as "note"; the
// decoded object must equal the one without it.
TEST_F(RestoreEscrowTest, OpensObjectsToThisKey) {
  const EscrowObject with_kid = Object(r.pub, true);
  const EscrowObject without_kid = Object(r.pub, false);
  struct Case {
    const char* name;
    Bytes bytes;
    // A reference, so the two objects above must outlive the table.
    const EscrowObject& want;
  } cases[] = {
      {"with its kid", Json(with_kid), with_kid},
      {"without a kid", Json(without_kid), without_kid},
      {"with a member it does not know", With(with_kid, R"("note":"x",)"), with_kid},
  };
  for (const Case& c : cases) {
    auto got = RestoreEscrow(r.key, c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->object, c.want) << c.name;
    EXPECT_EQ(got->seed, seed) << c.name;
  }
}

TEST_F(RestoreEscrowTest, Refusals) {
  EscrowObject v2 = Object(r.pub, true);
  v2.v = 2;
  EscrowObject other_kid = Object(other.pub, true);
  // Were the kid not checked first, these zero bytes would fail as an unwrap error instead.
  other_kid.wrapped = Bytes(80, 0);  // refused by its kid before any decryption
  EscrowObject other_ref = Object(r.pub, true);
  // Changed after wrapping: the seed was sealed under the first ref's label, so the unwrap fails.
  other_ref.ref = "sk_ca_ffffffffffffffffffffffff";
  const Bytes good = Json(Object(r.pub, true));
  Bytes trailing = good;
  // A second complete JSON value after the first, which strict decoding must refuse.
  trailing.push_back('{');
  trailing.push_back('}');
  const std::string other_kid_text = "escrow: the object is to recovery key " +
                                     protocol::Kid("x25519", other.pub) + ", not this one (" +
                                     protocol::Kid("x25519", r.pub) + ")";
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want_prefix;
    // When set, the text need only start with want_prefix and the error must be of this kind. When
    // null, want_prefix is the whole text.
    const Error* want_is;
  } cases[] = {
      {"duplicate member", With(Object(r.pub, true), R"("v":1,)"),
       "escrow: ", &protocol::kErrNotStrictJSON},
      {"trailing data", trailing, "escrow: ", &protocol::kErrNotStrictJSON},
      {"too large", Json(std::string(1 << 20, ' ') + "{}"),
       "escrow: ", &protocol::kErrNotStrictJSON},
      {"version 2", Json(v2), "escrow: unknown version", nullptr},
      {"to another recovery key", Json(other_kid), other_kid_text, nullptr},
      {"wrapped to another key, no kid", Json(Object(other.pub, false)),
       "escrow: unwrap: ", &crypto::kErrHpkeOpen},
      {"wrapped under another ref", Json(other_ref), "escrow: unwrap: ", &crypto::kErrHpkeOpen},
  };
  KORVEL_GCC_IGNORE_END
  for (const Case& c : cases) {
    auto got = RestoreEscrow(r.key, c.bytes);
    ASSERT_FALSE(got) << c.name;
    const std::string& text = got.error().text();
    if (c.want_is) {
      EXPECT_TRUE(text.starts_with(c.want_prefix)) << c.name << ": " << text;
      EXPECT_TRUE(Is(got.error(), *c.want_is)) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want_prefix) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::signer
