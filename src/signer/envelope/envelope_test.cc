/*
 * Tests the sealed blob alone, then escrow objects in a temporary directory, then the whole
 * backend on the fixture's TPM and database. Many cases copy the fixture's Envelope and replace
 * one member, which leaves the original usable because the copies share the KEK and records
 * through pointers. Others edit rows with SQL, to show that a sealed seed opens only under its own
 * ref and class. Row counts before and after a refusal show that no key was recorded.
 */
#include "signer/envelope/envelope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "crypto/key.h"
#include "protocol/keys.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/envelope/gcm.h"
#include "signer/envelope/testing/envelope_fixture.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {
namespace {

using testing::EnvelopeFixture;

// Answers "ok" for a success, so it can be streamed after any assertion without asking a
// successful value for its error.
std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// --- the sealed blob ---------------------------------------------------------

TEST(Gcm, SealsNonceCiphertextTagAndOpensOnlyInPlace) {
  Bytes key = RandomBytes(32);
  Bytes seed = RandomBytes(32);
  std::string aad = KeyAAD("sk_ca_0123456789abcdef01234567", "ca");
  // The exact text is pinned because it is part of every stored blob's authentication: a changed
  // format would still pass a round trip but fail on blobs sealed earlier.
  EXPECT_EQ(aad, "korvel/1/key\nsk_ca_0123456789abcdef01234567\nca");
  EXPECT_EQ(DataAAD("import-key\nsk_x"), "korvel/1/data\nimport-key\nsk_x");

  auto sealed = gcmSeal(key, seed, AsBytes(aad));
  ASSERT_TRUE(sealed) << Text(sealed);
  // 60 = 12 bytes of nonce + 32 of seed + 16 of tag.
  EXPECT_EQ(sealed->size(), 60u);
  // The same input sealed twice under one key must start with different nonces, since GCM loses
  // its protection when a nonce repeats.
  auto again = gcmSeal(key, seed, AsBytes(aad));
  ASSERT_TRUE(again);
  EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + 12),
            Bytes(again->begin(), again->begin() + 12))
      << "each seal draws a fresh nonce";
  auto opened = gcmOpen(key, *sealed, AsBytes(aad));
  ASSERT_TRUE(opened) << Text(opened);
  EXPECT_EQ(*opened, seed);

  Bytes flipped = *sealed;
  // Bytes 0 to 11 are the nonce, 12 to 43 the ciphertext and 44 to 59 the tag, so index 20 damages
  // the ciphertext and the last byte damages the tag.
  flipped[20] ^= 1;
  Bytes tag_flipped = *sealed;
  tag_flipped.back() ^= 1;
  // Each case changes one input of the open that has just succeeded. The other ref differs in its
  // last digit alone, and every case must end in the same authentication error.
  struct Case {
    const char* name;
    Bytes key, blob;
    std::string aad;
  } cases[] = {
      {"other ref", key, *sealed, KeyAAD("sk_ca_0123456789abcdef01234568", "ca")},
      {"other class", key, *sealed, KeyAAD("sk_ca_0123456789abcdef01234567", "anchor")},
      {"other key", RandomBytes(32), *sealed, aad},
      {"damaged ciphertext", key, flipped, aad},
      {"damaged tag", key, tag_flipped, aad},
  };
  for (const Case& c : cases) {
    auto r = gcmOpen(c.key, c.blob, AsBytes(c.aad));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrMessageAuth)) << c.name << ": " << r.error().text();
  }
}

TEST(Gcm, ShortBlobs) {
  Bytes key = RandomBytes(32);
  // Below 12 bytes there isn't even a nonce, which has its own message. From 12 on the blob fails
  // authentication instead, also at 12 to 27, where a whole tag does not fit, and at 28, where the
  // random tag is wrong.
  for (size_t n = 0; n <= 28; ++n) {
    auto r = gcmOpen(key, RandomBytes(n), AsBytes("aad"));
    ASSERT_FALSE(r) << n;
    if (n < 12)
      EXPECT_EQ(r.error().text(), "sealed blob too short") << n;
    else
      EXPECT_EQ(r.error().text(), "cipher: message authentication failed") << n;
  }
  // An empty plaintext still seals to nonce and tag, and opens.
  auto empty = gcmSeal(key, {}, AsBytes("a"));
  ASSERT_TRUE(empty);
  // 12 bytes of nonce + 0 of ciphertext + 16 of tag: the smallest blob that can open.
  EXPECT_EQ(empty->size(), 28u);
  auto opened = gcmOpen(key, *empty, AsBytes("a"));
  ASSERT_TRUE(opened) << Text(opened);
  EXPECT_TRUE(opened->empty());
}

// --- escrow objects ----------------------------------------------------------

class EscrowTest : public ::testing::Test {
 protected:
  // KEK and Records stay unset: escrow() needs no more than the store and the recovery key, so
  // these tests run without a TPM or a database.
  void SetUp() override {
    dir = testing::MakeTempDir("korvel-envelope-escrow-");
    recovery = testing::TestRecovery::Make();
    env.Escrow = std::make_shared<FileEscrow>(dir);
    env.RecoveryPub = recovery.pub;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::filesystem::remove_all(dir, ec);
  }
  Context ctx = Context::Background();
  std::string dir;
  testing::TestRecovery recovery;
  Envelope env;
};

TEST_F(EscrowTest, ObjectHoldsTheSeedForTheRecoveryKey) {
  // The public key is random and doesn't belong to the seed. escrow() stores what it is given and
  // leaves it to the caller to pass a matching pair.
  Bytes seed = RandomBytes(32), pub = RandomBytes(32);
  std::string ref = NewRef("ca");
  auto name = env.escrow(ctx, ref, "ca", ParsedOrg("org_a"), pub, seed);
  ASSERT_TRUE(name) << Text(name);
  EXPECT_EQ(*name, ref + ".escrow.json");
  auto data = env.Escrow->Get(ctx, *name);
  ASSERT_TRUE(data) << Text(data);
  std::string kid = protocol::Kid("x25519", recovery.pub);
  auto parsed = json::Parse(AsText(*data));
  ASSERT_TRUE(parsed);
  const auto& o = parsed->as_object();
  std::vector<std::string> keys;
  // Collects the member names in the order they stand in the object, so a renamed, added or
  // reordered member fails the comparison below.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "ref", "class", "org", "public", "wrapped",
                                            "recovery_kid"}));
  EscrowObject obj;
  ASSERT_TRUE(json::Unmarshal(AsText(*data), &obj));
  EXPECT_EQ(obj.v, 1);
  EXPECT_EQ(obj.ref, ref);
  EXPECT_EQ(obj.class_, "ca");
  EXPECT_EQ(obj.org.Text(), "org_a");
  EXPECT_EQ(obj.public_, pub);
  EXPECT_EQ(obj.recovery_kid, kid);
  // A wrap is 48 bytes longer than what it holds: 32 bytes of seed become 80.
  EXPECT_EQ(obj.wrapped.size(), 80u);
  // The label is spelled out here instead of calling EscrowLabel, so a change to the label's text
  // fails this test even if wrapping and unwrapping still agree with each other.
  auto unwrapped = Unwrap(recovery.priv, "korvel/1/escrow\n" + ref, obj.wrapped);
  ASSERT_TRUE(unwrapped) << Text(unwrapped);
  EXPECT_EQ(*unwrapped, seed);

  // An instance key's object leaves out the org.
  std::string inst = NewRef("controller");
  ASSERT_TRUE(env.escrow(ctx, inst, "controller", std::nullopt, pub, seed));
  auto inst_data = env.Escrow->Get(ctx, EscrowName(inst));
  ASSERT_TRUE(inst_data);
  EXPECT_EQ(AsText(*inst_data).find("\"org\""), std::string_view::npos);
}

TEST_F(EscrowTest, Refusals) {
  Bytes seed = RandomBytes(32), pub = RandomBytes(32);
  std::string ref = NewRef("anchor");
  // Takes the object's name. The second call uses the same ref and so meets the create-only rule
  // of the store.
  ASSERT_TRUE(env.escrow(ctx, ref, "anchor", ParsedOrg("org_a"), pub, seed));
  auto twice = env.escrow(ctx, ref, "anchor", ParsedOrg("org_a"), pub, seed);
  ASSERT_FALSE(twice);
  // The prefixed error must still be recognised by its cause, as well as carry the full text
  // checked next.
  EXPECT_TRUE(Is(twice.error(), kErrEscrowExists)) << twice.error().text();
  EXPECT_EQ(twice.error().text(),
            "signer: escrow before use failed, key not created: escrow: object already exists "
            "(create-only)");

  // Each lacks one of the two things an escrow needs, and both must give the same refusal.
  Envelope no_store, no_key;
  no_store.RecoveryPub = recovery.pub;
  no_key.Escrow = env.Escrow;
  for (Envelope* e : {&no_store, &no_key}) {
    auto r = e->escrow(ctx, NewRef("ca"), "ca", ParsedOrg("org_a"), pub, seed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "signer: no escrow store or recovery key: refusing to create an unescrowed key");
  }
  EXPECT_EQ(
      ReescrowName("sk_ca_0123456789abcdef01234567", recovery.pub),
      "sk_ca_0123456789abcdef01234567." + protocol::Kid("x25519", recovery.pub) + ".escrow.json");
}

// --- the backend on a TPM and a database -------------------------------------

// An escrow store whose every new name has been taken just before the put,
// as when a name collides with an object already in the store.
class TakenEscrow : public EscrowStore {
 public:
  explicit TakenEscrow(std::shared_ptr<EscrowStore> s) : inner(std::move(s)) {}
  Result<Bytes> Get(const Context& ctx, std::string_view name) override {
    return inner->Get(ctx, name);
  }
  Status Put(const Context& ctx, std::string_view name, std::span<const uint8_t> data) override {
    // Puts a placeholder under the very name asked for, so that the real put below meets a taken
    // name. Refs are drawn at random, so a collision would not come about by itself.
    KORVEL_TRY(inner->Put(ctx, name, AsBytes("{}")));
    return inner->Put(ctx, name, data);
  }
  std::shared_ptr<EscrowStore> inner;
};

// Key records that cannot re-seal.
class PlainRecords : public KeyRecords {
 public:
  // This class derives from KeyRecords and not from KeyResealer, so the cast in ImportEscrowed
  // gives null even when the records inside could re-seal.
  explicit PlainRecords(std::shared_ptr<KeyRecords> r) : inner(std::move(r)) {}
  Result<KeyRecord> GetKey(const Context& ctx, std::string_view ref) override {
    return inner->GetKey(ctx, ref);
  }
  Status PutKey(const Context& ctx, const KeyRecord& r) override { return inner->PutKey(ctx, r); }
  Status SetEscrowRef(const Context& ctx, const std::optional<OrgID>& org, std::string_view ref,
                      std::string_view e) override {
    return inner->SetEscrowRef(ctx, org, ref, e);
  }
  std::shared_ptr<KeyRecords> inner;
};

class EnvelopeTest : public EnvelopeFixture {
 protected:
  void SetUp() override {
    EnvelopeFixture::SetUp();
    // A skip or a fatal failure in the fixture's SetUp returns only from that function, so it must
    // be checked here before NewOrg is called on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = ParsedOrg(NewOrg());
  }
  std::optional<OrgID> org;  // from SetUp
};

TEST_F(EnvelopeTest, GenerateEscrowsSealsRecordsAndSigns) {
  // The org is passed twice: the context's org is the scope in which records are read and written,
  // and the argument is the one stored in the new record.
  auto made = env->Generate(WithOrg(ctx, org), "ca", org);
  ASSERT_TRUE(made) << Text(made);
  const auto& [ref, pub] = *made;
  EXPECT_EQ(RefClass(ref), "ca");
  auto rec = records->GetKey(WithOrg(ctx, org), ref);
  ASSERT_TRUE(rec) << Text(rec);
  EXPECT_EQ(rec->Backend, "envelope");
  EXPECT_EQ(rec->Org, org);
  EXPECT_EQ(rec->Public, pub);
  // A 32-byte seed plus 28 bytes of nonce and tag.
  EXPECT_EQ(rec->Sealed.size(), 60u);
  EXPECT_EQ(rec->EscrowRef, ref + ".escrow.json");
  ASSERT_TRUE(escrow->Get(ctx, rec->EscrowRef));

  auto sig = env->Sign(WithOrg(ctx, org), ref, AsBytes("message"));
  ASSERT_TRUE(sig) << Text(sig);
  EXPECT_EQ(sig->size(), 64u);
  // Checks the signature with nothing but the public key that Generate returned, which ties the
  // sealed seed to that key.
  auto verifier = crypto::PublicKey::Ed25519(pub);
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->VerifyEd25519(AsBytes("message"), *sig));
  auto got = env->Public(WithOrg(ctx, org), ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pub);

  // The escrowed seed is this key's.
  auto obj_data = escrow->Get(ctx, rec->EscrowRef);
  ASSERT_TRUE(obj_data);
  RecoveryKey rk{.Priv = recovery.priv};
  auto restored = RestoreEscrow(rk, *obj_data);
  ASSERT_TRUE(restored) << Text(restored);
  // Generate never gives out the seed, so the restored one is checked by deriving its public key
  // and comparing that.
  auto from_seed = crypto::PrivateKey::Ed25519(restored->seed);
  ASSERT_TRUE(from_seed);
  EXPECT_EQ(from_seed->Public().Raw(), pub);
}

TEST_F(EnvelopeTest, WithoutEscrowOnlyDNSAuthIsMade) {
  // Has the KEK and the records but neither an escrow store nor a recovery key.
  Envelope bare;
  bare.KEK = kek;
  bare.Records = records;
  // The table may hold rows already, so the test compares counts with this one instead of
  // expecting fixed numbers.
  std::string before = Value("SELECT count(*) FROM signer_keys");
  auto dns = bare.Generate(ctx, "dnsauth", std::nullopt);
  ASSERT_TRUE(dns) << Text(dns);
  auto rec = records->GetKey(ctx, dns->first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->EscrowRef, "");
  for (const char* cls : {"ca", "anchor"}) {
    auto r = bare.Generate(WithOrg(ctx, org), cls, org);
    ASSERT_FALSE(r) << cls;
    EXPECT_EQ(r.error().text(),
              "signer: no escrow store or recovery key: refusing to create an unescrowed key");
  }
  auto ctl = bare.Generate(ctx, "controller", std::nullopt);
  ASSERT_FALSE(ctl);
  // Of the four Generate calls above only the "dnsauth" one may add a row: a count of 5 before
  // must be 6 now.
  std::string one_more = std::to_string(std::stoi(before) + 1);
  EXPECT_EQ(Value("SELECT count(*) FROM signer_keys"), one_more);

  // An escrow name that is already taken: no key.
  Envelope taken = *env;
  taken.Escrow = std::make_shared<TakenEscrow>(escrow);
  auto r = taken.Generate(WithOrg(ctx, org), "anchor", org);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrEscrowExists)) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("signer: escrow before use failed, key not created: "));
  // The count hasn't moved, which shows that a failed escrow stops Generate before the record is
  // written.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_keys"), one_more);
}

TEST_F(EnvelopeTest, ImportKeyEscrowsEveryClassAndTakesOnlySeeds) {
  Bytes seed = RandomBytes(32);
  // Kept for comparison: Generate wipes its own seed, but ImportKey must not touch the buffer it
  // was lent.
  Bytes caller = seed;
  // "dnsauth" is the telling class here, since Generate would make such a key without escrow while
  // ImportKey must not.
  auto made = env->ImportKey(ctx, "dnsauth", std::nullopt, seed);
  ASSERT_TRUE(made) << Text(made);
  EXPECT_EQ(seed, caller) << "the caller's seed is left as it is";
  auto rec = records->GetKey(ctx, made->first);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->EscrowRef, made->first + ".escrow.json");
  ASSERT_TRUE(escrow->Get(ctx, rec->EscrowRef));
  EXPECT_EQ(made->second, crypto::PrivateKey::Ed25519(seed)->Public().Raw());

  // Nothing at all, one byte too few, one too many, and 64, the length of the common
  // seed-plus-public-key form of an Ed25519 private key.
  for (size_t n : {0, 31, 33, 64}) {
    auto r = env->ImportKey(ctx, "ca", org, RandomBytes(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "signer: an imported key is a 32-byte Ed25519 seed") << n;
  }
}

TEST_F(EnvelopeTest, SealedSeedsOpenOnlyInTheirPlace) {
  auto a = env->Generate(WithOrg(ctx, org), "ca", org);
  auto b = env->Generate(WithOrg(ctx, org), "anchor", org);
  ASSERT_TRUE(a && b);
  // a's blob copied into b's record.
  Sql(
      fmt::format("UPDATE signer_keys SET sealed = (SELECT sealed FROM signer_keys WHERE ref = "
                  "'{}') WHERE ref = '{}'",
                  a->first, b->first));
  // The blob was sealed with a's ref and class, but Sign builds the additional data from b's, so
  // authentication fails and no signature is made with the wrong key.
  auto moved = env->Sign(WithOrg(ctx, org), b->first, AsBytes("m"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "signer: unseal key: cipher: message authentication failed");
  EXPECT_TRUE(Is(moved.error(), kErrMessageAuth));

  // a's record under another class.
  Sql(fmt::format("UPDATE signer_keys SET class = 'anchor' WHERE ref = '{}'", a->first));
  // The blob and the ref are untouched this time. The class read from the row is enough to change
  // the additional data.
  auto reclassed = env->Sign(WithOrg(ctx, org), a->first, AsBytes("m"));
  ASSERT_FALSE(reclassed);
  EXPECT_EQ(reclassed.error().text(), "signer: unseal key: cipher: message authentication failed");

  // A destroyed key.
  Sql(fmt::format("UPDATE signer_keys SET sealed = '' WHERE ref = '{}'", a->first));
  // An empty blob is shorter than a nonce, so it fails with the length message and not with the
  // authentication one.
  auto destroyed = env->Sign(WithOrg(ctx, org), a->first, AsBytes("m"));
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().text(), "signer: unseal key: sealed blob too short");
}

TEST_F(EnvelopeTest, SignRefusesUnknownAndTransitKeys) {
  KeyRecord transit = putTransitKey();
  auto ca = env->Generate(WithOrg(ctx, org), "ca", org);
  ASSERT_TRUE(ca);
  // A key of another backend, a ref that was never recorded, and an org's key asked for without
  // that org in the context. All must give the same error, so the caller can't tell them apart.
  struct Case {
    const char* name;
    Context c;
    std::string ref;
  } cases[] = {
      {"transit", ctx, transit.Ref},
      {"unknown", ctx, NewRef("ca")},
      {"org key from the instance", ctx, ca->first},
  };
  for (const Case& c : cases) {
    auto r = env->Sign(c.c, c.ref, AsBytes("m"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrNoSuchKey)) << c.name << ": " << r.error().text();
  }
  // Public answers whatever the backend.
  auto pub = env->Public(ctx, transit.Ref);
  ASSERT_TRUE(pub) << Text(pub);
  EXPECT_EQ(*pub, transit.Public);
}

TEST_F(EnvelopeTest, DataSealsUnderItsLabel) {
  auto sealed = env->SealData(ctx, "import-key\nsk_a", AsBytes("secret"));
  ASSERT_TRUE(sealed) << Text(sealed);
  // 6 bytes of data plus 28 of nonce and tag.
  EXPECT_EQ(sealed->size(), 6u + 28u);
  auto opened = env->UnsealData(ctx, "import-key\nsk_a", *sealed);
  ASSERT_TRUE(opened) << Text(opened);
  EXPECT_EQ(AsText(*opened), "secret");
  // The label differs in its last letter only, which is enough to keep the blob from opening.
  auto other = env->UnsealData(ctx, "import-key\nsk_b", *sealed);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrMessageAuth));
  // The KEK's failures keep the custody-floor sentinel.
  ASSERT_TRUE(tpm().ExtendPCR(10, "changed boot"));
  // PCR 10 is one of the two in the fixture's map, so extending it means the KEK can no longer be
  // unsealed. SealData must report that by itself, without an attestation having run first.
  auto floor = env->SealData(ctx, "x", AsBytes("y"));
  ASSERT_FALSE(floor);
  EXPECT_TRUE(Is(floor.error(), kErrCustodyFloor)) << floor.error().text();
}

TEST_F(EnvelopeTest, ImportEscrowedBringsBackOrReseals) {
  Bytes seed = RandomBytes(32);
  Bytes pub = crypto::PrivateKey::Ed25519(seed)->Public().Raw();
  // The wrapped seed and the recovery key's id are left out: ImportEscrowed takes the seed already
  // opened and reads just the ref, class, org and public key.
  EscrowObject obj{.ref = NewRef("anchor"), .class_ = "anchor", .org = org, .public_ = pub};
  ASSERT_TRUE(env->ImportEscrowed(ctx, obj, seed));
  auto first = records->GetKey(WithOrg(ctx, org), obj.ref);
  ASSERT_TRUE(first) << Text(first);
  EXPECT_EQ(first->EscrowRef, obj.ref + ".escrow.json");
  EXPECT_EQ(first->Public, pub);

  // Again, after a re-escrow moved its escrow ref: re-sealed in place.
  ASSERT_TRUE(records->SetEscrowRef(ctx, org, obj.ref, obj.ref + ".kother.escrow.json"));
  ASSERT_TRUE(env->ImportEscrowed(ctx, obj, seed));
  auto second = records->GetKey(WithOrg(ctx, org), obj.ref);
  ASSERT_TRUE(second);
  // The restore must keep the newer escrow name and not reset it to the ref's first one.
  EXPECT_EQ(second->EscrowRef, obj.ref + ".kother.escrow.json");
  // A fresh nonce makes the blob differ even for the same seed, ref and class, so a changed blob
  // proves that the key was really sealed again.
  EXPECT_NE(second->Sealed, first->Sealed);
  auto sig = env->Sign(WithOrg(ctx, org), obj.ref, AsBytes("m"));
  ASSERT_TRUE(sig) << Text(sig);
  // Still one row: the existing record was updated and no second one added.
  EXPECT_EQ(rowsOf(obj.ref), "1");

  Bytes other_seed = RandomBytes(32);
  EscrowObject other = obj;
  // This object and its seed match each other, so the case passes the seed check and is refused
  // only on comparison with the existing record.
  other.public_ = crypto::PrivateKey::Ed25519(other_seed)->Public().Raw();
  EscrowObject other_class = obj;
  other_class.class_ = "ca";
  // The first two cases stop at the check of seed against public key; the last two get past it and
  // stop at the record that already has the ref.
  struct Case {
    const char* name;
    EscrowObject o;
    Bytes seed;
    std::string want;
  } cases[] = {
      {"seed of another key", obj, other_seed,
       "signer: escrowed seed doesn't match its public key"},
      {"short public key",
       EscrowObject{.ref = obj.ref,
                    .class_ = "anchor",
                    .org = org,
                    .public_ = Bytes(pub.begin(), pub.end() - 1)},
       seed, "signer: escrowed seed doesn't match its public key"},
      {"another key under the ref", other, other_seed,
       "signer: " + obj.ref + " already names a different key: refusing to restore over it"},
      {"another class under the ref", other_class, seed,
       "signer: " + obj.ref + " already names a different key: refusing to restore over it"},
  };
  for (const Case& c : cases) {
    Status st = env->ImportEscrowed(ctx, c.o, c.seed);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
  }
  // An org text not of the id form is the store's refusal of its scope:
  // never an instance key, and no row.
  for (std::string_view bad : {"Org_x", "org-x", " org_x"}) {
    // Seed and public key match and the ref is new, so the org's text is the one thing left to
    // refuse.
    EscrowObject o{
        .ref = NewRef("anchor"), .class_ = "anchor", .org = NamedOrg(bad), .public_ = pub};
    Status refused = env->ImportEscrowed(ctx, o, seed);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), "store: an org id is required") << bad;
    EXPECT_EQ(rowsOf(o.ref), "0") << bad;
  }

  Envelope plain = *env;
  // The ref exists by now with the same key and class, so the restore gets as far as needing a
  // re-seal, which these records don't offer.
  plain.Records = std::make_shared<PlainRecords>(records);
  Status st = plain.ImportEscrowed(ctx, obj, seed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signer: " + obj.ref + " exists and these records can't re-seal it");
}

TEST_F(EnvelopeTest, Attest) {
  auto att = env->Attest(ctx);
  ASSERT_TRUE(att) << Text(att);
  EXPECT_EQ(att->backend, "envelope");
  // The two PCRs that the fixture's map covers. Their values differ from one TPM to another, so
  // they are read here instead of being written into the expected text.
  const uint32_t idx[] = {7, 10};
  auto now = testing::ReadPCRs(tpm(), idx);
  ASSERT_TRUE(now);
  // Joins the two details with fixed values into one object for an exact comparison; the PCR
  // values are checked on their own below.
  json::Writer w;
  w.BeginObject();
  w.Key("kek");
  w.Raw(att->detail["kek"].text);
  w.Key("pcr_map");
  w.Raw(att->detail["pcr_map"].text);
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"kek":"tpm-sealed","pcr_map":"img-1"})");
  // The indexes are text, so "10" sorts before "7". The doubled braces are how fmt writes a
  // literal one.
  EXPECT_EQ(att->detail["pcrs"].text,
            fmt::format(R"({{"10":"{}","7":"{}"}})", now->at("10"), now->at("7")));
  EXPECT_EQ(att->detail.size(), 3u);

  std::string kid_file = protocol::Kid("x25519", recovery.pub);
  Bytes other_pub = testing::TestRecovery::Make().pub;
  std::string kid_conf = protocol::Kid("x25519", other_pub);
  Envelope changed = *env;
  // kek.json still names the first recovery key, so the configured one no longer agrees with it.
  // The message must show both ids, the file's first.
  changed.RecoveryPub = other_pub;
  Envelope no_kek = *env;
  no_kek.KEK = nullptr;
  Envelope no_escrow = *env;
  no_escrow.Escrow = nullptr;
  struct Case {
    const char* name;
    Envelope* e;
    std::string want;
  } cases[] = {
      {"recovery key changed", &changed,
       "signer: custody floor not met: the KEK recovery wrap is to recovery key " + kid_file +
           " but recovery_pub is " + kid_conf + ": run `korvel signer rewrap`"},
      {"no KEK", &no_kek, "signer: custody floor not met: no TPM-sealed KEK configured"},
      {"no escrow", &no_escrow, "signer: custody floor not met: no recovery key or escrow store"},
  };
  for (const Case& c : cases) {
    auto r = c.e->Attest(ctx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrCustodyFloor)) << c.name;
  }

  // This comes after the other cases because the copies share the KEK and its files: with the wrap
  // gone, Attest would stop at this check before it compared recovery keys or looked for the
  // escrow store.
  std::filesystem::remove(kek->Path(TPMKEK::kRecoveryFile));
  auto no_wrap = env->Attest(ctx);
  ASSERT_FALSE(no_wrap);
  EXPECT_EQ(no_wrap.error().text(), "signer: custody floor not met: no KEK recovery wrap");
}

TEST_F(EnvelopeTest, ReescrowWritesOnceAndChecksLeftovers) {
  auto made = env->Generate(WithOrg(ctx, org), "ca", org);
  ASSERT_TRUE(made);
  const std::string& ref = made->first;
  testing::TestRecovery next = testing::TestRecovery::Make();
  // The key was escrowed to the first recovery key; from here on the Envelope is set up with
  // another, as after a change of recovery key.
  env->RecoveryPub = next.pub;
  std::string name = ReescrowName(ref, next.pub);

  ReescrowResult r;
  Status st = env->reescrow(WithOrg(ctx, org), ref, &r);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(r, (ReescrowResult{.ref = ref,
                               .class_ = "ca",
                               .org = org,
                               .object = name,
                               .state = ReescrowState::kWritten}));
  auto rec = records->GetKey(WithOrg(ctx, org), ref);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->EscrowRef, name);
  auto data = escrow->Get(ctx, name);
  ASSERT_TRUE(data);
  RecoveryKey rk{.Priv = next.priv};
  auto restored = RestoreEscrow(rk, *data);
  ASSERT_TRUE(restored) << Text(restored);
  EXPECT_EQ(restored->object.recovery_kid, protocol::Kid("x25519", next.pub));
  EXPECT_EQ(crypto::PrivateKey::Ed25519(restored->seed)->Public().Raw(), made->second);
  // Pins the order of the members and the state as its text rather than a number.
  EXPECT_EQ(json::Marshal(r), fmt::format(R"({{"ref":"{}","class":"ca","org":"{}","object":"{}",)"
                                          R"("state":"written"}})",
                                          ref, org, name));

  // Again: present, and the record still points there.
  ASSERT_TRUE(records->SetEscrowRef(ctx, org, ref, EscrowName(ref)));
  ReescrowResult again;
  // The record was just set back to its first escrow name, as if the earlier run had stopped
  // between writing the object and recording it. The repeat must find the object and complete the
  // record.
  ASSERT_TRUE(env->reescrow(WithOrg(ctx, org), ref, &again));
  EXPECT_EQ(again.state, ReescrowState::kPresent);
  EXPECT_EQ(records->GetKey(WithOrg(ctx, org), ref)->EscrowRef, name);

  // Leftovers under the name that are not this key's object for this
  // recovery key, each differing in one member.
  using Change = std::function<void(EscrowObject&)>;
  // Each change gives a value that is valid in itself but belongs elsewhere, such as the first
  // key's class or public key, or the id of the old recovery key.
  std::pair<const char*, Change> changes[] = {
      {"v", [](EscrowObject& o) { o.v = 2; }},
      {"ref", [](EscrowObject& o) { o.ref = NewRef("anchor"); }},
      {"class", [](EscrowObject& o) { o.class_ = "ca"; }},
      {"org", [](EscrowObject& o) { o.org = NamedOrg(); }},
      {"public", [&](EscrowObject& o) { o.public_ = made->second; }},
      {"recovery_kid",
       [&](EscrowObject& o) { o.recovery_kid = protocol::Kid("x25519", recovery.pub); }},
  };
  for (const auto& [member, change] : changes) {
    // A new key for each case, because the store is create-only and a name used by one case could
    // not be written again for the next.
    auto other = env->Generate(WithOrg(ctx, org), "anchor", org);
    ASSERT_TRUE(other);
    std::string other_name = ReescrowName(other->first, next.pub);
    // Built to agree with the new key's record and the current recovery key, with 80 filler bytes
    // in place of a real wrap; change() then alters one member.
    EscrowObject wrong{.ref = other->first,
                       .class_ = "anchor",
                       .org = org,
                       .public_ = other->second,
                       .wrapped = Bytes(80, 1),
                       .recovery_kid = protocol::Kid("x25519", next.pub)};
    change(wrong);
    ASSERT_TRUE(escrow->Put(ctx, other_name, AsBytes(json::Marshal(wrong))));
    ReescrowResult refused;
    Status bad = env->reescrow(WithOrg(ctx, org), other->first, &refused);
    ASSERT_FALSE(bad) << member;
    EXPECT_EQ(bad.error().text(), "escrow object " + other_name +
                                      " exists but is another key's or for another recovery key: "
                                      "refusing")
        << member;
    // The refusal must keep the put's error as its cause, so a caller can still see that the name
    // was taken.
    EXPECT_TRUE(Is(bad.error(), kErrEscrowExists)) << member;
    // The result names the object even though the call failed, and the record must still point to
    // the key's first escrow object.
    EXPECT_EQ(refused.object, other_name) << member;
    EXPECT_EQ(records->GetKey(WithOrg(ctx, org), other->first)->EscrowRef, EscrowName(other->first))
        << member;
  }

  ReescrowResult refused;
  // The record is read before anything else, so an unknown ref ends the call before an object is
  // written.
  auto missing = env->reescrow(WithOrg(ctx, org), NewRef("ca"), &refused);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNoSuchKey));
}

}  // namespace
}  // namespace korvel::signer
