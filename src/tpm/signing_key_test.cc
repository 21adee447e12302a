/*
 * Runs the signing-key calls against a software TPM and checks both what they return and the state
 * they leave in it. Each test opens a channel, makes keys, and passes the blobs to later calls,
 * which load them afresh. The suite shares one TPM process, so the lock-out settings and failure
 * count are set again before each test.
 */
#include "tpm/signing_key.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/sha256.h"
#include "crypto/key.h"
#include "tpm/testing/swtpm.h"

namespace korvel::tpm {
namespace signing_key_test {

const Bytes kAuth = Bytes(32, 0x5a);

class SigningKeyTest : public testing::SwTPMTest {
 protected:
  // Allows three wrong authorisations and forgives one per 1000 seconds, far longer than a test
  // takes. The call also clears the count, because the lock-out test leaves the shared TPM locked.
  void SetUp() override {
    SwTPMTest::SetUp();
    ASSERT_TRUE(tpm().SetDictionaryAttack(3, 1000, 1000));
  }
  TPMChannel Channel() { return *tpm().Opener()(); }
};

TEST_F(SigningKeyTest, MakesASignOnlyKeyThatSignsAndKeepsItsShape) {
  struct Case {
    const char* name;
    NewKey spec;
  };
  const Bytes policy = Bytes(32, 0x33);
  for (const Case& c :
       {Case{"no auth", {}}, Case{"auth, lock-out", {.auth = kAuth, .dictionary_attack = true}},
        Case{"policy", {.auth = kAuth, .policy = policy}}}) {
    SCOPED_TRACE(c.name);
    TPMChannel ch = Channel();
    Result<KeyBlob> blob = CreateSigningKey(ch, c.spec);
    ASSERT_TRUE(blob) << blob.error().text();
    Result<KeyFacts> parsed = ParseKeyBlob(*blob);
    Result<KeyFacts> loaded = LoadKeyBlob(ch, *blob);
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(parsed->point, loaded->point);
    EXPECT_TRUE(loaded->fixed);
    EXPECT_TRUE(loaded->sign_only);
    EXPECT_EQ(loaded->dictionary_attack, c.spec.dictionary_attack);
    EXPECT_EQ(loaded->policy, c.spec.policy);

    const Bytes msg = RandomBytes(40);
    const Digest d = Sha256(msg);
    Result<Bytes> sig = SignDigest(ch, *blob, d, c.spec.auth);
    ASSERT_TRUE(sig) << sig.error().text();
    ASSERT_EQ(sig->size(), 64u);
    std::optional<crypto::PublicKey> pub = crypto::PublicKey::P256Point(loaded->point);
    ASSERT_TRUE(pub);
    // Checked outside the TPM with the point it reported. The verifier takes the message itself,
    // while SignDigest took its SHA-256 digest.
    EXPECT_TRUE(pub->VerifyES256Raw(msg, *sig));
  }
}

TEST_F(SigningKeyTest, WrongAuthCountsTowardTheLockOutOnlyForALockOutKey) {
  TPMChannel ch = Channel();
  KeyBlob guarded = *CreateSigningKey(ch, {.auth = kAuth, .dictionary_attack = true});
  KeyBlob exempt = *CreateSigningKey(ch, {.auth = kAuth});
  const Digest d = Sha256("x");
  const Bytes wrong(32, 0x00);

  // The exempt key goes first, while the count is still 0, so that a failure it added would show.
  Result<Bytes> bad = SignDigest(ch, exempt, d, wrong);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsAuthFailure(bad.error())) << bad.error().text();
  EXPECT_EQ(ReadLockout(ch)->failures, 0u);

  // With a limit of 3, the failures run 1, 2, 3 and TriesLeft gives 3 - 1 = 2, then 1, then 0. The
  // third failure still reads as a wrong value; only the next attempt reads as lock-out.
  for (uint32_t left : {2u, 1u, 0u}) {
    bad = SignDigest(ch, guarded, d, wrong);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(IsAuthFailure(bad.error())) << bad.error().text();
    Lockout l = *ReadLockout(ch);
    EXPECT_EQ(l.max_failures, 3u);
    EXPECT_EQ(l.interval, 1000u);
    EXPECT_EQ(l.TriesLeft(), left);
  }
  EXPECT_TRUE(ReadLockout(ch)->locked);
  // Locked out, even the right value is refused, as lock-out.
  Result<Bytes> locked = SignDigest(ch, guarded, d, kAuth);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(IsLockedOut(locked.error())) << locked.error().text();
  EXPECT_FALSE(IsAuthFailure(locked.error()));
  // A key outside the lock-out still signs.
  EXPECT_TRUE(SignDigest(ch, exempt, d, kAuth));
}

TEST_F(SigningKeyTest, AChangedOrForeignBlobDoesNotLoad) {
  TPMChannel ch = Channel();
  const KeyBlob blob = *CreateSigningKey(ch, {});
  // A second swtpm starts from its own empty state and so has its own seeds, which makes its SRK a
  // different key.
  auto other = testing::SwTPM::Start();
  ASSERT_TRUE(other) << other.error().text();
  TPMChannel foreign_ch = *(*other)->Opener()();
  const KeyBlob foreign = *CreateSigningKey(foreign_ch, {});

  struct Case {
    const char* name;
    KeyBlob blob;
  };
  std::vector<Case> cases;
  KeyBlob b = blob;
  // Counted from the end, the changed byte leaves the leading size field as it was, so the blob
  // keeps a valid length and only its content is wrong.
  b.priv[b.priv.size() - 5] ^= 0x01;
  cases.push_back({"private area changed", b});
  b = blob;
  b.pub[b.pub.size() - 3] ^= 0x01;  // a byte of the point
  cases.push_back({"public area changed", b});
  b = blob;
  b.priv.push_back(0);
  cases.push_back({"private area with a byte more", b});
  cases.push_back({"another TPM's key", foreign});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<KeyFacts> loaded = LoadKeyBlob(ch, c.blob);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(SignDigest(ch, c.blob, Sha256("x"), {}));
  }
  // None of the failures left an object behind: the TPM still has room.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(LoadKeyBlob(ch, blob));
}

}  // namespace signing_key_test
}  // namespace korvel::tpm
