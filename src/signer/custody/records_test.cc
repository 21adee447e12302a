/*
 * Runs StoreRecords against a real database to pin down which scope sees which key, which updates
 * match a row, and when a remembered record may replace a failed read. The fixture provides two
 * orgs and a store; Envelope makes records that the tests put, change and read back. The KeyRef
 * test needs no database and covers the form of key refs and which classes are escrowed.
 */
#include "signer/custody/records.h"

#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "store/db/query_testing.h"

namespace korvel::signer {
namespace {

// Signer-role stores over a fresh database, with orgs seeded as the superuser.
class RecordsTest : public store::db::qtest::QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before signer_ is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    a = ParsedOrg(NewOrg());
    b = ParsedOrg(NewOrg());
    records_.emplace(&*signer_);
  }
  std::optional<OrgID> a, b;  // two orgs, from SetUp
  std::optional<StoreRecords> records_;
};

// Each call draws a new ref, so two records of one class can be stored side by side. The byte
// fills are arbitrary but distinct, which lets a comparison notice swapped fields.
KeyRecord Envelope(std::optional<OrgID> org, std::string cls) {
  return {.Ref = NewRef(cls),
          .Org = std::move(org),
          .Class = cls,
          .Backend = "envelope",
          .Public = Bytes(32, 7),
          .Sealed = Bytes(60, 1),
          .EscrowRef = "x.escrow.json"};
}

TEST_F(RecordsTest, ScopesKeepOrgAndInstanceKeysApart) {
  KeyRecord org_key = Envelope(a, "ca");
  KeyRecord inst_key = Envelope(std::nullopt, "controller");
  ASSERT_TRUE(records_->PutKey(ctx, org_key));
  ASSERT_TRUE(records_->PutKey(ctx, inst_key));

  // PutKey took the org from the record, but GetKey looks at the context, hence WithOrg for the
  // org's key and the plain ctx for the instance's.
  auto got = records_->GetKey(WithOrg(ctx, a), org_key.Ref);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, org_key);
  auto inst = records_->GetKey(ctx, inst_key.Ref);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(*inst, inst_key);

  // A key in the wrong scope gives the same error as a ref that was never stored, so a caller
  // can't learn from it that the key exists elsewhere.
  struct Case {
    const char* name;
    Context c;
    std::string ref;
  } cases[] = {
      {"org key from the instance", ctx, org_key.Ref},
      {"org key from another org", WithOrg(ctx, b), org_key.Ref},
      {"instance key inside an org", WithOrg(ctx, a), inst_key.Ref},
      {"unknown ref", ctx, NewRef("ca")},
  };
  for (const auto& c : cases) {
    auto r = records_->GetKey(c.c, c.ref);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrNoSuchKey)) << c.name << ": " << r.error().text();
  }
}

TEST_F(RecordsTest, EscrowRefAndResealTouchExactlyOneRow) {
  KeyRecord k = Envelope(a, "anchor");
  ASSERT_TRUE(records_->PutKey(ctx, k));
  ASSERT_TRUE(records_->SetEscrowRef(ctx, a, k.Ref, "other.escrow.json"));
  // The row exists, but under org a; from the instance scope the update matches nothing.
  auto missing = records_->SetEscrowRef(ctx, std::nullopt, k.Ref, "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "signer: escrow_ref of " + k.Ref + ": no such record");

  // The copy keeps ref and public key, the two values that ResealKey matches, and changes what it
  // may store.
  KeyRecord re = k;
  re.Sealed = Bytes(60, 9);
  re.EscrowRef = "z.escrow.json";
  ASSERT_TRUE(records_->ResealKey(ctx, re));
  auto got = records_->GetKey(WithOrg(ctx, a), k.Ref);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sealed, re.Sealed);
  EXPECT_EQ(got->EscrowRef, "z.escrow.json");

  // Two ways to miss the row: other_pub has a stored ref with a different public key, and
  // transit_re has both right but its row carries a transit path.
  KeyRecord other_pub = re;
  other_pub.Public = Bytes(32, 8);
  KeyRecord transit{.Ref = NewRef("controller"),
                    .Class = "controller",
                    .Backend = "transit",
                    .Public = Bytes(32, 3),
                    .TransitPath = "korvel-controller"};
  ASSERT_TRUE(records_->PutKey(ctx, transit));
  KeyRecord transit_re = transit;
  transit_re.Backend = "envelope";
  transit_re.Sealed = Bytes(60, 1);
  for (const KeyRecord& r : {other_pub, transit_re}) {
    auto st = records_->ResealKey(ctx, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "signer: re-seal " + r.Ref + ": no record with that ref and public key");
  }
}

TEST(KeyRef, MadeAndReadBack) {
  for (std::string_view cls : {"ca", "anchor", "registry-allocator", "dnsauth"}) {
    KeyRef r = NewRef(cls);
    // A prefix of 3, the class, a separator and 24 hex digits: for "ca" that is 3 + 2 + 1 + 24 =
    // 30 characters.
    EXPECT_EQ(r.size(), 3 + cls.size() + 1 + 24) << r;
    EXPECT_EQ(RefClass(r), cls);
    EXPECT_NE(NewRef(cls), r);
  }
  // In order: empty, no class, upper-case hex, 23 digits instead of 24, an underscore inside the
  // class, and a wrong prefix. RefClass reports each as an empty class.
  for (const char* bad : {"", "sk__0123456789abcdef01234567", "sk_ca_0123456789ABCDEF01234567",
                          "sk_ca_0123456789abcdef0123456", "sk_c_a_0123456789abcdef01234567",
                          "xk_ca_0123456789abcdef01234567"})
    EXPECT_EQ(RefClass(bad), "") << bad;
  EXPECT_FALSE(Escrowed("dnsauth"));
  for (const char* c : {"ca", "anchor", "controller", "registry-allocator"})
    EXPECT_TRUE(Escrowed(c)) << c;
}

// With the database unavailable (here: the store closed), an instance
// key's record comes from what was last read, and nothing else does: an
// org's key, a ref never read, and any failure that is not an outage still
// fail.
TEST_F(RecordsTest, AnInstanceKeyReadBeforeServesWhileTheDatabaseIsUnavailable) {
  KeyRecord inst_key = Envelope(std::nullopt, "controller");
  KeyRecord unread = Envelope(std::nullopt, "controller");
  KeyRecord org_key = Envelope(a, "ca");
  for (const KeyRecord& k : {inst_key, unread, org_key}) ASSERT_TRUE(records_->PutKey(ctx, k));
  auto known = std::make_shared<LastKnownKeys>();
  // A store of its own, so that closing it below leaves the fixture's signer_ open.
  auto own = store::Store::Open(ctx, db().signer_url);
  ASSERT_TRUE(own) << own.error().text();
  StoreRecords records(&*own);
  records.Known = known;
  // These two reads succeed and pass their records to Known; unread is left out on purpose, for
  // the case further down.
  ASSERT_TRUE(records.GetKey(ctx, inst_key.Ref));
  ASSERT_TRUE(records.GetKey(WithOrg(ctx, a), org_key.Ref));
  EXPECT_TRUE(Is(records.GetKey(ctx, NewRef("controller")).error(), kErrNoSuchKey))
      << "a missing row is not an outage";

  own->Close();
  auto served = records.GetKey(ctx, inst_key.Ref);
  ASSERT_TRUE(served) << served.error().text();
  EXPECT_EQ(*served, inst_key);
  struct Case {
    const char* name;
    Context c;
    std::string ref;
  } cases[] = {
      {"an instance key never read", ctx, unread.Ref},
      {"an org's key", WithOrg(ctx, a), org_key.Ref},
  };
  // The outage error must come through as it is. Turning it into kErrNoSuchKey would tell the
  // caller that an existing key is gone.
  for (const Case& c : cases) {
    auto r = records.GetKey(c.c, c.ref);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(store::Unavailable(r.error())) << c.name << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace korvel::signer
