// CreateCA, CreateAnchor, the IPv4 floor and the signing callback on the
// real envelope backend.
#include "signer/issue/create_ca.h"

#include <gtest/gtest.h>

#include "dadaze/cert/cert.h"
#include "protocol/keys.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/issue/ca.h"
#include "signer/issue/create_anchor.h"
#include "signer/issue/issue_ops.h"
#include "signer/issue/seed_testing.h"
#include "signer/issue/v4_floor.h"

namespace korvel::signer {
namespace {

namespace cert = dadaze::cert;
using std::chrono::seconds;
using testing::P;
using testing::Text;

TEST(V4Floor, MaskedNonPublicSixteenToThirty) {
  struct Case {
    IPPrefix p;
    const char* want;  // empty: accepted
  } cases[] = {
      {P("100.124.4.0/22"), ""},
      {P("100.64.0.0/16"), ""},
      {P("10.20.0.0/30"), ""},
      {P("172.16.0.0/12"),
       "signer: the org's IPv4 range 172.16.0.0/12 isn't a masked IPv4 /16 to /30"},
      {P("192.168.0.0/16"), ""},
      {P("172.16.0.0/31"),
       "signer: the org's IPv4 range 172.16.0.0/31 isn't a masked IPv4 /16 to /30"},
      {P("100.124.0.1/24"),
       "signer: the org's IPv4 range 100.124.0.1/24 isn't a masked IPv4 /16 to /30"},
      {P("fd00::/120"), "signer: the org's IPv4 range fd00::/120 isn't a masked IPv4 /16 to /30"},
      {IPPrefix{}, "signer: the org's IPv4 range invalid Prefix isn't a masked IPv4 /16 to /30"},
      {P("8.8.8.0/24"),
       "signer: the org's IPv4 range 8.8.8.0/24 isn't in non-public space (100.64.0.0/10, RFC "
       "1918)"},
      {P("100.128.0.0/24"),
       "signer: the org's IPv4 range 100.128.0.0/24 isn't in non-public space (100.64.0.0/10, RFC "
       "1918)"},
  };
  for (const auto& c : cases) {
    // A success is turned into the empty string, so one comparison covers both outcomes.
    Status st = V4Floor(c.p);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.p.String();
  }
}

class CreateCATest : public testing::IssueFixture {
 protected:
  // The count comes back as text, which is why the tests compare it with "0" and "2".
  std::string caKeys(const OrgID& org) { return Count("signer_keys", org, "class = 'ca'"); }
};

// Checks the answer against the parsed PEM, the org's row, the backend's key and the audit row, so
// a field that differs between any of these shows up.
TEST_F(CreateCATest, CertificateNameNetworksTimesAndAudit) {
  OrgID org = SeedOrg("acme");
  auto r = CreateCA(svc, ctx, {.org = org, .request_id = "req-1"});
  ASSERT_TRUE(r) << Text(r);
  auto parsed = cert::ParsePEM(r->pem);
  ASSERT_TRUE(parsed) << Text(parsed);
  const cert::Certificate& ca = parsed->cert;
  EXPECT_EQ(ca.Name(), "acme CA 2026-03-01");
  EXPECT_EQ(ca.Fingerprint(), r->ca_sha);
  EXPECT_TRUE(ca.IsCA());
  EXPECT_EQ(ca.Version(), cert::kVersion2);
  EXPECT_EQ(ca.GetCurve(), cert::Curve::kCurve25519);
  EXPECT_TRUE(ca.Issuer().empty());
  EXPECT_TRUE(ca.UnsafeNetworks().empty());
  EXPECT_TRUE(ca.Groups().empty());
  EXPECT_EQ(ca.Networks(), r->networks);
  ASSERT_EQ(r->networks.size(), 1u);
  EXPECT_EQ(r->networks[0].Bits(), 48);
  // The network must be the allocation in the org's own row, not merely some /48.
  EXPECT_EQ(r->networks[0].String(),
            Value("SELECT v6_prefix FROM orgs WHERE id = '" + org.Text() + "'"));
  // Whole seconds: now is truncated first.
  const Time whole = std::chrono::floor<seconds>(clock);
  EXPECT_EQ(r->not_before, whole - seconds(60));
  // The end counts from now and the start from a minute before it, so the span is longer than the
  // lifetime by those 60 seconds.
  EXPECT_EQ(r->not_after - r->not_before, std::chrono::days(1825) + seconds(60));
  EXPECT_EQ(r->not_before, ca.NotBefore());
  EXPECT_EQ(r->not_after, ca.NotAfter());
  // Self-signed with the new CA key, which the backend holds for the org.
  auto pub = env->Public(WithOrg(ctx, org), r->key_ref);
  ASSERT_TRUE(pub) << Text(pub);
  EXPECT_EQ(ca.PublicKey(), *pub);
  EXPECT_TRUE(ca.CheckSignature(*pub));
  EXPECT_EQ(RefClass(r->key_ref), "ca");
  // The detail is compared as jsonb, so the space after the colon here doesn't matter although
  // CreateCA writes none. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(Count("signer_audit", org,
                  fmt::format("op = 'CreateCA' AND key_ref = '{}' AND purpose = 'ca' AND "
                              "subject = '{}' AND request_id = 'req-1' AND detail = "
                              "'{{\"networks\": [\"{}\"]}}'::jsonb",
                              r->key_ref, r->ca_sha, r->networks[0].String())),
            "1");
}

TEST_F(CreateCATest, NameUsesTheSignersUTCDate) {
  OrgID org = SeedOrg("late");
  // One minute before midnight in UTC, a zone an hour ahead would already read 2026-03-02, so a
  // name built from local time there would fail.
  clock = testing::IssueT0() + std::chrono::hours(13) + std::chrono::minutes(59);  // 23:59:00.5 UTC
  auto r = CreateCA(svc, ctx, {.org = org});
  ASSERT_TRUE(r) << Text(r);
  EXPECT_EQ(cert::ParsePEM(r->pem)->cert.Name(), "late CA 2026-03-01");
}

TEST_F(CreateCATest, RequestedIPv4Ranges) {
  const std::string block =
      "signer: a requested IPv4 range is a /22 to /24 of 100.124.0.0/14, not ";
  struct Case {
    const char* range;
    std::string want;  // empty: accepted
  } cases[] = {
      {"100.124.4.0/22", ""},
      {"100.127.255.0/24", ""},
      {"100.124.0.0/21", block + "100.124.0.0/21"},
      {"100.124.0.0/25", block + "100.124.0.0/25"},
      {"100.128.0.0/24", block + "100.128.0.0/24"},
      {"10.0.0.0/24", block + "10.0.0.0/24"},
      {"fd00:1::/120", block + "fd00:1::/120"},
      {"not a prefix", block + "not a prefix"},
      {"100.124.0.1/24",
       "signer: the org's IPv4 range 100.124.0.1/24 isn't a masked IPv4 /16 to /30"},
  };
  for (const auto& c : cases) {
    // A new org for each case keeps the key count below about that case alone.
    OrgID org = SeedOrg();
    auto r = CreateCA(svc, ctx, {.org = org, .v4_prefix = c.range});
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.range;
    if (r) {
      ASSERT_EQ(r->networks.size(), 2u);
      // The /48 comes first, so the requested range is at index 1.
      EXPECT_EQ(r->networks[1].String(), c.range);
      EXPECT_EQ(cert::ParsePEM(r->pem)->cert.Networks(), r->networks);
    } else {
      EXPECT_EQ(caKeys(org), "0") << c.range;  // refused before any key is made
    }
  }
}

// Each setup breaks one org check through SQL. The staged CA and the kept range are paired with a
// request that would be accepted otherwise, so the refusal can only come from the row. The last
// two cases request nothing and show that a range the org already keeps is checked by V4Floor as
// well.
TEST_F(CreateCATest, OrgRefusalsComeBeforeAnyKey) {
  struct Case {
    const char* setup;  // SQL on the org (its id is {0})
    const char* v4;
    const char* want;
  } cases[] = {
      // The table keeps /48s only: the check is lifted for this one row.
      {"ALTER TABLE orgs DROP CONSTRAINT orgs_v6_prefix_check; UPDATE orgs SET v6_prefix = "
       "'fd00:77::/56' WHERE id = '{0}'; ALTER TABLE orgs ADD CONSTRAINT orgs_v6_prefix_check "
       "CHECK ({1}) NOT VALID",
       "", "signer: the org has no /48 allocation"},
      {"INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
       "signer_key_ref) VALUES ('ca_{0}', '{0}', repeat('a', 64), ARRAY['fd00::/48']::cidr[], "
       "now(), now(), 'x', 'staged', 'sk_ca_x')",
       "100.124.8.0/24", "signer: the org already has a staged CA"},
      {"UPDATE orgs SET v4_prefix = '192.168.0.0/16' WHERE id = '{0}'", "100.124.8.0/24",
       "signer: the org already keeps an IPv4 range"},
      {"UPDATE orgs SET v4_prefix = '172.16.0.0/31' WHERE id = '{0}'", "",
       "signer: the org's IPv4 range 172.16.0.0/31 isn't a masked IPv4 /16 to /30"},
      {"UPDATE orgs SET v4_prefix = '8.8.8.0/24' WHERE id = '{0}'", "",
       "signer: the org's IPv4 range 8.8.8.0/24 isn't in non-public space (100.64.0.0/10, RFC "
       "1918)"},
  };
  // The constraint's own expression is read from the catalog so that the first setup can put it
  // back unchanged. NOT VALID lets it return although the altered row breaks it, while rows
  // written later are checked again.
  const std::string v6_check = Value(
      "SELECT substring(pg_get_constraintdef(oid) from 'CHECK \\((.*)\\)$') FROM pg_constraint "
      "WHERE conname = 'orgs_v6_prefix_check'");
  for (const auto& c : cases) {
    OrgID org = SeedOrg();
    // The format text is picked at run time, so fmt needs runtime() here. Setups that use only {0}
    // ignore the second argument.
    Sql(fmt::format(fmt::runtime(c.setup), org, v6_check));
    auto r = CreateCA(svc, ctx, {.org = org, .v4_prefix = c.v4});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(caKeys(org), "0") << c.want;
  }
  auto missing = CreateCA(svc, ctx, {.org = ParsedOrg("org_nobody")});
  ASSERT_FALSE(missing);
  // The text lacks the "org" prefix that CreateCA puts on a failed read of the org row, so the
  // refusal comes before that read.
  EXPECT_EQ(missing.error().text(), "no such org");
}

// A /16 outside the request block could not be requested, but as a range the org already keeps it
// has to pass only V4Floor.
TEST_F(CreateCATest, KeptRangeIsCarriedAfterTheSlash48) {
  OrgID org = SeedOrg("", "192.168.0.0/16");
  auto r = CreateCA(svc, ctx, {.org = org});
  ASSERT_TRUE(r) << Text(r);
  ASSERT_EQ(r->networks.size(), 2u);
  EXPECT_EQ(r->networks[0].Bits(), 48);
  EXPECT_EQ(r->networks[1].String(), "192.168.0.0/16");
  // Not storing the CA is the caller's part: a second CA adds a second key.
  ASSERT_TRUE(CreateCA(svc, ctx, {.org = org}));
  // The staged check counts CA rows, and CreateCA writes none, so the second call isn't refused.
  EXPECT_EQ(caKeys(org), "2");
}

// Covers both operations in one org: neither makes a key while the deletion is requested, and both
// work again once it is cancelled.
TEST_F(CreateCATest, FreezeIsReadBeforeTheKeyAndLiftedByACancel) {
  OrgID org = SeedOrg();
  Retire(org, "requested");
  auto ca = CreateCA(svc, ctx, {.org = org});
  ASSERT_FALSE(ca);
  EXPECT_TRUE(Is(ca.error(), kErrOrgRetireRefused));
  auto anchor = CreateAnchor(svc, ctx, {.org = org});
  ASSERT_FALSE(anchor);
  EXPECT_TRUE(Is(anchor.error(), kErrOrgRetireRefused));
  // Counted over all key classes, so it covers the refused CA and the refused anchor together.
  EXPECT_EQ(Count("signer_keys", org), "0");
  Retire(org, "cancelled");
  EXPECT_TRUE(CreateCA(svc, ctx, {.org = org}));
  EXPECT_TRUE(CreateAnchor(svc, ctx, {.org = org}));
}

// One callback is kept through all the changes of state, which shows that it holds no earlier
// answer about the freeze.
TEST_F(CreateCATest, LambdaReadsTheFreezeAtTheMomentOfSigning) {
  OrgID org = SeedOrg();
  auto key = env->Generate(WithOrg(ctx, org), kClassCA, org);
  ASSERT_TRUE(key) << Text(key);
  cert::SignFunc sign = lambda(svc, ctx, org, key->first);
  const Bytes msg = ToBytes("to be signed");
  auto sig = sign(msg);
  ASSERT_TRUE(sig) << Text(sig);
  // Verified with the public key Generate returned, which ties the signature to the key that ref
  // names.
  EXPECT_TRUE((protocol::PublicKey{.Alg = "ed25519", .Raw = key->second}.VerifySig(msg, *sig)));
  // The callback made before the deletion request refuses after it.
  Retire(org, "requested");
  auto frozen = sign(msg);
  ASSERT_FALSE(frozen);
  EXPECT_TRUE(Is(frozen.error(), kErrOrgRetireRefused));
  Retire(org, "destroyed");
  // A destroyed org is refused like one whose deletion is only requested.
  EXPECT_FALSE(sign(msg));
  Retire(org, "cancelled");
  EXPECT_TRUE(sign(msg));
  // A key of another org is not found in this org's scope.
  OrgID other = SeedOrg();
  auto wrong = lambda(svc, ctx, ParsedOrg(other), key->first)(msg);
  ASSERT_FALSE(wrong);
  // The other org has no deletion request, so the freeze check passes and this error comes from
  // the backend's own lookup.
  EXPECT_TRUE(Is(wrong.error(), kErrNoSuchKey));
}

// The first anchor is made through the operation table, from JSON to JSON, and the second by a
// direct call. The refusal of the second therefore rests on the stored key and not on the way it
// was asked for.
TEST_F(CreateCATest, AnchorOnceAndThroughTheControlTable) {
  OrgID org = SeedOrg();
  OpTable control;
  AddIssueOps(svc, control);
  // The size together with the names checked around it pins the table to exactly IssueCert,
  // CreateCA and CreateAnchor.
  ASSERT_EQ(control.size(), 3u);
  EXPECT_TRUE(control.contains("IssueCert") && control.contains("CreateCA"));
  auto body =
      control.at("CreateAnchor")(ctx, fmt::format(R"({{"org":"{}","request_id":"r9"}})", org));
  ASSERT_TRUE(body) << Text(body);
  KeyResp k;
  ASSERT_TRUE(json::Unmarshal(*body, &k));
  EXPECT_EQ(RefClass(k.ref), "anchor");
  EXPECT_EQ(k.kid, protocol::Kid("ed25519", k.pub));
  auto pub = env->Public(WithOrg(ctx, org), k.ref);
  ASSERT_TRUE(pub) << Text(pub);
  EXPECT_EQ(*pub, k.pub);
  // 'null'::jsonb is the JSON value null, not an SQL NULL; with an SQL NULL in the column the
  // comparison would match no row.
  EXPECT_EQ(Count("signer_audit", org,
                  fmt::format("op = 'CreateAnchor' AND key_ref = '{}' AND purpose = 'anchor' AND "
                              "subject = '{}' AND request_id = 'r9' AND detail = 'null'::jsonb",
                              k.ref, k.kid)),
            "1");
  auto again = CreateAnchor(svc, ctx, {.org = org});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "signer: the org already has an anchor key");
  EXPECT_EQ(Count("signer_keys", org, "class = 'anchor'"), "1");
}

TEST_F(CreateCATest, CustodyGateFirst) {
  // This service has a store and a backend but nothing else set, so ready() is what must refuse.
  // The org exists and is not frozen, which leaves no other reason for a refusal.
  Service cold;
  cold.DB = sharedStore();
  cold.Backend = env;
  OrgID org = SeedOrg();
  auto ca = CreateCA(cold, ctx, {.org = org});
  ASSERT_FALSE(ca);
  EXPECT_TRUE(Is(ca.error(), kErrCustodyFloor));
  EXPECT_TRUE(Is(CreateAnchor(cold, ctx, {.org = org}).error(), kErrCustodyFloor));
}

}  // namespace
}  // namespace korvel::signer
