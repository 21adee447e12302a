/*
 * Tests CreateOrg on the suite's database without a working signer, so a create that passes its
 * checks still ends in an error at CreateAnchor. The tests make use of that: they let the create
 * fail there and then inspect the org row and everything committed with it. Draws replaces the
 * random /48 draw to force collisions, and the fixture puts the real draw back after each test.
 * The IPv4-range lock is watched through pg_locks and contested from a second database connection.
 */
#include "core/org/create.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "registry/rules.h"
#include "signer/rpc/client.h"
#include "store/locks.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;

// The pg_locks row of the IPv4-range lock: the key's high and low 32 bits.
constexpr std::string_view kV4LockRows =
    "FROM pg_locks WHERE locktype = 'advisory' AND classid = 107 AND objid = 1869772340"
    " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// A fixed sequence of /48s for the draw, the last repeated.
struct Draws {
  // Needs at least one entry, and each must parse as a prefix; on an empty list size() - 1 would
  // wrap around.
  std::vector<std::string> seq;
  size_t calls = 0;
  std::function<void()> on_draw;
  Result<IPPrefix> operator()() {
    // Skipped on the first call, which CreateOrg makes before it claims the handle. From the
    // second call on, a draw means that an insert is being tried again.
    if (on_draw && calls > 0) on_draw();
    // With three entries, calls 0, 1, 2 and 3 give entries 0, 1, 2 and 2.
    const std::string& p = seq[std::min(calls, seq.size() - 1)];
    ++calls;
    return *IPPrefix::Parse(p);
  }
};

// Keeps the draw function as each test found it and offers helpers for requests, unused handles
// and prefixes, and for looking at what a create left in the database.
class CreateTest : public OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // drawLocalPrefix is global to the process, so a replacement left in place would reach the
    // tests that follow.
    saved_ = drawLocalPrefix;
  }
  void TearDown() override {
    // Tests install a std::ref to a local Draws, which is gone once the test body returns; the
    // real function has to be back before anything draws again.
    drawLocalPrefix = saved_;
    OrgFixture::TearDown();
  }
  CreateOrgReq Req(std::string handle) {
    return CreateOrgReq{.handle = std::move(handle), .Actor = "operator:local"};
  }
  // A fresh handle for this process.
  static std::string Handle(std::string_view stem) { return fmt::format("{}-{}", stem, Serial()); }
  // A fresh /48 of the org space.
  static std::string Fresh48() { return fmt::format("fd14:4fb9:{:x}::/48", Serial()); }
  // Packs both counts into one number: 3 handles and 2 orgs give 3002. A plain sum would miss a
  // handle gained while an org row was lost.
  int64_t Written() { return Count("FROM org_handles") * 1000 + Count("FROM orgs"); }
  bool HandleHeld(const std::string& h) {
    return Count(fmt::format("FROM org_handles WHERE handle = '{}'", h)) > 0;
  }
  // The first error of a create expected to fail after the org row (no signer).
  std::string HalfMade(CreateOrgReq req) {
    // Returns the new org's id, found by handle because the failed create gives no OrgInfo. The
    // message is checked so that an earlier refusal isn't taken for a half-made org.
    auto r = CreateOrg(core, ctx, req);
    EXPECT_FALSE(r);
    // Without an error there is nothing to read below, and the empty id tells the caller that the
    // create unexpectedly went through.
    if (r) return "";
    EXPECT_NE(r.error().text().find("was created, but the signer's CreateAnchor failed"),
              std::string::npos)
        << r.error().text();
    return Value(fmt::format("SELECT id FROM orgs WHERE handle = '{}'", req.handle));
  }

  std::function<Result<IPPrefix>()> saved_;
};

// Each refusal in the order of the steps, with nothing written.
TEST_F(CreateTest, RefusalsInOrderWriteNothing) {
  OrgID kept = SeedOrg("100.124.20.0/24");
  OrgID stager = SeedOrg();
  // This org has no range of its own; the IPv4 network listed on its staged CA is what makes it a
  // holder, reported as a "staged range".
  SeedCA(stager, "staged", "fd00::/48,100.124.24.0/24");
  const std::string nat = "fd14:4fbb:fff0::/44";
  const std::string prefix48 =
      "the org prefix must be a /48 in fd14:4fb8::/30 outside the infra /48 and the NAT region " +
      nat;
  // Each case changes a request that starts out with the handle "acme"; want leaves out the
  // "refused by policy: " that all of them share.
  struct Case {
    std::string label;
    std::function<void(CreateOrgReq&)> edit;
    std::string want;
  };
  auto v6 = [](std::string p) {
    return [p](CreateOrgReq& r) { r.v6_prefix = *IPPrefix::Parse(p); };
  };
  // With migrated left empty the request only keeps a range, so the /22 to /24 rule for migrated
  // orgs doesn't apply to it.
  auto v4 = [](std::string p, std::string migrated = "") {
    return [p, migrated](CreateOrgReq& r) {
      r.v4_prefix = *IPPrefix::Parse(p);
      r.migrated_from = migrated;
    };
  };
  const std::vector<Case> cases = {
      {"upper", [](CreateOrgReq& r) { r.handle = "Acme"; }, "invalid or reserved handle \"Acme\""},
      {"lead", [](CreateOrgReq& r) { r.handle = "-acme"; }, "invalid or reserved handle \"-acme\""},
      {"trail", [](CreateOrgReq& r) { r.handle = "acme-"; },
       "invalid or reserved handle \"acme-\""},
      {"long", [](CreateOrgReq& r) { r.handle = std::string(64, 'a'); },
       "invalid or reserved handle \"" + std::string(64, 'a') + "\""},
      {"reserved", [](CreateOrgReq& r) { r.handle = "admin"; },
       "invalid or reserved handle \"admin\""},
      {"display name", [](CreateOrgReq& r) { r.display_name = "Acme  Corp"; },
       "trust: display_name refused: leading, trailing or repeated spaces"},
      {"/47", v6("fd14:4fb9:1::/47"), prefix48},
      {"outside", v6("fd00:1::/48"), prefix48},
      {"infra", v6("fd14:4fb8::/48"), prefix48},
      {"nat", v6("fd14:4fbb:fff0::/48"), prefix48},
      {"v1", [](CreateOrgReq& r) { r.migrated_from = "v1"; }, "migrated_from is \"v0\" or absent"},
      {"v0 no range", [](CreateOrgReq& r) { r.migrated_from = "v0"; },
       "a migrated org keeps its v0 IPv4 range: give v4_prefix"},
      {"v0 /25", v4("100.124.8.0/25", "v0"),
       "a migrated org's v4_prefix is a masked IPv4 /22, /23 or /24 inside 100.124.0.0/14, not "
       "100.124.8.0/25"},
      {"v0 outside", v4("10.0.0.0/24", "v0"),
       "a migrated org's v4_prefix is a masked IPv4 /22, /23 or /24 inside 100.124.0.0/14, not "
       "10.0.0.0/24"},
      {"v6 range", v4("fd00::/64"), "v4_prefix fd00::/64 isn't an IPv4 prefix"},
      {"kept", v4("100.124.20.128/25"),
       "v4_prefix 100.124.20.128/25 overlaps org " + HandleOf(kept) + "'s range 100.124.20.0/24"},
      {"staged", v4("100.124.24.0/23"),
       "v4_prefix 100.124.24.0/23 overlaps org " + HandleOf(stager) +
           "'s staged range 100.124.24.0/24"},
  };
  // Counted after the seeding, so the seeded orgs are part of the baseline.
  int64_t before = Written();
  for (const Case& tc : cases) {
    CreateOrgReq req = Req("acme");
    tc.edit(req);
    auto r = CreateOrg(core, ctx, req);
    ASSERT_FALSE(r) << tc.label;
    EXPECT_EQ(r.error().text(), "refused by policy: " + tc.want) << tc.label;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << tc.label;
  }
  EXPECT_EQ(Written(), before);
  // The overlap check runs with the lock held, so its refusals have to let the lock go.
  EXPECT_EQ(Count(std::string(kV4LockRows)), 0);

  auto tomb = Req("acme");
  // No org has this id, so the create ends with the store's own error for an unknown org instead
  // of a policy refusal.
  tomb.FromTombstone = "org_dead";
  auto r = CreateOrg(core, ctx, tomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), store::kErrNoSuchOrg)) << r.error().text();
  EXPECT_EQ(Written(), before);
}

// A create goes as far as the signer: handle, row, generation, settings,
// prefixes, rules and zones, all from one commit; a failure from the
// signer on leaves that org, with the org id and the step in the error.
TEST_F(CreateTest, TheOrgRowAndWhatIsBornWithIt) {
  // Nothing listens at this path, so the first call to the signer fails, by which time the org's
  // rows are committed.
  core.Signer =
      std::make_shared<const signer::Client>(signer::UnixClient("/nonexistent/signer.sock"));
  std::string p = Fresh48();
  CreateOrgReq req = Req(Handle("born"));
  // Sets bits beyond the 48th: from fd14:4fb9:7::/48 this makes fd14:4fb9:7:5::/48, which must be
  // stored as the former.
  req.v6_prefix = *IPPrefix::Parse(p.substr(0, p.find("::")) + ":5::/48");
  req.display_name = "Cafe\xcc\x81";  // decomposed
  req.Pending = true;
  req.discoverable = true;
  auto r = CreateOrg(core, ctx, req);
  ASSERT_FALSE(r);
  std::string org = Value(fmt::format("SELECT id FROM orgs WHERE handle = '{}'", req.handle));
  EXPECT_NE(r.error().text().find(
                "core: org " + org +
                " was created, but the signer's CreateAnchor failed: signer CreateAnchor"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", org)), p)
      << "the given /48 is masked";
  // The e and the combining accent U+0301 of the request are stored as the single letter U+00E9,
  // bytes c3 a9.
  EXPECT_EQ(Value(fmt::format("SELECT display_name FROM orgs WHERE id = '{}'", org)),
            "Caf\xc3\xa9");
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT status || ' ' || owner_less || ' ' || render_profile FROM orgs WHERE id = '{}'",
          org)),
      "pending false korvel");
  EXPECT_GT(Gen(ParsedOrg(org)), 0) << "the zones' backfill raises it";
  // The whole list is compared, so adding a default setting or changing its value means changing
  // this text too.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(key || '=' || value::text, ',' ORDER BY key) FROM "
                              "org_settings WHERE org_id = '{}'",
                              org)),
            "checkin_interval_s=900,checkin_jitter_s=90,default_nat_zone=\"resource-internal\","
            "default_zone=\"user\",discoverable=true,dormant_after=\"1440h\",partner_ttl=\"24h\","
            "reaper=\"on\",renew_fraction=0.5,tech_lifetime_max=\"10h\",tech_mintable=[]");
  // The org's /48 is cut into /64s by the fourth group: 0 for infra, 1 for devices, 2 for tech.
  // For fd14:4fb9:7::/48 the devices get fd14:4fb9:7:1::/64.
  EXPECT_EQ(
      Value(fmt::format("SELECT string_agg(purpose || ' ' || prefix, ',' ORDER BY purpose) "
                        "FROM prefixes WHERE org_id = '{}'",
                        org)),
      fmt::format("devices {0}:1::/64,infra {0}::/64,tech {0}:2::/64", p.substr(0, p.find("::"))));
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(id || ' ' || source, ',' ORDER BY id) FROM "
                              "firewall_rules WHERE org_id = '{}'",
                              org)),
            "default-icmp zone:ping,default-profiles zone:profiles,default-tech zone:tech");
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT string_agg(name, ',' ORDER BY name) FROM net_zones WHERE org_id = '{}'", org)),
      "infra,resource-external,resource-internal,user");
  // org.create is still the last audit line, since the create stopped before filing a trust
  // document.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || detail::text"),
            fmt::format("operator:local org.create {{\"v6\": \"{}\", \"handle\": \"{}\"}}", p,
                        req.handle));
  // The half-made org has no anchor, CA, trust document or device.
  EXPECT_EQ(Value(fmt::format("SELECT anchor_kid FROM orgs WHERE id = '{}'", org)), "<null>");
  EXPECT_EQ(Count(fmt::format("FROM cas WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Count(fmt::format("FROM trust_docs WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE org_id = '{}'", org)), 0);

  // An org born without Owners, display name its handle.
  CreateOrgReq ownerless = Req(Handle("solo"));
  // Pending stays false here, so the org is active from the start although it has no Owner.
  ownerless.OwnerLess = true;
  std::string solo = HalfMade(ownerless);
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT status || ' ' || owner_less || ' ' || display_name FROM orgs WHERE id = '{}'",
          solo)),
      "active true " + ownerless.handle);
  // When not asked for, the setting has no row at all, as opposed to a row that says false.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT count(*) FROM org_settings WHERE org_id = '{}' AND key = 'discoverable'", solo)),
      "0");
}

// A migrated org keeps its range and is born with migrated_from and
// discoverable; a leaving org that never used its range doesn't hold it.
TEST_F(CreateTest, MigratedOrgsAndLeavingHolds) {
  // Its range is on the org row, but it has neither a certificate nor a grant, so the create below
  // may take the very same /22.
  OrgID leaving = SeedOrg("100.124.28.0/22", "leaving");
  CreateOrgReq req = Req(Handle("moved"));
  req.migrated_from = "v0";
  req.v4_prefix = *IPPrefix::Parse("100.124.28.0/22");
  std::string org = HalfMade(req);
  ASSERT_FALSE(org.empty());
  EXPECT_EQ(Value(fmt::format("SELECT v4_prefix FROM orgs WHERE id = '{}'", org)),
            "100.124.28.0/22");
  // The request never set discoverable; being migrated is enough to turn it on.
  EXPECT_EQ(Value(fmt::format(
                "SELECT string_agg(key || '=' || value::text, ',' ORDER BY key) FROM org_settings "
                "WHERE org_id = '{}' AND key IN ('migrated_from', 'discoverable')",
                org)),
            "discoverable=true,migrated_from=\"v0\"");
  EXPECT_EQ(Count(std::string(kV4LockRows)), 0) << "the lock went with the failed create";

  // Once the leaving org has used its range (a grant row), it holds it again.
  auto free = v4FreeExcept(core, ctx, *IPPrefix::Parse("100.124.28.0/24"), org);
  // The new org is passed as the exception because it holds this /22 itself by now; that leaves
  // the leaving org as the one that could object.
  EXPECT_TRUE(free) << free.error().text();
  // Any grant counts as use of the range, so the values here only need to satisfy the table.
  Sql(fmt::format(
      "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, not_after, seq, state, "
      "offer) VALUES ('grt_1', '{0}', '{0}', 'org_x', '[]', now(), 1, 'active', '\\x00')",
      leaving));
  auto held = v4FreeExcept(core, ctx, *IPPrefix::Parse("100.124.28.0/24"), org);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().text().find("'s range 100.124.28.0/22"), std::string::npos)
      << held.error().text();
}

// The handle claim commits on its own; another org's handle is a conflict
// with nothing written; a gate's error comes back as it is.
TEST_F(CreateTest, HandleClaim) {
  std::string h = Handle("claim");
  // The half-made org keeps its handle, which is what the second create runs into.
  std::string first = HalfMade(Req(h));
  int64_t before = Written();
  auto again = CreateOrg(core, ctx, Req(h));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrConflict));
  EXPECT_TRUE(again.error().text().starts_with("conflict: handle \"" + h + "\": "))
      << again.error().text();
  EXPECT_EQ(Written(), before);

  const Error kCap = NewError("self-serve: the daily cap on new orgs is reached");
  CreateOrgReq gated = Req(Handle("gated"));
  gated.Gate = [&](const Context&, store::Tx&) -> Status { return Fail(kCap); };
  auto g = CreateOrg(core, ctx, gated);
  ASSERT_FALSE(g);
  // Compared as the same error, so wrapping it or adding a prefix on the way out would fail here.
  EXPECT_TRUE(g.error().SameAs(kCap)) << g.error().text();
  // The gate's error undoes the claim it ran in, so the handle stays free.
  EXPECT_FALSE(HandleHeld(gated.handle));

  // While the org row is being inserted, the handle is already committed.
  Draws draws{.seq = {first.empty()
                          ? ""
                          : Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", first)),
                      Fresh48()}};
  std::string seen;
  std::string h2 = Handle("seen");
  // The first draw returns the /48 that the first org holds, so its insert is refused and a second
  // draw follows. At that point this hook counts one committed handle and no org row, giving "1
  // 0"; the fresh /48 then goes in.
  draws.on_draw = [&] {
    seen = Value(fmt::format("SELECT count(*) FROM org_handles WHERE handle = '{}'", h2)) + " " +
           Value(fmt::format("SELECT count(*) FROM orgs WHERE handle = '{}'", h2));
  };
  drawLocalPrefix = std::ref(draws);
  HalfMade(Req(h2));
  EXPECT_EQ(seen, "1 0");
}

// A held /48: given, a conflict and the handle is free again; random, drawn
// again, at most 8 inserts in all.
TEST_F(CreateTest, HeldPrefixes) {
  std::string held = Fresh48();
  CreateOrgReq owner = Req(Handle("holder"));
  owner.v6_prefix = *IPPrefix::Parse(held);
  // Even a half-made org holds its /48 against later creates.
  ASSERT_FALSE(HalfMade(owner).empty());

  CreateOrgReq given = Req(Handle("given"));
  given.v6_prefix = *IPPrefix::Parse(held);
  auto r = CreateOrg(core, ctx, given);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "conflict: the /48 " + held + " is held by another org");
  // The claim had already been committed when the insert failed, so the create has to delete the
  // handle again.
  EXPECT_FALSE(HandleHeld(given.handle));

  std::string free = Fresh48();
  // The first entry is held by another org, the second lies in the NAT region fd14:4fbb:fff0::/44,
  // which spans fff0 to ffff, and the third is free.
  Draws again{.seq = {held, "fd14:4fbb:fff1::/48", free}};
  // Passed by reference because std::function would otherwise store a copy, and the calls counted
  // there wouldn't show up in this object.
  drawLocalPrefix = std::ref(again);
  std::string redrawn = HalfMade(Req(Handle("redrawn")));
  EXPECT_EQ(Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", redrawn)), free);
  EXPECT_EQ(again.calls, 3u) << "a draw in the NAT region counts as a failed draw";

  // A single entry is repeated for every call, so no redraw can succeed and the limit ends the
  // loop.
  Draws stuck{.seq = {held}};
  drawLocalPrefix = std::ref(stuck);
  CreateOrgReq unlucky = Req(Handle("unlucky"));
  auto u = CreateOrg(core, ctx, unlucky);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "conflict: no free /48 in 8 draws");
  EXPECT_TRUE(Is(u.error(), kErrConflict));
  EXPECT_EQ(stuck.calls, 8u) << "the step-3 draw and seven more";
  EXPECT_FALSE(HandleHeld(unlucky.handle));
}

// The random /48: inside the org space, never the infra /48 or the NAT region.
TEST(RandomLocalPrefix, StaysInTheSpace) {
  // The /30 holds 2^18 = 262144 /48s, of which 17 are barred: the infra one and the 16 of the NAT
  // /44.
  for (int i = 0; i < 2000; ++i) {
    auto p = RandomLocalPrefix();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Bits(), 48);
    ASSERT_TRUE(OrgSpace().ContainsPrefix(*p)) << p->String();
    ASSERT_NE(*p, InfraPrefix());
    ASSERT_FALSE(p->Overlaps(NATRegion())) << p->String();
    ASSERT_TRUE(p->IsCanonical());
  }
}

// The IPv4-range lock: a holder elsewhere makes creates wait and time out
// with the conflict; it is released on every way out, a cancelled context
// included.
TEST_F(CreateTest, TheIPv4LockIsAlwaysReleased) {
  // An advisory lock belongs to a database session, so holding it takes a connection apart from
  // those the core uses.
  auto other = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(other);
  // Taken for the session, not for a transaction: it stays held after this statement until the
  // explicit unlock below.
  ASSERT_TRUE((*other)->ExecSimple(
      ctx, fmt::format("SELECT pg_advisory_lock({})", store::kIPv4RangeLockKey)));
  auto start = std::chrono::steady_clock::now();
  // A short wait in place of the two-minute default; the message repeats whichever wait was given.
  auto timed = lockOrgV4(core, ctx, std::chrono::milliseconds(200));
  ASSERT_FALSE(timed);
  EXPECT_EQ(
      timed.error().text(),
      "conflict: another org create holding an IPv4 range didn't finish within 200ms: try again");
  EXPECT_TRUE(Is(timed.error(), kErrConflict));
  // Only a lower bound is checked, so a slow machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // A create waiting for the lock gives up with its context.
  auto [cctx, cancel] = ctx.WithCancel();
  // The thread holds its own copy of cancel. It fires after 150 ms, while the create below is
  // still polling for the lock.
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel();
  });
  CreateOrgReq waiting = Req(Handle("waiting"));
  waiting.v4_prefix = *IPPrefix::Parse("100.124.40.0/24");
  auto w = CreateOrg(core, cctx, waiting);
  // Joined before the first ASSERT, because leaving the function with a thread that is still
  // joinable would end the process.
  later.join();
  ASSERT_FALSE(w);
  // The caller's cancellation is reported as such and not as the conflict that a timed-out wait
  // gives.
  EXPECT_TRUE(Is(w.error(), kErrCanceled)) << w.error().text();
  EXPECT_FALSE(HandleHeld(waiting.handle));
  // Postgres lets only the session that took an advisory lock release it, so this goes through the
  // same connection.
  ASSERT_TRUE((*other)->ExecSimple(
      ctx, fmt::format("SELECT pg_advisory_unlock({})", store::kIPv4RangeLockKey)));
  EXPECT_EQ(Count(std::string(kV4LockRows)), 0);

  // Every way out of a create holding the lock lets it go.
  struct Case {
    std::string label;
    std::function<void(CreateOrgReq&)> edit;
  };
  std::string taken = Handle("taken");
  ASSERT_FALSE(HalfMade(Req(taken)).empty());
  // The last two edits change nothing. The cancelled case is set up in the loop, which finds it by
  // its label, so the two texts must match; the last one simply runs on until the signer fails.
  const std::vector<Case> cases = {
      {"handle conflict", [&](CreateOrgReq& r) { r.handle = taken; }},
      {"gate",
       [](CreateOrgReq& r) {
         r.Gate = [](const Context&, store::Tx&) -> Status { return Fail(Refusef("closed")); };
       }},
      {"cancelled in the claim", [](CreateOrgReq&) {}},
      {"after the row", [](CreateOrgReq&) {}},
  };
  int block = 50;
  for (const Case& tc : cases) {
    CreateOrgReq req = Req(Handle("v4"));
    req.v4_prefix = *IPPrefix::Parse(fmt::format("100.124.{}.0/24", block++));
    tc.edit(req);
    Context use = ctx;
    if (tc.label == "cancelled in the claim") {
      auto [c2, cancel2] = ctx.WithCancel();
      use = c2;
      // Cancels while the create holds the lock and then reports success, so the create meets the
      // dead context only after the gate.
      req.Gate = [cancel2 = cancel2](const Context&, store::Tx&) -> Status {
        cancel2();
        return Ok();
      };
    }
    auto r = CreateOrg(core, use, req);
    EXPECT_FALSE(r) << tc.label;
    // pg_locks shows the locks of all sessions, so zero rows means that no pooled connection has
    // kept it, even when the create's context was cancelled.
    EXPECT_EQ(Count(std::string(kV4LockRows)), 0) << tc.label;
    // Taking the lock again shows that it is free to the next caller; it is released at once so
    // that the next case can have it.
    auto again = lockOrgV4(core, ctx, std::chrono::milliseconds(100));
    ASSERT_TRUE(again) << tc.label << ": " << again.error().text();
    ASSERT_TRUE(again->Release(ctx));
  }
}

}  // namespace
}  // namespace korvel::core
