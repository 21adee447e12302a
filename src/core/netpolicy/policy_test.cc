/*
 * Tests adding sites to an org and changing them: the range check SiteRangeClash from a table of
 * plain values, then the writes and their helpers against the fixture's database. A database test
 * seeds an org, runs a write and compares what it left behind: rows, the org's generation, audit
 * lines and notices. For a refused or failed write, counts taken before and after must be equal.
 * The lock tests hold a named lock in the test's own thread while the write runs in a second one,
 * so they release the lock before joining.
 */
#include "core/netpolicy/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/test_ids.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"
#include "store/db/core.h"
#include "store/store.h"

namespace korvel::core {
namespace policy_test {

using testing::Err;

IPPrefix P(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix();
}

std::vector<IPPrefix> Ps(std::initializer_list<std::string_view> list) {
  std::vector<IPPrefix> out;
  for (std::string_view s : list) out.push_back(P(s));
  return out;
}

// --- the clash check --------------------------------------------------------------

TEST(SiteRangeClash, ChecksInOrderAndWarnsForOtherSitesLANs) {
  const NamedRanges named{
      {"the org's overlay /48", P("fd00:1::/48")},
      {"the org's overlay IPv4 prefix", P("10.64.0.0/16")},
      {"devices 10.64.1.0/24", P("10.64.1.0/24")},
      {"servers 10.200.0.0/16", P("10.200.0.0/16")},
  };
  const std::vector<SiteRanges> others{
      {.Name = "alpha", .LANs = Ps({"192.168.1.0/24"}), .Slice = P("10.99.0.0/24")},
      {.Name = "beta", .LANs = Ps({"192.168.1.0/24", "172.16.0.0/16"})},
  };
  struct Case {
    std::string what;
    std::vector<IPPrefix> lans;
    std::optional<IPPrefix> slice;
    std::string err;  // empty: no clash
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"LAN in the overlay",
       Ps({"fd00:1:0:5::/64"}),
       {},
       "LAN fd00:1:0:5::/64 overlaps the org's overlay /48"},
      {"the first overlapping name in byte order",
       Ps({"10.64.1.128/25"}),
       {},
       "LAN 10.64.1.128/25 overlaps devices 10.64.1.0/24"},
      {"another site's slice",
       Ps({"10.99.0.0/16"}),
       {},
       "LAN 10.99.0.0/16 overlaps site alpha's NAT slice"},
      {"host bits before anything else", Ps({"fd00:1::/64"}), P("10.98.0.1/24"),
       "NAT slice 10.98.0.1/24 has host bits set"},
      {"slice in the overlay IPv4 prefix",
       {},
       P("10.64.0.0/24"),
       "NAT slice 10.64.0.0/24 overlaps the org's overlay IPv4 prefix"},
      {"slice over the site's own LAN", Ps({"192.168.7.0/24", "10.97.0.128/25"}), P("10.97.0.0/24"),
       "NAT slice 10.97.0.0/24 overlaps the site's LAN 10.97.0.128/25"},
      {"slice over another site's LAN",
       {},
       P("172.16.5.0/24"),
       "NAT slice 172.16.5.0/24 overlaps site beta's LAN 172.16.0.0/16"},
      {"slice checked before the LANs", Ps({"10.64.9.0/24"}), P("10.96.0.0/24"),
       "LAN 10.64.9.0/24 overlaps the org's overlay IPv4 prefix"},
      {"other sites' LANs only warn, in list order",
       Ps({"192.168.1.0/24", "172.16.9.0/24"}),
       P("10.95.0.0/24"),
       "",
       {"site alpha's LAN 192.168.1.0/24", "site beta's LAN 192.168.1.0/24",
        "site beta's LAN 172.16.0.0/16"}},
      {"families never overlap", Ps({"2001:db8::/64"}), {}, ""},
  };
  for (const Case& tc : cases) {
    auto got =
        SiteRangeClash(named, others, {.Name = "ignored", .LANs = tc.lans, .Slice = tc.slice});
    if (!tc.err.empty()) {
      ASSERT_FALSE(got) << tc.what;
      EXPECT_EQ(got.error().text(), tc.err) << tc.what;
      continue;
    }
    ASSERT_TRUE(got) << tc.what << ": " << Err(got);
    EXPECT_EQ(*got, tc.warnings) << tc.what;
  }
}

// --- the frame and sites ---------------------------------------------------------

class PolicyTest : public testing::PolicyRowsFixture {
 protected:
  std::string V6Of(std::string_view org) {
    return Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", org));
  }
  int64_t Sites(std::string_view org) {
    return Count(fmt::format("FROM sites WHERE org_id = '{}'", org));
  }
  // The org's rows a refused write must not have touched.
  struct Trace {
    // The defaulted == compares all four, so one EXPECT_EQ covers them. Take the counts after
    // seeding and right before the write, since seeded rows are counted like the write's own.
    int64_t sites, prefixes, audit, gen;
    bool operator==(const Trace&) const = default;
  };
  Trace TraceOf(std::string_view org) {
    return {Sites(org), Count(fmt::format("FROM prefixes WHERE org_id = '{}'", org)),
            AuditLines(ParsedOrg(org)), Gen(ParsedOrg(org))};
  }
  void Detach(std::string_view org) {
    Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state) VALUES ('{}', 's', 'x', now(), 'b', '{{}}', '{{}}', '{{}}', "
        "'detached')",
        org));
  }
};

const Error kWriteFailed = NewError("the write failed");

TEST_F(PolicyTest, FrameCommitsBumpAndAuditOrNothing) {
  OrgID org = SeedOrg();
  int64_t gen = Gen(org);
  // A write that changes nothing still bumps and audits ({} for no detail).
  ASSERT_TRUE(
      policyTx(core, ctx, org, "user:u1", "site.noop", "subj", [](store::Tx&) { return Ok(); }));
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
            "user:u1 site.noop subj {}");

  // The write's error comes back unchanged and its row goes with it.
  Trace before = TraceOf(org);
  Status st = policyTx(core, ctx, org, "user:u1", "site.fail", "subj", std::map<std::string, int>{},
                       [&](store::Tx& tx) -> Status {
                         // The insert has to succeed first, or there would be no row for the
                         // rollback to remove. If it failed, KORVEL_TRY would return its error
                         // instead and the SameAs check below would fail.
                         KORVEL_TRY(store::db::InsertSite(
                             ctx, tx, {.org_id = org, .id = "site_gone", .slug = "gone"}));
                         return Fail(kWriteFailed);
                       });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kWriteFailed)) << Err(st);
  EXPECT_EQ(TraceOf(org), before);
}

TEST_F(PolicyTest, AddSiteWritesRowSlicePrefixAndAudit) {
  OrgID org = SeedOrg("10.80.0.0/16");
  int64_t gen = Gen(org);
  // The name is given with blanks around it: the slug is trimmed and hyphenated to main-office,
  // while the audit detail keeps the name as typed.
  auto id = AddSite(core, ctx, org, "  Main Office ", Ps({"192.168.10.0/24"}), P("10.81.0.0/24"),
                    "eth1", "user:u1");
  ASSERT_TRUE(id) << Err(id);
  EXPECT_TRUE(id->starts_with("site_")) << *id;
  EXPECT_EQ(Value(fmt::format("SELECT slug || ' ' || lan_cidrs::text || ' ' || nat_slice || ' ' || "
                              "lan_iface FROM sites WHERE id = '{}'",
                              *id)),
            "main-office {192.168.10.0/24} 10.81.0.0/24 eth1");
  EXPECT_EQ(Value(fmt::format("SELECT prefix FROM prefixes WHERE org_id = '{}' AND purpose = "
                              "'site:{}'",
                              org, *id)),
            "10.81.0.0/24");
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"), "site.add " + *id);
  // The comparison runs in the database as jsonb, so spacing and key order don't matter, and its
  // result comes back as the text "true".
  EXPECT_EQ(LastAudit(org, fmt::format("detail = '{{\"org\":\"{}\",\"name\":\"  Main Office \","
                                       "\"lan_cidrs\":[\"192.168.10.0/24\"],\"nat_slice\":"
                                       "\"10.81.0.0/24\",\"lan_iface\":\"eth1\"}}'::jsonb",
                                       org)),
            "true");
  EXPECT_TRUE(Notices().empty());

  // Without a slice or interface: no prefixes row, and the detail leaves both out.
  auto bare = AddSite(core, ctx, org, "Lab", {}, std::nullopt, std::nullopt, "user:u1");
  ASSERT_TRUE(bare) << Err(bare);
  EXPECT_EQ(Count(fmt::format("FROM prefixes WHERE purpose = 'site:{}'", *bare)), 0);
  // Here the text itself is compared. jsonb prints shorter keys first, hence org, name, lan_cidrs;
  // the empty LAN list is still written as [], unlike the absent slice and interface.
  EXPECT_EQ(LastAudit(org, "detail::text"),
            fmt::format(R"({{"org": "{}", "name": "Lab", "lan_cidrs": []}})", org));
}

TEST_F(PolicyTest, NamesThatSlugToNothingShareOneSlug) {
  OrgID org = SeedOrg();
  auto first = AddSite(core, ctx, org, "", {}, std::nullopt, std::nullopt, "user:u1");
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(Value(fmt::format("SELECT slug FROM sites WHERE id = '{}'", *first)), "site");
  Trace before = TraceOf(org);
  // "!?*" has no character a slug can use, so it falls back to "site" as the empty name did, and
  // the second row meets the first.
  auto second = AddSite(core, ctx, org, "!?*", {}, std::nullopt, std::nullopt, "user:u1");
  ASSERT_FALSE(second);
  // 23505 is PostgreSQL's code for a unique violation: the duplicate is caught by the database,
  // and its code can still be read from the returned error.
  EXPECT_EQ(store::db::qtest::SqlState(second), "23505") << Err(second);
  EXPECT_EQ(TraceOf(org), before);
}

TEST_F(PolicyTest, AddSiteRefusalsLeaveNoTrace) {
  struct Case {
    std::string what;
    std::string v4;  // the org's IPv4 range, empty for none
    std::function<void(const std::string& org)> seed;
    std::vector<std::string> lans;  // "overlay" stands for the org's /48
    std::optional<std::string> slice;
    std::optional<std::string> iface;
    std::string want;  // "ok": the site is added
  };
  auto unsafe = [this](std::string_view nets) {
    return [this, nets = std::string(nets)](const std::string& org) {
      std::string ca = SeedCA(ParsedOrg(org), "active", "10.80.0.0/16");
      Sql(fmt::format("UPDATE cas SET unsafe_networks = '{{{}}}' WHERE id = '{}'", nets, ca));
    };
  };
  auto egress = [this](const std::string& org) {
    std::string edge = SeedSite(ParsedOrg(org), "edge", "10.1.0.0/24");
    Sql(fmt::format(
        "INSERT INTO egress_rows (org_id, name, status, anchor_sites, cidrs) VALUES ('{0}', 'out', "
        "'active', '{{{1}}}', '{{10.150.0.0/16}}'), ('{0}', 'idle', 'declared', '{{{1}}}', "
        "'{{10.151.0.0/16}}')",
        org, edge));
  };
  const std::vector<Case> cases{
      {"LAN in the overlay /48",
       "",
       {},
       {"overlay"},
       {},
       {},
       "refused by policy: LAN {v6} overlaps the org's overlay /48"},
      {"LAN over a prefixes row",
       "",
       [this](const std::string& org) { SeedPrefix(ParsedOrg(org), "10.200.0.0/16", "servers"); },
       {"10.200.3.0/24"},
       {},
       {},
       "refused by policy: LAN 10.200.3.0/24 overlaps servers 10.200.0.0/16"},
      {"LAN over another site's slice: its name sorts before the slice's prefixes row",
       "10.80.0.0/16",
       [this](const std::string& org) {
         // The same range is known under two names, "site alpha's NAT slice" and one that begins
         // with "site:". A blank sorts before a colon, so the refusal names the site.
         std::string alpha = SeedSite(ParsedOrg(org), "alpha", "", "10.90.0.0/24");
         SeedPrefix(ParsedOrg(org), "10.90.0.0/24", "site:" + alpha);
       },
       {"10.90.0.0/25"},
       {},
       {},
       "refused by policy: LAN 10.90.0.0/25 overlaps site alpha's NAT slice"},
      {"interface with a blank",
       "",
       {},
       {},
       {},
       "eth 0",
       "refused by policy: lan_iface \"eth 0\" isn't an interface name"},
      {"IPv6 slice, before the org's IPv4 range is looked at",
       "",
       {},
       {},
       "fd00:aa::/96",
       {},
       "refused by policy: NAT slice fd00:aa::/96 isn't an IPv4 network"},
      {"IPv4 slice in an org without IPv4",
       "",
       {},
       {},
       "10.150.1.0/24",
       {},
       "refused by policy: an IPv4 NAT range needs the org's IPv4 range, and this org has none: "
       "use IPv6 NAT (the default)"},
      {"slice with host bits",
       "10.80.0.0/16",
       {},
       {},
       "10.90.0.7/24",
       {},
       "refused by policy: NAT slice 10.90.0.7/24 has host bits set"},
      {"slice over another site's egress prefix",
       "10.80.0.0/16",
       egress,
       {},
       "10.150.1.0/24",
       {},
       "refused by policy: NAT slice 10.150.1.0/24 overlaps site edge's egress prefix "
       "10.150.0.0/16"},
      {"a declared egress row doesn't count",
       "10.80.0.0/16",
       egress,
       {},
       "10.151.1.0/24",
       {},
       "ok"},
      {"unsafe networks that don't cover the slice",
       "10.80.0.0/16",
       unsafe("10.0.0.0/9"),
       {},
       "10.150.1.0/24",
       {},
       "refused by policy: the org CA's unsafe_networks [10.0.0.0/9] don't cover NAT slice "
       "10.150.1.0/24 (rotate the CA; never narrowed)"},
      {"a narrower unsafe network doesn't cover",
       "10.80.0.0/16",
       unsafe("10.150.1.0/25"),
       {},
       "10.150.1.0/24",
       {},
       "refused by policy: the org CA's unsafe_networks [10.150.1.0/25] don't cover NAT slice "
       "10.150.1.0/24 (rotate the CA; never narrowed)"},
      {"covering unsafe network",
       "10.80.0.0/16",
       unsafe("10.0.0.0/9,10.128.0.0/9"),
       {},
       "10.150.1.0/24",
       {},
       "ok"},
      {"empty unsafe networks", "10.80.0.0/16", unsafe(""), {}, "10.150.1.0/24", {}, "ok"},
      {"no active CA", "10.80.0.0/16", {}, {}, "10.150.1.0/24", {}, "ok"},
  };
  for (const Case& tc : cases) {
    OrgID org = SeedOrg(tc.v4);
    if (tc.seed) tc.seed(org.Text());
    std::vector<IPPrefix> lans;
    std::string want = tc.want;
    for (const std::string& l : tc.lans) {
      // The /48 is known only once the org exists, so the range and the expected text are both
      // filled in here. An "overlay" case must have {v6} in its text: without it find returns npos
      // and replace throws.
      std::string text = l == "overlay" ? V6Of(org) : l;
      lans.push_back(P(text));
      if (l == "overlay") want.replace(want.find("{v6}"), 4, text);
    }
    std::optional<IPPrefix> slice;
    if (tc.slice) slice = P(*tc.slice);
    Trace before = TraceOf(org);
    auto got = AddSite(core, ctx, org, "new", lans, slice, tc.iface, "user:u1");
    // Err gives "ok" for a success, so this one comparison checks refused and accepted cases
    // alike.
    EXPECT_EQ(Err(got), want) << tc.what;
    if (want == "ok") continue;
    EXPECT_TRUE(Is(got.error(), kErrRefused)) << tc.what;
    EXPECT_EQ(TraceOf(org), before) << tc.what;
  }
  EXPECT_TRUE(Notices().empty());
}

TEST_F(PolicyTest, OverlappingLANsNotifyOnceAfterCommit) {
  OrgID org = SeedOrg();
  SeedSite(org, "alpha", "192.168.1.0/24");
  SeedSite(org, "beta", "10.5.0.0/16,192.168.1.0/24");
  const std::string want =
      "site gamma's LAN overlaps site alpha's LAN 192.168.1.0/24, site beta's LAN 192.168.1.0/24, "
      "site beta's LAN 10.5.0.0/16: fine behind NAT, but these LANs can't be routed to directly";

  auto gamma = AddSite(core, ctx, org, "Gamma", Ps({"192.168.1.0/24", "10.5.3.0/24"}), std::nullopt,
                       std::nullopt, "user:u1");
  ASSERT_TRUE(gamma) << Err(gamma);
  auto got = Notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].org, org.Text());
  EXPECT_EQ(got[0].kind, "site-lan-overlap");
  EXPECT_EQ(got[0].msg, want);

  // A dry run rolls the site back and says nothing.
  auto dry = AddSite(core, store::WithDryRun(ctx), org, "Delta", Ps({"192.168.1.0/24"}),
                     std::nullopt, std::nullopt, "user:u1");
  ASSERT_TRUE(dry) << Err(dry);
  EXPECT_EQ(Count(fmt::format("FROM sites WHERE org_id = '{}' AND slug = 'delta'", org)), 0);
  EXPECT_EQ(Notices().size(), 1u);

  // In a shared transaction the notice waits for its commit, and a rollback
  // drops it.
  const Error kLater = NewError("a later item failed");
  // AddSite has to get sctx, not ctx, to join the shared transaction. It succeeds, and the failure
  // returned after it takes the site and the waiting notice down together.
  Status st = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    KORVEL_TRY(AddSite(core, sctx, org, "Eps", Ps({"192.168.1.0/24"}), std::nullopt, std::nullopt,
                       "user:u1"));
    return Fail(kLater);
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Count(fmt::format("FROM sites WHERE org_id = '{}' AND slug = 'eps'", org)), 0);
  EXPECT_EQ(Notices().size(), 1u);
  size_t during = 0;
  st = core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
    KORVEL_TRY(AddSite(core, sctx, org, "Zeta", Ps({"192.168.1.0/24"}), std::nullopt, std::nullopt,
                       "user:u1"));
    // Counted inside the body, after AddSite and before the commit: still 1, and 2 once Shared has
    // returned.
    during = Notices().size();
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  EXPECT_EQ(during, 1u);
  ASSERT_EQ(Notices().size(), 2u);
  EXPECT_TRUE(Notices()[1].msg.starts_with("site zeta's LAN overlaps site alpha's LAN"))
      << Notices()[1].msg;
}

TEST_F(PolicyTest, SlicePrefixOverlapBecomesRefusal) {
  OrgID org = SeedOrg("10.80.0.0/16");
  SeedPrefix(org, "10.160.0.0/16", "servers");
  Status result;
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    result = insertSlicePrefix(ctx, tx, org, "site_x", P("10.160.4.0/24"));
    return result;
  });
  EXPECT_EQ(Err(result),
            "refused by policy: NAT slice 10.160.4.0/24 overlaps an allocation in "
            "prefixes");
  EXPECT_TRUE(!result && Is(result.error(), kErrRefused));
  // Any other failure of the insert comes back as the database's.
  st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    result = insertSlicePrefix(ctx, tx, ParsedOrg("org_elsewhere"), "site_x", P("10.170.0.0/24"));
    return result;
  });
  EXPECT_FALSE(result);
  EXPECT_FALSE(Is(result.error(), kErrRefused)) << Err(result);
}

TEST_F(PolicyTest, RangeWritesQueueOnTheSiteRangesThenEgressLock) {
  OrgID org = SeedOrg("10.80.0.0/16");
  int n = 0;
  // Holding one key at a time shows that AddSite waits for both locks: in the second round the
  // site-ranges lock is free, and the write must still stop.
  for (std::string key : {"korvel.site-ranges:" + org.Text(), "korvel.egress:" + org.Text()}) {
    const IPPrefix slice = P(fmt::format("10.90.{}.0/24", n++));
    auto holder = HoldLock(key);
    ASSERT_TRUE(holder);
    // Atomic because this thread reads it while the other may write it. got is a plain value: it
    // is read only after join, which orders the two threads.
    std::atomic<bool> done = false;
    Result<std::string> got = Fail("not run");
    std::thread t([&] {
      got = AddSite(core, ctx, org, "Queued " + key, {}, slice, std::nullopt, "user:u1");
      done = true;
    });
    // EXPECT and not ASSERT up to the join: ASSERT would return from the test with the thread
    // still joinable, and destroying such a thread ends the program.
    EXPECT_TRUE(AwaitWaiting(1)) << key;
    EXPECT_FALSE(done) << key;
    Release(*holder);
    t.join();
    EXPECT_TRUE(got) << key << ": " << Err(got);
  }
}

TEST_F(PolicyTest, GuardRefusesBeforeAnyLock) {
  OrgID org = SeedOrg();
  Detach(org);
  // Held until the wait below is over, so a write that asked for this lock before its guard would
  // hang and leave done false.
  auto holder = HoldLock("korvel.site-ranges:" + org.Text());
  ASSERT_TRUE(holder);
  std::atomic<bool> done = false;
  Result<std::string> got = Fail("not run");
  std::thread t([&] {
    got = AddSite(core, ctx, org, "Blocked", Ps({"192.168.1.0/24"}), std::nullopt, std::nullopt,
                  "user:u1");
    done = true;
  });
  // Waits at most 500 times 10 ms, about five seconds. Joining at once would hang the test if the
  // guard came after the lock.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the guarded write waited for the site-ranges lock";
  Release(*holder);
  t.join();
  EXPECT_EQ(Err(got),
            "refused by policy: the org is detached from Korvel (reverse cutover): v0 is its "
            "authority again");
  EXPECT_EQ(Sites(org), 0);
}

TEST_F(PolicyTest, SiteByRefPrefersAnIDAndAnswersNotFound) {
  OrgID org = SeedOrg();
  std::string a = SeedSite(org, "first");
  SeedSite(org, a);  // its slug is the first site's id
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The text in a matches two rows, the first site by id and the second by slug; the id must
    // win.
    auto byID = siteByRef(ctx, tx, a);
    EXPECT_TRUE(byID && byID->id == a) << Err(byID);
    auto bySlug = siteByRef(ctx, tx, "first");
    EXPECT_TRUE(bySlug && bySlug->id == a) << Err(bySlug);
    auto none = siteByRef(ctx, tx, "nowhere");
    EXPECT_EQ(Err(none), "not found: site nowhere");
    EXPECT_TRUE(!none && Is(none.error(), kErrNotFound));
    return Ok();
  }));
}

TEST_F(PolicyTest, SetSiteLANIface) {
  OrgID org = SeedOrg();
  std::string site = SeedSite(org, "hq");
  // Sixteen characters is one more than Linux allows for an interface name. The blank and the
  // empty text are refused too, so "" doesn't clear the column.
  for (std::string bad : {"eth0eth0eth0eth0", "eth 0", ""}) {
    Status st = SetSiteLANIface(core, ctx, org, "hq", bad, "user:u1");
    EXPECT_EQ(Err(st),
              fmt::format("refused by policy: lan_iface \"{}\" isn't an interface name", bad));
  }
  EXPECT_EQ(AuditLines(org), 0);

  ASSERT_TRUE(SetSiteLANIface(core, ctx, org, "hq", "br-lan.10", "user:u1"));
  EXPECT_EQ(Value(fmt::format("SELECT lan_iface FROM sites WHERE id = '{}'", site)), "br-lan.10");
  // The subject is the reference as typed.
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject || ' ' || detail::text"),
            R"(site.set hq {"site": "hq", "lan_iface": "br-lan.10"})");

  Status st = SetSiteLANIface(core, ctx, org, "nowhere", "eth1", "user:u1");
  EXPECT_EQ(Err(st), "not found: site nowhere");
  // Still the one line of the change that worked: an unknown site adds none.
  EXPECT_EQ(AuditLines(org), 1);
}

}  // namespace policy_test
}  // namespace korvel::core
