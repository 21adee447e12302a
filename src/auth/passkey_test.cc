/*
 * Feeds the verifiers responses made by a software authenticator and compares each outcome with
 * one string, either "ok" or the full refusal text, so a reworded message or a reordered check
 * shows up here. Registration cases call the verifier directly. Assertion cases use a fixture that
 * registers an authenticator before each test, keeps the result as its single stored credential
 * and answers lookups from it; a test sets up the stored side by editing that credential before it
 * verifies. The store test puts a PasskeyStore over the same fixture and records what is written
 * back.
 */
#include "auth/passkey.h"

#include <gtest/gtest.h>

#include <map>

#include "auth/test_util.h"
#include "auth/testing/authenticator.h"
#include "base/sha256.h"

namespace korvel::auth {
namespace {

using testing::AuthDataOpts;
using testing::ClientDataOpts;
using testing::kTestOrigin;
using testing::kTestRpId;
using testing::Outcome;
using testing::RegOpts;
using testing::SoftAuthenticator;
using webauthn::kFlagBE;
using webauthn::kFlagBS;
using webauthn::kFlagUP;
using webauthn::kFlagUV;

const std::vector<std::string> kOrigins = {std::string(kTestOrigin)};
// 32 characters, long enough to cut prefixes of 15 and 16 bytes from it on either side of the
// minimum length.
const Bytes kChallenge = ToBytes("challenge-of-32-bytes-0123456789");

// Makes and verifies a response with the same challenge, so a refusal has to come from the options
// or the challenge's length. The response is a temporary that lives to the end of the full
// expression, and so through the whole call that reads it.
Result<Credential> Register(SoftAuthenticator& a, const ClientDataOpts& cd = {},
                            const AuthDataOpts& ad = {}, const RegOpts& reg = {},
                            const Bytes& challenge = kChallenge) {
  return VerifyRegistration(kTestRpId, kOrigins, AsBytes(a.Register(challenge, cd, ad, reg)),
                            challenge);
}

TEST(PasskeyRegistration, AcceptsRealCredentials) {
  struct Case {
    const char* alg;
    testing::Attestation att;
    const char* fmt;
  } cases[] = {
      {"ES256", testing::Attestation::kNone, "none"},
      {"EdDSA", testing::Attestation::kNone, "none"},
      {"ES256", testing::Attestation::kPackedSelf, "packed"},
      {"EdDSA", testing::Attestation::kPackedSelf, "packed"},
      {"EdDSA", testing::Attestation::kPackedCert, "packed"},
  };
  for (const auto& c : cases) {
    SoftAuthenticator a(c.alg);
    // A count of 3 and a set BE flag differ from what a fresh Credential holds (0 and unset), so a
    // field that was not copied fails the checks below. BE without BS also tells the two backup
    // fields apart.
    auto got =
        Register(a, {}, {.flags = kFlagUP | kFlagUV | kFlagBE, .count = 3}, {.attestation = c.att});
    // Has to be an ASSERT: the lines after it dereference `got`, which holds no credential after a
    // refusal.
    ASSERT_EQ(Outcome(got), "ok") << c.alg << " " << c.fmt;
    EXPECT_EQ(got->ID, a.credential_id());
    EXPECT_EQ(got->PublicKey, a.CoseKey());
    EXPECT_EQ(got->AAGUID, a.aaguid());
    EXPECT_EQ(got->SignCount, 3u);
    EXPECT_EQ(got->BackupEligible, std::optional<bool>(true));
    EXPECT_FALSE(got->BackupState);
    EXPECT_EQ(got->AttFmt, c.fmt);
    // Self attestation is expected to count as attested, just as a certificate does; kNone alone
    // gives false.
    EXPECT_EQ(got->Attested, c.att != testing::Attestation::kNone);
    EXPECT_TRUE(got->UserID.empty());
  }
}

// One authenticator serves all rows, and a row changes only the options it names. Options left as
// {} give a response that passes, as the fixture's own registration further down relies on.
TEST(PasskeyRegistration, Refusals) {
  SoftAuthenticator a;
  const std::string statement = "passkey_verify: Error validating the attestation statement: ";
  struct Case {
    const char* name;
    ClientDataOpts cd;
    AuthDataOpts ad;
    RegOpts reg;
    std::string want;
  } cases[] = {
      {"ceremony type",
       {.type = "webauthn.get"},
       {},
       {},
       "passkey_verify: Error validating ceremony type: Expected Value: webauthn.create, Received: "
       "webauthn.get"},
      {"no user verification",
       {},
       {.flags = kFlagUP},
       {},
       "passkey_verify: Error validating the authenticator response: User verification required "
       "but flag not set by authenticator"},
      {"RS256 credential",
       {},
       {},
       {.cose_alg = -257},
       "passkey_verify: Error validating the credential public key: Credential public key "
       "algorithm not supported"},
      {"ES384 credential",
       {},
       {},
       {.cose_alg = -35},
       "passkey_verify: Error validating the credential public key: Credential public key "
       "algorithm not supported"},
      {"other format",
       {},
       {},
       {.fmt = "tpm"},
       "passkey_verify: Error validating the attestation format: Format \"tpm\" is not supported"},
      {"none with a statement",
       {},
       {},
       {.none_with_statement = true},
       statement + "The none format takes an empty statement"},
      {"certificate OU",
       {},
       {},
       {.attestation = testing::Attestation::kPackedCert, .cert_ou = "Other"},
       statement + "The attestation certificate is unfit: the certificate's subject lacks C, O, CN "
                   "or the OU \"Authenticator Attestation\""},
      {"certificate AAGUID",
       {},
       {},
       {.attestation = testing::Attestation::kPackedCert, .cert_aaguid_mismatch = true},
       statement + "The attestation certificate is unfit: the certificate's AAGUID isn't the "
                   "authenticator's"},
      {"reported id",
       {},
       {},
       {.reported_id = ToBytes("another-id")},
       "passkey_verify: Error validating the attested credential id"},
      {"backed up, not eligible",
       {},
       {.flags = kFlagUP | kFlagUV | kFlagBS},
       {},
       "passkey_flags: backed up but not backup-eligible: an invalid authenticator"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(Register(a, c.cd, c.ad, c.reg)), c.want) << c.name;

  // One byte under the minimum. The response is made for this same short challenge, so its length
  // is the only thing wrong.
  const Bytes short_challenge(kChallenge.begin(), kChallenge.begin() + 15);
  EXPECT_EQ(Outcome(Register(a, {}, {}, {}, short_challenge)),
            "passkey_challenge: challenge too short");
  EXPECT_EQ(Outcome(VerifyRegistration(kTestRpId, kOrigins, AsBytes("{"), kChallenge)),
            "passkey_malformed: Error parsing the registration response");
  // An assertion response is readable JSON, so it gets further than the lone brace above and is
  // refused at the attestation object, which it doesn't have.
  EXPECT_EQ(
      Outcome(VerifyRegistration(kTestRpId, kOrigins, AsBytes(a.Assert(kChallenge)), kChallenge)),
      "passkey_malformed: Error parsing the attestation object: not one CBOR map");
}

// A credential key of a type other than EC2 and OKP reads as a key whose
// algorithm isn't accepted, whatever its own parameters hold (an RSA key's
// modulus stands where an EC key's curve does).
TEST(PasskeyRegistration, OtherKeyTypesRefusedByAlgorithm) {
  using testing::CoseMap;
  // 256 bytes with the top bit of the first one set, the size of a 2048-bit modulus. It needn't be
  // a product of primes, because the expected refusal rests on the algorithm alone.
  Bytes n(256, 0xa5);
  n[0] = 0xc1;
  // Big-endian 65537, the usual RSA public exponent: 1 * 65536 + 0 * 256 + 1.
  const Bytes e = {0x01, 0x00, 0x01};
  // In a COSE key, label 1 is the key type and 3 the algorithm, while the meaning of -1 depends on
  // the type: a curve for EC2 and OKP, the modulus for RSA, the secret bytes for a symmetric key.
  // The third row puts the type last, so a parser going through the map in order meets the modulus
  // before it can know that this isn't a curve.
  struct Case {
    const char* name;
    Bytes key;
  } cases[] = {
      {"RSA, RS256", CoseMap({{1, 3}, {3, -257}, {-1, n}, {-2, e}})},
      {"RSA, PS256", CoseMap({{1, 3}, {3, -37}, {-1, n}, {-2, e}})},
      {"RSA, type after its modulus", CoseMap({{-1, n}, {-2, e}, {3, -257}, {1, 3}})},
      {"symmetric", CoseMap({{1, 4}, {3, 5}, {-1, Bytes(32, 7)}})},
  };
  SoftAuthenticator a;
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(Register(a, {}, {}, {.cose_key = c.key})),
              "passkey_verify: Error validating the credential public key: Credential public key "
              "algorithm not supported")
        << c.name;
}

// One stored credential per authenticator, found by id.
class PasskeyAssertionTest : public ::testing::Test {
 protected:
  // Runs before each test, so edits to stored_ don't carry over. Registration uses up count 1, and
  // an assertion with no count of its own then sends 2. A fatal failure here keeps GoogleTest from
  // running the test body.
  void SetUp() override {
    auto c = Register(auth_);
    ASSERT_TRUE(c);
    stored_ = *c;
    // Fills in what VerifyRegistration leaves to its caller. UserHandle stays empty, so unless a
    // test sets it, the check takes the branch that compares with UserID.
    stored_.UserID = "usr_1";
  }
  // The function captures the fixture and not the credential, so it answers with stored_ as it is
  // at the time of the lookup. It must not outlive the fixture.
  CredentialLookup Lookup() {
    return [this](std::span<const uint8_t> id) -> Result<std::optional<Credential>> {
      // Counted before the ids are compared, so a miss counts as well; zero proves that
      // verification ended before the lookup.
      ++lookups_;
      if (Bytes(id.begin(), id.end()) != stored_.ID) return std::optional<Credential>();
      return std::optional<Credential>(stored_);
    };
  }
  // Leaves stored_ alone even on success. The stored count moves only when a test assigns it, so
  // later calls are judged against the same number.
  Result<Assertion> Verify(const std::string& response, bool seen = false,
                           const Bytes& challenge = kChallenge) {
    return seen ? VerifyAssertionSeen(kTestRpId, kOrigins, AsBytes(response), Lookup(), challenge)
                : VerifyAssertion(kTestRpId, kOrigins, AsBytes(response), Lookup(), challenge);
  }
  // With no count given, the authenticator sends its own next one; a given count is sent as it is,
  // which lets a test go backwards or repeat a number.
  AuthDataOpts Flags(uint8_t f, std::optional<uint32_t> count = std::nullopt) {
    return {.flags = f, .count = count};
  }

  SoftAuthenticator auth_;
  Credential stored_;
  int lookups_ = 0;
};

TEST_F(PasskeyAssertionTest, VerifiesBothKeyTypes) {
  // SetUp registered without BE, which stores a known false. Without this line the BE flag below
  // would be refused as changed.
  stored_.BackupEligible = true;
  auto got = Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV | kFlagBE | kFlagBS)));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got->Credential.ID, stored_.ID);
  EXPECT_EQ(got->NewCount, 2u);  // registration took 1
  EXPECT_TRUE(got->UV);
  EXPECT_TRUE(got->BackupEligible);
  EXPECT_TRUE(got->BackupState);  // a change of the backed-up flag alone is accepted

  SoftAuthenticator ed("EdDSA");
  auto c = Register(ed);
  ASSERT_TRUE(c);
  // The fixture holds one credential, so this one replaces the first; a lookup for the earlier
  // authenticator would now find nothing.
  stored_ = *c;
  EXPECT_EQ(Outcome(Verify(ed.Assert(kChallenge))), "ok");
}

TEST_F(PasskeyAssertionTest, ParsingLookupAndChallenge) {
  const Bytes b15(kChallenge.begin(), kChallenge.begin() + 15);
  const Bytes b16(kChallenge.begin(), kChallenge.begin() + 16);
  EXPECT_EQ(Outcome(Verify(auth_.Assert(b15), false, b15)),
            "passkey_challenge: challenge too short");
  // The challenge's length is checked before the response is parsed, so the short one must not
  // have reached the lookup.
  EXPECT_EQ(lookups_, 0);
  EXPECT_EQ(Outcome(Verify(auth_.Assert(b16), false, b16)), "ok");

  EXPECT_EQ(Outcome(Verify("not json")), "passkey_malformed: Error parsing the assertion response");
  EXPECT_EQ(Outcome(Verify(R"({"id":"AA","rawId":"AB","type":"public-key"})")),
            "passkey_malformed: Error parsing the credential id");
  // Above, id and rawId differ and parsing stops at the id. Here they agree, and it gets as far as
  // the type.
  EXPECT_EQ(Outcome(Verify(R"({"id":"AA","rawId":"AA","type":"other"})")),
            "passkey_malformed: Error parsing the credential type");

  // Its response is well formed and signed, but its credential id isn't the stored one, so the
  // lookup returns nullopt.
  SoftAuthenticator stranger;
  EXPECT_EQ(Outcome(Verify(stranger.Assert(kChallenge))), "passkey_unknown: unknown credential");
  // Stands for a store that can't answer, as opposed to one that has no such credential. Its error
  // must arrive without a passkey_ code, so that a caller can tell an outage from a refusal.
  auto failing = [](std::span<const uint8_t>) -> Result<std::optional<Credential>> {
    return Fail("store: down");
  };
  EXPECT_EQ(Outcome(VerifyAssertion(kTestRpId, kOrigins, AsBytes(auth_.Assert(kChallenge)), failing,
                                    kChallenge)),
            "error: store: down");
}

TEST_F(PasskeyAssertionTest, UserHandle) {
  // The two texts differ only in their ending, which shows whether the stored handle or the user
  // id refused the assertion.
  const std::string handle_refusal =
      "passkey_user: the assertion's user handle isn't the credential's";
  const std::string user_refusal =
      "passkey_user: the assertion's user handle isn't the credential's user";
  // The first three rows have a stored handle, which decides alone, so sending none is a mismatch.
  // The others fall back to the user id. In the last row there is neither, and with nothing to
  // compare against, whatever handle is sent passes.
  struct Case {
    const char* name;
    Bytes stored_handle;
    std::string user_id;
    Bytes sent;
    std::string want;
  } cases[] = {
      {"stored handle, same", ToBytes("h-1"), "usr_1", ToBytes("h-1"), "ok"},
      {"stored handle, other", ToBytes("h-1"), "usr_1", ToBytes("h-2"), handle_refusal},
      {"stored handle, none sent", ToBytes("h-1"), "usr_1", {}, handle_refusal},
      {"no handle, user id sent", {}, "usr_1", ToBytes("usr_1"), "ok"},
      {"no handle, other user", {}, "usr_1", ToBytes("usr_2"), user_refusal},
      {"no handle, none sent", {}, "usr_1", {}, "ok"},
      {"neither handle nor user", {}, "", ToBytes("anything"), "ok"},
  };
  for (const auto& c : cases) {
    stored_.UserHandle = c.stored_handle;
    stored_.UserID = c.user_id;
    // Against a stored 0 the counter rule accepts whatever count is sent, so the handle alone
    // decides each row.
    stored_.SignCount = 0;
    AuthDataOpts ad{.user_handle = c.sent};
    EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, {}, ad))), c.want) << c.name;
  }
  // The user handle is checked before the ceremony itself.
  stored_.UserHandle = ToBytes("h-1");
  EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, {.challenge = "wrong"}))), handle_refusal);
}

TEST_F(PasskeyAssertionTest, CeremonyDescriptionsInOrder) {
  // The client data carries the challenge as base64url text, so that is the form the refusal
  // quotes.
  const std::string want_challenge = B64UrlEncode(kChallenge);
  const std::string resp = "passkey_verify: Error validating the authenticator response: ";
  // Rows follow the order of the checks. The origin row, for example, also sets cross_origin, and
  // its text must still name the origin. The relying party row expects two hex digests because
  // authenticator data holds the SHA-256 of the id, not the id itself.
  struct Case {
    const char* name;
    ClientDataOpts cd;
    AuthDataOpts ad;
    std::string want;
  } cases[] = {
      {"type",
       {.type = "webauthn.create", .challenge = "x"},
       {},
       "passkey_verify: Error validating ceremony type: Expected Value: webauthn.get, Received: "
       "webauthn.create"},
      {"challenge",
       {.challenge = "abc", .origin = "https://evil.example"},
       {},
       "passkey_verify: Error validating challenge: Expected Value: " + want_challenge +
           ", Received: abc"},
      {"origin",
       {.origin = "https://evil.example", .cross_origin = true},
       {},
       "passkey_verify: Error validating origin: Expected Values: [https://app.example.com], "
       "Received: "
       "https://evil.example"},
      {"cross origin",
       {.cross_origin = true, .top_origin = "https://top.example"},
       {},
       "passkey_verify: Error validating cross origin flag: The cross origin flag is invalid due "
       "to "
       "the configuration."},
      {"top origin",
       {.top_origin = "https://top.example"},
       {},
       "passkey_verify: Error validating topOrigin: The topOrigin can't have values unless "
       "crossOrigin is true."},
      {"token binding without status",
       {.token_binding = R"({"id":"x"})"},
       {.rp_id = "other.example"},
       "passkey_verify: Error decoding clientData, token binding present without status"},
      {"token binding bad status",
       {.token_binding = R"({"status":"bogus"})"},
       {},
       "passkey_verify: Error decoding clientData, token binding present with invalid status: "
       "bogus"},
      {"relying party",
       {.token_binding = R"({"status":"supported"})"},
       {.rp_id = "other.example", .flags = 0},
       resp + "Expected Value: " + Sha256Hex(kTestRpId) +
           ", Received: " + Sha256Hex("other.example")},
      {"user presence",
       {},
       {.flags = kFlagUV},
       resp + "User presence required but flag not set by authenticator"},
      {"user verification",
       {},
       {.flags = kFlagUP, .bad_signature = true},
       resp + "User verification required but flag not set by authenticator"},
      {"signature",
       {},
       {.bad_signature = true},
       "passkey_verify: Error validating the assertion signature: Signature invalid or not "
       "provided"},
  };
  // Each case also breaks the checks after its own, so the first failure must win.
  for (const auto& c : cases)
    EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, c.cd, c.ad))), c.want) << c.name;
  // Spoils the stored side while the response stays good, so the refusal comes from the key. It
  // has to follow the loop, since no row could verify against this key.
  stored_.PublicKey = {0xa0};  // an empty CBOR map
  EXPECT_EQ(
      Outcome(Verify(auth_.Assert(kChallenge))),
      "passkey_verify: Error parsing the assertion public key: Invalid COSE key: no key type");
}

TEST_F(PasskeyAssertionTest, SignCounter) {
  const std::string bad = "passkey_counter: the sign counter didn't advance (";
  // `control` is what VerifyAssertion should give and `seen` what VerifyAssertionSeen should; they
  // part only at 5 after 5. A counter that falls is refused by both, also when it falls to 0. The
  // last row reaches 4294967295, the largest uint32_t, to cover the top of the range.
  struct Case {
    uint32_t stored, now;
    std::string control, seen;
  } cases[] = {
      {0, 0, "ok", "ok"},
      {5, 6, "ok", "ok"},
      {5, 5, bad + "5 after 5): a cloned authenticator?", "ok"},
      {5, 4, bad + "4 after 5): a cloned authenticator?",
       bad + "4 after 5): a cloned authenticator?"},
      {3, 0, bad + "0 after 3): a cloned authenticator?",
       bad + "0 after 3): a cloned authenticator?"},
      {4294967294u, 4294967295u, "ok", "ok"},
  };
  for (const auto& c : cases) {
    stored_.SignCount = c.stored;
    // One response is checked in both modes. Its flags leave BE out, in line with the stored
    // false, so that only the counter can refuse it.
    const std::string r = auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV, c.now));
    EXPECT_EQ(Outcome(Verify(r, false)), c.control) << c.stored << "->" << c.now;
    EXPECT_EQ(Outcome(Verify(r, true)), c.seen) << c.stored << "->" << c.now << " seen";
  }
}

TEST_F(PasskeyAssertionTest, BackupFlags) {
  // Pins the starting point: a known false, not an unset value, which would let the BE case below
  // pass.
  ASSERT_EQ(stored_.BackupEligible, std::optional<bool>(false));
  EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV | kFlagBS)))),
            "passkey_flags: backed up but not backup-eligible: an invalid authenticator");
  EXPECT_EQ(
      Outcome(Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV | kFlagBE)))),
      "passkey_flags: the backup-eligible flag changed (true after false): another authenticator");
  stored_.BackupEligible = true;
  EXPECT_EQ(
      Outcome(Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV)))),
      "passkey_flags: the backup-eligible flag changed (false after true): another authenticator");
  // Unset eligibility accepts either value. Nothing is written back between the two calls, so both
  // the assertion with BE and the one without meet the unset field.
  stored_.BackupEligible.reset();
  EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV | kFlagBE)))),
            "ok");
  EXPECT_EQ(Outcome(Verify(auth_.Assert(kChallenge, {}, Flags(kFlagUP | kFlagUV)))), "ok");
}

TEST_F(PasskeyAssertionTest, StoreWritesBackWhatChanged) {
  std::vector<Assertion> updates;
  // Update captures this by reference, so assigning it later changes what the next write returns.
  Status update_result = Ok();
  PasskeyStore store;
  store.RP = {std::string(kTestRpId), kOrigins};
  store.Lookup = [this](const Context&, std::span<const uint8_t> id) { return Lookup()(id); };
  store.Update = [&](const Context&, std::span<const uint8_t> id, const Assertion& a) -> Status {
    EXPECT_EQ(Bytes(id.begin(), id.end()), stored_.ID);
    // Recorded before the result is returned, so a write that fails is counted too.
    updates.push_back(a);
    return update_result;
  };
  auto verify = [&](AuthDataOpts ad) {
    return store.VerifyAssertion(Context::Background(), "org_ignored",
                                 AsBytes(auth_.Assert(kChallenge, {}, ad)), kChallenge);
  };
  const uint8_t flags = kFlagUP | kFlagUV | kFlagBE;
  // The flags above include BE, which the false stored by SetUp would refuse.
  stored_.BackupEligible = true;

  stored_.SignCount = 7;
  auto user = verify(Flags(flags, 9));
  ASSERT_EQ(Outcome(user), "ok");
  EXPECT_EQ(*user, "usr_1");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].NewCount, 9u);
  // Update gets the credential as it was looked up, so the old count 7 travels beside the new 9.
  EXPECT_EQ(updates[0].Credential.SignCount, 7u);

  // Nothing changed: no write.
  stored_.SignCount = 0;
  // Equal counts pass only because both are 0; with the backup flags equal as well, there is
  // nothing to store.
  ASSERT_EQ(Outcome(verify(Flags(flags, 0))), "ok");
  EXPECT_EQ(updates.size(), 1u);
  // The backed-up flag, or a backup-eligible flag not yet known, is written even at the same count.
  ASSERT_EQ(Outcome(verify(Flags(flags | kFlagBS, 0))), "ok");
  EXPECT_EQ(updates.size(), 2u);
  // Update here only records, so BackupState is still false and the cleared BS flag in the next
  // call is no change. The unset eligibility alone causes the third write.
  stored_.BackupEligible.reset();
  ASSERT_EQ(Outcome(verify(Flags(flags, 0))), "ok");
  EXPECT_EQ(updates.size(), 3u);

  // 5 after a stored 0 is a good assertion, so the error can only be Update's, and the caller gets
  // no user id.
  update_result = Fail("store: write failed");
  EXPECT_EQ(Outcome(verify(Flags(flags, 5))), "error: store: write failed");

  // Seen mode takes an unchanged count and never writes.
  store.Seen = true;
  // Eligibility is still unset, so both calls below have something new to store, and the second
  // has a higher count too; Seen alone holds the writes back.
  stored_.SignCount = 5;
  ASSERT_EQ(Outcome(verify(Flags(flags, 5))), "ok");
  ASSERT_EQ(Outcome(verify(Flags(flags, 6))), "ok");
  // The fourth entry is the failed write above, so the two Seen calls added none.
  EXPECT_EQ(updates.size(), 4u);
  // The same 5 after 5 that just passed is refused once the flag is off, since the store reads
  // Seen at each call.
  store.Seen = false;
  EXPECT_EQ(
      Outcome(verify(Flags(flags, 5))),
      "passkey_counter: the sign counter didn't advance (5 after 5): a cloned authenticator?");

  // Without user verification the ceremony already refuses.
  EXPECT_EQ(
      Outcome(verify(Flags(kFlagUP | kFlagBE, 9))),
      "passkey_verify: Error validating the authenticator response: User verification required "
      "but flag not set by authenticator");
}

}  // namespace
}  // namespace korvel::auth
