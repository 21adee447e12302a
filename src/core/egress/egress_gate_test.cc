// The egress gate on seeded gateways with real certificates, the check-in's
// seen-from note and the egress findings.
#include "core/egress/egress_gate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/netpolicy/test_egress_fixture.h"
#include "core/service/errors.h"
#include "store/db/models_net.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// The prefix of the active row seeded for the gate tests; a certificate has to carry exactly this
// to count as current.
constexpr std::string_view kLive = "52.20.1.0/24";

class EgressGateTest : public testing::EgressFixture {
 protected:
  // The base set-up may skip or fail the test, and seeding must not run after that. The active row
  // gives the site live egress prefixes for the certificates to be compared with.
  void SetUp() override {
    EgressFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedRow("out", "active", kLive, site);
  }
  // Builds the row in memory with just the name and anchors, so a test can judge any set of sites
  // without storing a row for it.
  EgressGateAnswer Gate(std::vector<std::string> anchors) {
    EgressGateAnswer out;
    store::db::EgressRow row{.name = "out", .anchor_sites = std::move(anchors)};
    // The callback returns Ok whatever the gate says: a refusal arrives in out.Err, and st speaks
    // only for the transaction.
    Status st = AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      out = egressGate(core, ctx, tx, row, render);
      return Ok();
    });
    EXPECT_TRUE(st) << testing::Err(st);
    return out;
  }
  // The passing baseline: a gateway at the main site whose certificate carries the live prefix.
  // Tests change one thing at a time from here.
  Gw Holding(std::string_view addr) {
    return {.site = site, .seen_from = std::string(addr), .carries = {std::string(kLive)}};
  }
};

TEST_F(EgressGateTest, PairSeenFromOneAddressPassesAndRecordsIt) {
  SeedGateway("gw-a", Holding("198.51.100.7"));
  SeedGateway("gw-b", Holding("198.51.100.7"));
  EgressGateAnswer g = Gate({site});
  ASSERT_TRUE(g.Err) << testing::Err(g.Err);
  // Exits are keyed by site id, while each state below names the site by its slug, "hq".
  EXPECT_EQ(g.Exits, (ExitAddrs{{site, "198.51.100.7"}}));
  ASSERT_EQ(g.States.size(), 2u);
  for (const EgressGatewayState& s : g.States) {
    EXPECT_TRUE(s.ready) << s.name << ": " << s.why;
    EXPECT_EQ(s.site, "hq");
    EXPECT_EQ(s.seen_from, "198.51.100.7");
    EXPECT_FALSE(s.seen_at.empty());
  }
}

// Every problem of every site is collected before the refusal, and the
// exit addresses are withheld.
TEST_F(EgressGateTest, RefusalListsEveryProblem) {
  // The second anchor is there to show that problems at the first site don't end the walk.
  std::string other = SeedSite(ParsedOrg(org), "branch");
  SeedGateway("gw-a", Holding("198.51.100.7"));
  SeedGateway("gw-b", Holding("198.51.100.10"));
  // Seeded with a sighting on purpose: the assertions below expect it to stay out of the state,
  // because an unlatched gateway is judged no further than its latch.
  SeedGateway("gw-c", {.site = site, .latched = false, .seen_from = "198.51.100.7"});
  // Suspended, so it isn't an active gateway: it gets no state, and its site counts as having no
  // latched gateway.
  SeedGateway("gw-d", {.site = other, .status = "suspended", .seen_from = "198.51.100.7"});
  EgressGateAnswer g = Gate({site, other});
  ASSERT_FALSE(g.Err);
  EXPECT_TRUE(Is(g.Err.error(), kErrRefused));
  // gw-a and gw-b are each ready and have no problem of their own; only their differing addresses
  // do. gw-c comes first because gateway problems are added while the devices are walked and the
  // site's verdict follows. The .10 address precedes .7 because the sort is on text.
  EXPECT_EQ(g.Err.error().text(),
            "refused by policy: egress out can't go active yet: gw-c (hq): active but not latched "
            "(not yet forwarding-ready): it would join the routes unchecked later; let it latch, "
            "or remove it; site hq's gateways are seen from 2 addresses (198.51.100.10, "
            "198.51.100.7): a failover would change the address the vendor sees; put them "
            "behind one WAN; site branch has no latched gateway");
  EXPECT_TRUE(g.Exits.empty());
  ASSERT_EQ(g.States.size(), 3u);  // the suspended gateway isn't judged
  const EgressGatewayState& c = g.States[2];
  EXPECT_EQ(c.name, "gw-c");
  EXPECT_FALSE(c.ready);
  EXPECT_TRUE(c.why.starts_with("active but not latched"));
  EXPECT_EQ(c.seen_from, "");
  EXPECT_EQ(c.seen_at, "");
  EXPECT_TRUE(c.counters.empty());
}

// The window is checkin_interval_s + checkin_jitter_s on the database
// clock, printed in its compact duration form.
TEST_F(EgressGateTest, SeenWithinTheWindow) {
  // With the defaults the window is 900 + 90 = 990 s, so 985 passes and 991 fails as 16m30s. With
  // 3510 + 90 = 3600 s, 3590 passes and 3605 fails as 1h0m0s. Passing ages keep a few seconds in
  // hand since a sighting grows older until the gate reads it.
  struct Case {
    std::string interval, jitter;  // settings; empty: default
    int age_s;
    std::string why;
  } cases[] = {
      {"", "", 985, ""},
      {"", "", 991, "not seen within 16m30s"},
      {"3510", "90", 3590, ""},
      {"3510", "90", 3605, "not seen within 1h0m0s"},
      {"30", "15", 46, "not seen within 45s"},
      {"30", "0", 121, "not seen within 2m0s"},  // 0 isn't a jitter: the default 90 holds
  };
  for (const Case& c : cases) {
    // Blank settings stand for the defaults, so values left by the case before would change the
    // window.
    Sql(fmt::format("DELETE FROM org_settings WHERE org_id = '{}'", org));
    if (!c.interval.empty()) SetSetting(ParsedOrg(org), "checkin_interval_s", c.interval);
    if (!c.jitter.empty()) SetSetting(ParsedOrg(org), "checkin_jitter_s", c.jitter);
    // Removes the previous case's gateway; otherwise two would be judged and the count of one
    // state would fail.
    Sql(fmt::format("DELETE FROM devices WHERE org_id = '{}'", org));
    Gw gw = Holding("198.51.100.7");
    gw.seen_age_s = c.age_s;
    SeedGateway("gw-a", gw);
    EgressGateAnswer g = Gate({site});
    ASSERT_EQ(g.States.size(), 1u);
    EXPECT_EQ(g.States[0].why, c.why) << c.age_s;
    // One gateway decides the whole gate here: the row passes exactly when that gateway has no
    // reason against it.
    EXPECT_EQ(static_cast<bool>(g.Err), c.why.empty()) << c.age_s;
  }
}

// What stops one latched gateway from holding the row, first reason only.
TEST_F(EgressGateTest, GatewayReasons) {
  const std::string stale =
      "its cert doesn't carry the site's live egress prefixes yet: wait for its next check-in";
  // The cases follow the order of the checks: certificate, served document, reported document,
  // then source address. The first one has two faults, a certificate without the prefixes and no
  // sighting, and expects only the certificate's reason.
  struct Case {
    std::string name;
    Gw gw;
    std::string drop_doc;  // a kind control doesn't serve
    std::string why;
  } cases[] = {
      {"cert lacks the prefixes, never seen", {.site = site, .carries = {}}, "", stale},
      {"cert carries one too many",
       {.site = site, .seen_from = "198.51.100.7", .carries = {std::string(kLive), "52.20.9.0/24"}},
       "",
       stale},
      {"no current cert", Holding("198.51.100.7"), "cert", stale},
      {"no nft doc served", Holding("198.51.100.7"), "nft", "control serves it no nft doc"},
      {"nothing reported applied",
       {.site = site,
        .seen_from = "198.51.100.7",
        .carries = {std::string(kLive)},
        .applied = false},
       "",
       "it hasn't reported its current cert doc applied: wait for its next check-in"},
      {"link-local source", Holding("169.254.3.4"), "",
       "seen only from 169.254.3.4, not an address egress can use (no proxy hop, IPv6 or "
       "link-local)"},
      {"IPv6 source", Holding("2001:db8::1"), "",
       "seen only from 2001:db8::1, not an address egress can use (no proxy hop, IPv6 or "
       "link-local)"},
  };
  for (const Case& c : cases) {
    Sql(fmt::format("DELETE FROM devices WHERE org_id = '{}'", org));
    std::string id = SeedGateway("gw-a", c.gw);
    // Dropping the cert gives the stale reason, because the certificate is examined before the
    // loop over documents. Dropping nft reaches that loop and names the missing kind.
    if (!c.drop_doc.empty()) DropDoc(ParsedDevice(id), c.drop_doc);
    EgressGateAnswer g = Gate({site});
    ASSERT_EQ(g.States.size(), 1u) << c.name;
    EXPECT_EQ(g.States[0].why, c.why) << c.name;
    EXPECT_FALSE(g.States[0].ready) << c.name;
    ASSERT_FALSE(g.Err) << c.name;
    // The full text proves there is just one problem: the gateway is latched, so "has no latched
    // gateway" must not be added although it isn't ready.
    EXPECT_EQ(
        g.Err.error().text(),
        fmt::format("refused by policy: egress out can't go active yet: gw-a (hq): {}", c.why))
        << c.name;
  }
}

// The report for a kind is its applies entry, else a last_apply of that
// kind; its fingerprint must be current and its result applied or
// unchanged.
TEST_F(EgressGateTest, AppliedReports) {
  // Both places a report can sit are covered with a passing result, and each condition, result and
  // fingerprint, is broken once while the other holds.
  struct Case {
    std::string name;
    bool in_applies;
    std::string fp;  // "current" or another
    std::string result;
    bool holds;
  } cases[] = {
      {"last_apply, unchanged", false, "current", "unchanged", true},
      {"applies, applied", true, "current", "applied", true},
      {"applies, failed", true, "current", "failed", false},
      {"old fingerprint", true, "old", "applied", false},
  };
  for (const Case& c : cases) {
    Sql(fmt::format("DELETE FROM devices WHERE org_id = '{}'", org));
    std::string id = SeedGateway("gw-a", Holding("198.51.100.7"));
    protocol::Health h;
    // cert and config are reported as applied in every case: they are checked before nft, and a
    // gap there would give its own reason first.
    for (std::string kind : {"cert", "config"})
      h.applies[kind] = {.kind = kind,
                         .fp = protocol::ContentFP(Doc(ParsedDevice(id), kind)),
                         .result = "applied"};
    // Any text other than the real fingerprint will do for the failing case, so the word "old" is
    // used as it is.
    protocol::LastApply nft{
        .kind = "nft",
        .fp = c.fp == "current" ? protocol::ContentFP(Doc(ParsedDevice(id), "nft")) : c.fp,
        .result = c.result};
    if (c.in_applies)
      h.applies["nft"] = nft;
    else
      h.last_apply = nft;
    // Replaces the seeded health, so the gate sees only the reports built here.
    SetHealth(ParsedDevice(id), h);
    EgressGateAnswer g = Gate({site});
    ASSERT_EQ(g.States.size(), 1u) << c.name;
    EXPECT_EQ(g.States[0].ready, c.holds) << c.name << ": " << g.States[0].why;
    if (!c.holds) {
      EXPECT_EQ(g.States[0].why,
                "it hasn't reported its current nft doc applied: wait for its next check-in")
          << c.name;
    }
  }
}

TEST_F(EgressGateTest, CountersOfTheLastCheckin) {
  std::string id = SeedGateway("gw-a", Holding("198.51.100.7"));
  protocol::Health h;
  for (std::string kind : {"cert", "config", "nft"})
    h.applies[kind] = {
        .kind = kind, .fp = protocol::ContentFP(Doc(ParsedDevice(id), kind)), .result = "applied"};
  // Covers the three merge rules: lan_drop lacks the prefix and is left out, egress_both is in
  // both maps and the egress value 7 replaces 1, and bytes_out is kept without a prefix.
  h.gateway =
      protocol::GatewayCounters{.denied = {{"egress_drop", 4}, {"egress_both", 1}, {"lan_drop", 9}},
                                .egress = {{"egress_both", 7}, {"bytes_out", 100}}};
  SetHealth(ParsedDevice(id), h);
  EgressGateAnswer g = Gate({site});
  ASSERT_EQ(g.States.size(), 1u);
  EXPECT_EQ(g.States[0].counters, (std::map<std::string, uint64_t>{
                                      {"bytes_out", 100}, {"egress_both", 7}, {"egress_drop", 4}}));
  // A health text that doesn't decode is an empty health: no counters, and
  // nothing reported applied.
  Sql(fmt::format("UPDATE devices SET health = '{{\"applies\": 5}}' WHERE id = '{}'", id));
  g = Gate({site});
  ASSERT_EQ(g.States.size(), 1u);
  EXPECT_TRUE(g.States[0].counters.empty());
  // The certificate check doesn't read the health, so it still passes, and the first kind in the
  // document loop gives the reason.
  EXPECT_EQ(g.States[0].why,
            "it hasn't reported its current cert doc applied: wait for its next check-in");
}

// A ready gateway is seeded to show that gateways are judged only through an anchor: with no
// anchors it gets no state and yields no exit.
TEST_F(EgressGateTest, NoAnchorsPassEmpty) {
  SeedGateway("gw-a", Holding("198.51.100.7"));
  EgressGateAnswer g = Gate({});
  EXPECT_TRUE(g.Err) << testing::Err(g.Err);
  EXPECT_TRUE(g.States.empty());
  EXPECT_TRUE(g.Exits.empty());
}

// A render failure ends the gate with that error alone; a refusal of the
// render (an unbuilt part's) passes with its text unchanged.
TEST_F(EgressGateTest, RenderFailureStopsTheGate) {
  SeedGateway("gw-a", Holding("198.51.100.7"));
  const Error broken = NewError("render broke");
  {
    std::lock_guard lock(mu);
    render_error = broken;
  }
  EgressGateAnswer g = Gate({site});
  ASSERT_FALSE(g.Err);
  // The error comes back as itself, not folded into "can't go active yet", so callers can tell a
  // broken render from a row that has to wait.
  EXPECT_TRUE(Is(g.Err.error(), broken));
  EXPECT_TRUE(g.States.empty());
  // Even an error that is itself a refusal must not be listed as a gateway problem; the exact text
  // below would show any added prefix.
  FailRenders(NotBuilt("RenderDevice"));
  g = Gate({site});
  ASSERT_FALSE(g.Err);
  EXPECT_EQ(g.Err.error().text(), NotBuilt("RenderDevice").text());
}

class EgressSeenFromTest : public testing::EgressFixture {
 protected:
  // Loads the device before the transaction, as the function needs the row from before its own
  // write to recognise a new address.
  Status Record(const std::string& id, std::string_view addr) {
    store::db::Device before = Load(ParsedDevice(id));
    return AttemptInOrg(org, [&](store::Tx& tx) -> Status {
      return RecordGatewaySeenFrom(ctx, tx, *IPAddr::Parse(addr), before);
    });
  }
  std::string SeenFrom(const std::string& id) {
    // host() gives the bare address without a netmask, so the text can be compared directly.
    return Value(fmt::format("SELECT host(seen_from) FROM devices WHERE id = '{}'", id));
  }
};

// A bump needs a latched gateway, a site, a changed address and an active row anchored there. Each
// quiet case lacks one of these, yet its address and time must still be stored.
TEST_F(EgressSeenFromTest, BumpsOnlyForANewAddressAtAnActiveRowsSite) {
  std::string quiet = SeedSite(ParsedOrg(org), "quiet");
  SeedRow("out", "active", kLive, site);
  // Two rows anchor at the quiet site but neither is active, so a new address there must leave the
  // generation alone.
  SeedRow("later", "arming", "52.20.2.0/24", quiet);
  SeedRow("early", "declared", "52.20.3.0/24", quiet);
  struct Case {
    std::string name;
    Gw gw;
    std::string addr;
    bool bumps;
  } cases[] = {
      {"first sighting", {.site = site}, "198.51.100.7", true},
      {"moved", {.site = site, .seen_from = "198.51.100.7"}, "198.51.100.8", true},
      {"same address", {.site = site, .seen_from = "198.51.100.7"}, "198.51.100.7", false},
      {"same address, mapped before",
       {.site = site, .seen_from = "::ffff:198.51.100.7"},
       "198.51.100.7",
       false},
      {"same address, mapped now",
       {.site = site, .seen_from = "198.51.100.7"},
       "::ffff:198.51.100.7",
       false},
      {"only declared and arming rows", {.site = quiet}, "198.51.100.7", false},
      {"not latched", {.site = site, .latched = false}, "198.51.100.7", false},
      {"no site", {}, "198.51.100.7", false},
  };
  for (const Case& c : cases) {
    // Gateways of earlier cases stay in place; the checks below go by id, so they don't disturb
    // each other.
    std::string id = SeedGateway("gw", c.gw);
    // Read after seeding, so that only the recording can account for a rise.
    int64_t gen = Gen(ParsedOrg(org));
    Status st = Record(id, c.addr);
    ASSERT_TRUE(st) << c.name << ": " << testing::Err(st);
    EXPECT_EQ(Gen(ParsedOrg(org)) > gen, c.bumps) << c.name;
    // Takes the last octet of the address given and expects it in plain dotted form, so the mapped
    // input ending in .7 must be stored unmapped.
    EXPECT_EQ(SeenFrom(id), "198.51.100." + c.addr.substr(c.addr.rfind('.') + 1)) << c.name;
    // The sighting time has to move even when the address doesn't, because the gate's window is
    // measured from it.
    EXPECT_EQ(Count(fmt::format("FROM devices WHERE id = '{}' AND seen_from_at > now() - "
                                "interval '5 seconds'",
                                id)),
              1)
        << c.name;
  }
}

class EgressFindingsTest : public testing::EgressFixture {
 protected:
  std::vector<Finding> Findings() {
    // Goes through the variant that opens its own transaction, which covers the inner function
    // too. An error fails the test here and gives an empty list, so the caller doesn't dereference
    // it.
    auto f = EgressFindings(core, ctx, ParsedOrg(org));
    EXPECT_TRUE(f) << testing::Err(f);
    return f ? *f : std::vector<Finding>{};
  }
};

TEST_F(EgressFindingsTest, HeldMembersDownSitesAndUnrecordedExits) {
  std::string branch = SeedSite(ParsedOrg(org), "branch");
  std::string third = SeedSite(ParsedOrg(org), "third");
  // Three anchors but only two recorded exits: the main site has .7, branch has .9 and the third
  // has none, which leads to a different finding at each site.
  SeedRow("out", "active", kLive, fmt::format("{},{},{}", site, branch, third), R"({"ips":[]})",
          fmt::format(R"({{"{}":"198.51.100.7","{}":"198.51.100.9"}})", site, branch));
  // An arming row at the same site adds no findings, because only active rows are examined.
  SeedRow("idle", "arming", "52.20.2.0/24", site);
  // Seen from the recorded exit, so it yields no finding and keeps the main site from being
  // reported down while gw-b is held.
  SeedGateway("gw-a", {.site = site, .seen_from = "198.51.100.7"});
  std::string moved = SeedGateway("gw-b", {.site = site, .seen_from = "198.51.100.8"});
  // Latched but never seen: it is held out, and as no other latched gateway is at branch, the site
  // is down too.
  std::string never = SeedGateway("gw-c", {.site = branch});
  // Its address differs from the exit as well, but it isn't latched, so it is neither reported as
  // held nor counted as a match.
  SeedGateway("gw-d", {.site = branch, .latched = false, .seen_from = "198.51.100.1"});

  std::vector<Finding> f = Findings();
  // One held at the main site, one held and one down at branch, one unrecorded at the third. The
  // order is that of the anchors, with a site's held gateways before its down finding.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0],
            (Finding{.code = "egress_member_held",
                     .severity = "problem",
                     .detail = "gateway gw-b at site hq is seen from \"198.51.100.8\", egress out "
                               "exits from 198.51.100.7: it is held out of the row's routes "
                               "until they match (a failover through it would change the address "
                               "the vendor sees)",
                     .next = "put it behind the site's WAN or remove it; after a planned move of "
                             "the whole pair, korvel egress activate --name out re-gates",
                     .Subject = "egress out gateway " + moved}));
  EXPECT_EQ(f[1].code, "egress_member_held");
  EXPECT_EQ(f[1].Subject, "egress out gateway " + never);
  EXPECT_TRUE(f[1].detail.starts_with("gateway gw-c at site branch is seen from \"\", egress out"))
      << f[1].detail;
  EXPECT_EQ(f[2], (Finding{.code = "egress_site_down",
                           .severity = "problem",
                           .detail = "egress out: no latched gateway at site branch is seen from "
                                     "its exit 198.51.100.9: the row routes nothing there",
                           .next = "bring a member of the pair back on the site's WAN; after a "
                                   "planned move of the whole pair, korvel egress activate --name "
                                   "out re-gates"}));
  EXPECT_EQ(f[3], (Finding{.code = "egress_exit_unrecorded",
                           .severity = "problem",
                           .detail = "egress out is active with no recorded exit address for site "
                                     "third: it routes nothing there",
                           .next = "korvel egress activate --name out (re-gates the pair and "
                                   "records the address)"}));

  // An exit_addrs value that doesn't read reports every anchor unrecorded.
  Sql(fmt::format(
      "UPDATE egress_rows SET exit_addrs = '{{\"x\": 1}}' WHERE org_id = '{}' AND name = 'out'",
      org));
  f = Findings();
  // One per anchor: the held and down findings are gone because, without a recorded exit, the
  // gateways aren't compared at all.
  ASSERT_EQ(f.size(), 3u);
  for (const Finding& x : f) EXPECT_EQ(x.code, "egress_exit_unrecorded");

  // A predecessor-imported org stands aside whatever the rows hold; a
  // detached one is judged again.
  MarkV0(ParsedOrg(org));
  EXPECT_TRUE(Findings().empty());
  Sql(fmt::format("UPDATE v0_orgs SET state = 'detached' WHERE org_id = '{}'", org));
  // The rows weren't touched in between, so the same three findings return; only the state of the
  // import had kept them back.
  EXPECT_EQ(Findings().size(), 3u);
}

}  // namespace
}  // namespace korvel::core
