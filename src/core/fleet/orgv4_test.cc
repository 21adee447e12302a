#include "core/fleet/orgv4.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ids.h"
#include "core/fleet/test_fleet_ca_fixture.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;
namespace db = store::db;

// The rotation's refusal on a core without the signer client: what a range
// that fits meets next.
constexpr std::string_view kNoSigner = "core: the signer client isn't built in this build";

// Fixture with an org's devices seeded as rows and its CAs counted.
template <class Fixture>
class V4Seeds : public Fixture {
 protected:
  // n devices of the org, each with an identity key of its own.
  void SeedDevices(std::string_view org, int n) {
    this->Sql(fmt::format(
        "INSERT INTO identity_keys (kid, alg, pub) SELECT 'k' || translate(substr(md5('{0}' || i), "
        "1, 26), '0189', 'abcd'), 'ed25519', '\\x01' FROM generate_series(1, {1}) i;"
        "INSERT INTO devices (id, org_id, kid, kind, name, status, v6_addr, host_pub) SELECT "
        "'dev_' || upper(substr(md5('d{0}' || i), 1, 26)), '{0}', 'k' || "
        "translate(substr(md5('{0}' || i), 1, 26), '0189', 'abcd'), 'endpoint', 'd' || i, "
        "'active', ('fd00::' || to_hex(i))::inet, '\\x01' FROM generate_series(1, {1}) i",
        org, n));
  }
  int64_t CAs(std::string_view org) {
    return this->Count(fmt::format("FROM cas WHERE org_id = '{}'", org));
  }
};

class OrgV4Test : public V4Seeds<OrgFixture> {
 protected:
  db::Ca CAOf(const std::string& org, const std::string& id) {
    db::Ca ca;
    InOrg(org, [&](store::Tx& tx) {
      auto r = store::db::GetCAByID(ctx, tx, {.org_id = tx.Org(), .id = id});
      ASSERT_TRUE(r) << r.error().text();
      ca = *r;
    });
    return ca;
  }
  // takeStagedV4 in an org transaction of its own, as the CA flip runs it.
  Status Flip(const std::string& org, const db::Ca& ca) {
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) { return takeStagedV4(ctx, tx, ca); });
  }
  std::string V4Of(std::string_view org) {
    return Value(fmt::format("SELECT v4_prefix FROM orgs WHERE id = '{}'", org));
  }
  std::string Addrs(std::string_view org) {
    return Value(fmt::format(
        "SELECT string_agg(name || '=' || coalesce(host(v4_addr), '-'), ',' ORDER BY name) FROM "
        "devices WHERE org_id = '{}'",
        org));
  }
};

// Over the real signer, whose CA rotation stages the range.
using OrgV4SignerTest = V4Seeds<testing::CaSignerFixture>;

TEST(V4Sizes, AdviceAndBlocks) {
  EXPECT_EQ(v4SizeAdvice(24), "give --size 23");
  EXPECT_EQ(v4SizeAdvice(23), "give --size 22");
  EXPECT_EQ(v4SizeAdvice(22), "a /22 is the largest range org v4 add gives");
  EXPECT_EQ(V4Addresses(24), 253);
  EXPECT_EQ(V4Addresses(23), 509);
  EXPECT_EQ(V4Addresses(22), 1021);
  EXPECT_EQ(nextV4Block(*IPPrefix::Parse("100.124.255.0/24")).String(), "100.125.0.0/24");
  EXPECT_EQ(nextV4Block(*IPPrefix::Parse("100.124.2.0/23")).String(), "100.124.4.0/23");
  EXPECT_FALSE(nextV4Block(*IPPrefix::Parse("255.255.255.0/24")).valid());
}

// Sizes, an org that keeps or stages a range, and a staged CA are refused
// before anything is asked of the CA rotation (which would refuse without
// the signer client): nothing is staged.
TEST_F(OrgV4Test, RefusalsBeforeTheRotation) {
  OrgID org = SeedOrg();
  for (int size : {25, 21}) {
    auto r = AddOrgV4(core, ctx, org, size, "user:o");
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text(),
        fmt::format("refused by policy: size /{}: an added IPv4 range is a /24, /23 or /22", size));
  }
  OrgID keeps = SeedOrg("100.126.0.0/24");
  auto k = AddOrgV4(core, ctx, keeps, 24, "user:o");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(),
            "refused by policy: the org already keeps the IPv4 range 100.126.0.0/24");
  OrgID stages = SeedOrg();
  SeedCA(stages, "staged", "fd00::/48,100.126.1.0/24");
  auto s = AddOrgV4(core, ctx, stages, 24, "user:o");
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().text(),
      "refused by policy: the org has already staged the IPv4 range 100.126.1.0/24: finish it "
      "with the Owner's trust doc and korvel ca flip");
  OrgID ca = SeedOrg();
  SeedCA(ca, "staged", "fd00::/48");
  auto c = AddOrgV4(core, ctx, ca, 24, "user:o");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "refused by policy: the org has a staged CA already: flip or finish it first");
  EXPECT_EQ(CAs(org), 0);
  EXPECT_EQ(CAs(keeps), 0);
  EXPECT_EQ(CAs(stages), 1);
  EXPECT_EQ(CAs(ca), 1);
}

// 253 devices fit a /24 and reach the rotation, 254 are refused with the
// advice and fit a /23; a failed rotation stages nothing and lets the lock
// go.
TEST_F(OrgV4Test, DevicesMustFit) {
  OrgID full = SeedOrg();
  SeedDevices(full, 253);
  auto fits = AddOrgV4(core, ctx, full, 24, "user:o");
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error().text(), kNoSigner);

  OrgID over = SeedOrg();
  SeedDevices(over, 254);
  auto r = AddOrgV4(core, ctx, over, 24, "user:o");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "refused by policy: the org's 254 devices don't fit a /24 (253 addresses): give --size 23");
  auto wider = AddOrgV4(core, ctx, over, 23, "user:o");
  ASSERT_FALSE(wider);
  EXPECT_EQ(wider.error().text(), kNoSigner);

  EXPECT_EQ(CAs(full), 0);
  EXPECT_EQ(CAs(over), 0);
  auto lock = lockOrgV4(core, ctx, std::chrono::milliseconds(100));
  ASSERT_TRUE(lock) << lock.error().text();
  ASSERT_TRUE(lock->Release(ctx));
}

// The rotation gets the block: the staged CA carries it, staged by the
// actor, and the answer is the rotation's pending anchor with the flip
// told after its own next steps.
TEST_F(OrgV4SignerTest, TheRotationStagesTheBlock) {
  std::string org = NewOrgWithOwner();
  ASSERT_FALSE(org.empty());
  SeedDevices(org, 253);
  auto ok = AddOrgV4(core, ctx, ParsedOrg(org), 24, "user:o");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->v4_prefix.ends_with("/24")) << ok->v4_prefix;
  EXPECT_EQ(Value(fmt::format("SELECT '{}'::cidr = ANY(networks) FROM cas WHERE org_id = '{}' "
                              "AND state = 'staged'",
                              ok->v4_prefix, org)),
            "true");
  EXPECT_EQ(
      Value(fmt::format("SELECT actor FROM audit WHERE org_id = '{}' AND verb = 'ca.stage'", org)),
      "user:o");
  ASSERT_FALSE(ok->approval_id.empty());
  EXPECT_EQ(ok->next,
            fmt::format("korvel approval approve --org {0} --id {1} --assertion <passkey>; then "
                        "korvel trust finish --org {0} --approval {1}; then korvel ca flip --org "
                        "{0} gives the org {2} and its devices their addresses",
                        org, ok->approval_id, ok->v4_prefix));
  std::string js = json::Marshal(*ok);
  EXPECT_TRUE(js.starts_with(
      fmt::format("{{\"approval_id\":\"{}\",\"epoch\":{},", ok->approval_id, ok->epoch)))
      << js;
}

// The first free block skips kept and staged holds; a full pool is refused.
TEST_F(OrgV4Test, FreeV4SkipsHolds) {
  const IPPrefix pool = *IPPrefix::Parse("100.127.0.0/22");
  SeedOrg("100.127.0.0/24");
  OrgID stager = SeedOrg();
  SeedCA(stager, "staged", "fd00::/48,100.127.1.0/24");
  OrgID gone = SeedOrg("100.127.2.0/24", "deleted");
  (void)gone;
  auto b24 = freeV4(core, ctx, 24, pool);
  ASSERT_TRUE(b24) << b24.error().text();
  EXPECT_EQ(b24->String(), "100.127.2.0/24") << "a deleted org holds nothing";
  auto b23 = freeV4(core, ctx, 23, pool);
  ASSERT_TRUE(b23);
  EXPECT_EQ(b23->String(), "100.127.2.0/23");
  auto b22 = freeV4(core, ctx, 22, pool);
  ASSERT_FALSE(b22);
  EXPECT_EQ(b22.error().text(), "refused by policy: no free /22 left in 100.127.0.0/22");
}

// The flip: nothing for a CA without IPv4 or the range the org keeps; a
// different kept range is refused; devices get the first free addresses
// by name, those with one keep it.
TEST_F(OrgV4Test, TakeStagedV4) {
  OrgID org = SeedOrg();
  db::Ca v6only = CAOf(org.Text(), SeedCA(org, "staged", "fd00::/48"));
  ASSERT_TRUE(Flip(org.Text(), v6only));
  EXPECT_EQ(V4Of(org), "<null>");
  Sql(fmt::format("DELETE FROM cas WHERE org_id = '{}'", org));

  std::string b = SeedDevice(org, "b", "gateway", "100.126.8.2");
  Sql(
      fmt::format("INSERT INTO addr_leases (org_id, addr, device_id, purpose) VALUES ('{}', "
                  "'100.126.8.2', '{}', 'gateway')",
                  org, b));
  SeedDevice(org, "c");
  SeedDevice(org, "a", "mobile");
  db::Ca ca = CAOf(org.Text(), SeedCA(org, "staged", "fd00::/48,100.126.8.0/24"));
  Status st = Flip(org.Text(), ca);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(V4Of(org), "100.126.8.0/24");
  EXPECT_EQ(Addrs(org), "a=100.126.8.3,b=100.126.8.2,c=100.126.8.4");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(host(addr) || ' ' || purpose, ',' ORDER BY addr) "
                              "FROM addr_leases WHERE org_id = '{}'",
                              org)),
            "100.126.8.2 gateway,100.126.8.3 mobile,100.126.8.4 endpoint");
  // Flipping again with the same range writes nothing.
  ASSERT_TRUE(Flip(org.Text(), ca));
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE org_id = '{}'", org)), 3);

  db::Ca other = ca;
  other.networks = {*IPPrefix::Parse("100.126.9.0/24")};
  Status wrong = Flip(org.Text(), other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().text(),
      "refused by policy: the staged CA carries 100.126.9.0/24 but the org keeps 100.126.8.0/24");

  OrgID crowded = SeedOrg();
  SeedDevices(crowded, 254);
  db::Ca small = CAOf(crowded.Text(), SeedCA(crowded, "staged", "fd00::/48,100.126.10.0/24"));
  Status full = Flip(crowded.Text(), small);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(),
            "refused by policy: the org's 254 devices don't fit 100.126.10.0/24 (253 addresses): "
            "nothing flipped");
  EXPECT_EQ(V4Of(crowded), "<null>");
}

// A flip that loses a race answers a conflict and, failing the flip's
// transaction, writes neither the range nor any address.
TEST_F(OrgV4Test, TakeStagedV4LosesRaces) {
  struct Case {
    std::string label;
    std::string sql;  // run by the rival, which holds its row until the flip waits
    std::string want;
  };
  for (int i = 0; i < 2; ++i) {
    OrgID org = SeedOrg();
    std::string a = SeedDevice(org, "a");
    std::string z = SeedDevice(org, "z");
    db::Ca ca =
        CAOf(org.Text(), SeedCA(org, "staged", fmt::format("fd00::/48,100.126.{}.0/24", 20 + i)));
    Case tc =
        i == 0
            ? Case{"org",
                   fmt::format("UPDATE orgs SET v4_prefix = '100.126.30.0/24' WHERE id = '{}'",
                               org),
                   "conflict: the org took an IPv4 range concurrently"}
            : Case{"device",
                   fmt::format("UPDATE devices SET v4_addr = '100.126.21.200' WHERE id = '{}'", z),
                   fmt::format("conflict: device {} took an IPv4 address concurrently", z)};
    auto rival = store::Conn::Connect(ctx, db().admin_url);
    ASSERT_TRUE(rival);
    ASSERT_TRUE((*rival)->ExecSimple(ctx, "BEGIN"));
    ASSERT_TRUE((*rival)->ExecSimple(ctx, tc.sql));
    std::optional<Status> st;
    std::thread flip([&] { st = Flip(org.Text(), ca); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(st.has_value()) << tc.label << ": the flip waits for the rival's row";
    ASSERT_TRUE((*rival)->ExecSimple(ctx, "COMMIT"));
    flip.join();
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(*st) << tc.label;
    EXPECT_EQ(st->error().text(), tc.want);
    EXPECT_TRUE(Is(st->error(), kErrConflict));
    EXPECT_EQ(Value(fmt::format("SELECT host(v4_addr) FROM devices WHERE id = '{}'", a)), "<null>")
        << tc.label;
    EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE org_id = '{}'", org)), 0) << tc.label;
    if (i == 1) {
      EXPECT_EQ(V4Of(org), "<null>");
    }
  }
}

}  // namespace
}  // namespace korvel::core
