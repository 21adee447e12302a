/*
 * Checks what an org's cross-org grants add to one machine's render input. Two table tests call
 * the pure predicates UsesGrant and servesGrant on values built in memory. The other tests go
 * through a fixture that fills a loopback registry, syncs it into the database and writes grant
 * rows with SQL. Its Render helper then runs grantInputs inside a snapshot transaction and hands
 * back the status together with the org and device input it changed. The fixture's sorted list of
 * live CA fingerprints is the yardstick for partners, device grants and rules alike. Grant rows
 * add up within a test, so the order in which a test inserts them matters.
 */
#include "core/docs/render_grants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/org/settings.h"
#include "core/registry/registry.h"
#include "core/registry/testing/registry_server.h"
#include "core/render/snapshot.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/zone_domain.h"
#include "registry/payloads.h"
#include "registry/proof.h"
#include "registry/statement.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
namespace rd = render::dadaze;
using registry::testing::Payload;
using testing::Err;

// Fills just the two group lists that UsesGrant chooses between; the id is a constant because no
// case depends on it.
db::Grant GrantOf(std::vector<std::string> grantee_groups, std::vector<std::string> use_groups) {
  db::Grant g;
  g.id = "grt_01HZX3K8Q9W2V4T6Y8B0C2D4E6";
  g.grantee_groups = std::move(grantee_groups);
  g.use_groups = std::move(use_groups);
  return g;
}

// The use groups count only when the grantee groups are exactly the one marker
// "korvel:partner-picks". With grantee {marker, "web"}, use {"ops"} and tags {"ops"} the answer is
// therefore false: the marker has company, so the grantee groups are compared, and "ops" isn't
// among them. A device tagged with the marker itself gains nothing either.
TEST(RenderGrantsUse, GranteeGroupsOrThePartnersPicks) {
  struct Case {
    std::string name;
    std::vector<std::string> grantee, use, tags;
    bool want;
  } cases[] = {
      {"grantee group met", {"web", "db"}, {"ops"}, {"db"}, true},
      {"use groups ignored without picks", {"web"}, {"ops"}, {"ops"}, false},
      {"picks: use group met", {"korvel:partner-picks"}, {"ops"}, {"ops"}, true},
      {"picks: grantee marker is no tag",
       {"korvel:partner-picks"},
       {},
       {"korvel:partner-picks"},
       false},
      {"picks among others is no picks", {"korvel:partner-picks", "web"}, {"ops"}, {"ops"}, false},
      {"no tags", {"web"}, {}, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UsesGrant(c.tags, GrantOf(c.grantee, c.use)), c.want) << c.name;
}

// A device named by the grant is shared whatever its kind or zone, which is why the gateway in
// "nowhere" passes. Being shared through a group needs three things at once: kind endpoint or
// mobile, a matching group, and a known zone that is shareable. Each failing row breaks one of
// these.
TEST(RenderGrantsServe, NamedDevicesOrTaggedUsersInShareableZones) {
  // "gone" and "nowhere" are left out on purpose: a zone missing from the map must count as not
  // shareable.
  const std::map<std::string, rd::Zone, std::less<>> zones{{"ext", {.Shareable = true}},
                                                           {"int", {.Shareable = false}}};
  grantResources res{.devices = {"dev_named"}, .groups = {"web"}};
  struct Case {
    std::string name, id, kind, zone;
    std::vector<std::string> groups;
    bool want;
  } cases[] = {
      {"named gateway", "dev_named", "gateway", "nowhere", {}, true},
      {"tagged endpoint, shareable zone", "dev_2", "endpoint", "ext", {"web"}, true},
      {"tagged mobile, shareable zone", "dev_2", "mobile", "ext", {"web"}, true},
      {"tagged endpoint, zone not shareable", "dev_2", "endpoint", "int", {"web"}, false},
      {"tagged endpoint, unknown zone", "dev_2", "endpoint", "gone", {"web"}, false},
      {"tagged gateway", "dev_2", "gateway", "ext", {"web"}, false},
      {"untagged endpoint", "dev_2", "endpoint", "ext", {"db"}, false},
  };
  for (const Case& c : cases) {
    db::Device d;
    d.id = c.id;
    d.kind = ParseDeviceKind(c.kind).value();
    d.zone = c.zone;
    d.groups = c.groups;
    EXPECT_EQ(servesGrant(res, d, zones), c.want) << c.name;
  }
}

// The org of the suite's database renders against a registry (a loopback
// one, synced into the held copy) in which the partner holds its /48 with
// two live CAs and a retired one.
class RenderGrants : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the database and org are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Drops registry rows already held in the database, so that the sync below starts from this
    // test's log alone.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    core.Registry = std::make_shared<RegistryConfig>();
    // The URL and root key must come from the same fake registry, and must be set before
    // SyncRegistry runs at the end of this method.
    core.Registry->URL = reg.url;
    core.Registry->Root = reg.log.root->Public();
    org = SeedOrg();
    SeedNewOrgZones(ParsedOrg(org));

    reg.Genesis(false);
    {
      // The inner block confines the lock to the appends; it is released before SyncRegistry talks
      // to the loopback server.
      auto lock = reg.Lock();
      auto& log = reg.log;
      // The partner is declared first, then its allocation, then the CAs whose networks lie in
      // that allocation. The name "pa" given here comes back in the expected name zone, "pa."
      // followed by the org zone domain.
      log.Append(log.OrgStatement(partner, "pa"));
      log.Append(log.Next(registry::kTypeAllocation, partner,
                          Payload(registry::AllocationPayload{std::string(kAlloc)})));
      // Seeds 21 and 22 become the live CAs. Seed 23 is registered like them and then retired by a
      // second statement, so tests that expect exactly the live list also prove that retirement is
      // honoured.
      for (uint8_t seed : {21, 22, 23}) {
        std::string pem = CAPem(seed);
        // The fingerprint is taken from the parsed certificate, since the CA statement, the
        // retirement and the later comparisons with CASHA must all use the same value.
        std::string sha = dadaze::cert::ParsePEM(pem)->cert.Fingerprint();
        log.Append(log.Next(registry::kTypeCA, partner,
                            Payload(registry::CAPayload{sha,
                                                        "CURVE25519",
                                                        {std::string(kAlloc)},
                                                        std::string(registry::testing::kNotAfter),
                                                        pem})));
        if (seed == 23) {
          retired = sha;
          log.Append(
              log.Next(registry::kTypeCARetire, partner, Payload(registry::CARetirePayload{sha})));
        } else {
          live.push_back(sha);
          pems.push_back(pem);
        }
      }
    }
    // Partner CAs are returned sorted by fingerprint, so the expected list is sorted too. Only
    // this list is reordered: pems keeps seed order, and the same index in both need not mean the
    // same CA.
    std::sort(live.begin(), live.end());
    auto synced = SyncRegistry(core, ctx);
    // A fatal failure here keeps the test body from running, so no test renders against a registry
    // that was not synced.
    ASSERT_TRUE(synced) << Err(synced);
  }

  // A self-signed Curve25519 CA over the partner's allocation, valid now.
  static std::string CAPem(uint8_t seed) {
    // The seed fixes the key, so different seeds give different CAs. The validity dates come from
    // the clock, which means fingerprints change between runs and must be computed, not written
    // into a test.
    dadaze::cert::Details d;
    d.name = "partner CA";
    d.networks = {*IPPrefix::Parse(kAlloc)};
    d.is_ca = true;
    const Time now = std::chrono::floor<std::chrono::seconds>(Now());  // certificates hold seconds
    d.not_before = now - std::chrono::hours(24);
    d.not_after = now + std::chrono::hours(24 * 365);
    return dadaze::cert::testing::SelfSigned(d, dadaze::cert::testing::SoftKey::Ed25519(seed))
        .MarshalPEM();
  }

  // A live grant row of the org with the partner; JSON columns as given,
  // age_s orders them, refreshed marks a refresh now.
  std::string Grant(std::string_view role, std::string_view grantee_groups,
                    std::string_view resources = "{}", std::string_view ports = "[]",
                    std::string_view endpoints = "[]", std::string_view names = "[]", int age_s = 0,
                    bool refreshed = false, std::string_view use_groups = "",
                    std::string_view with = "") {
    std::string id = NewID("grt");
    std::string other = with.empty() ? partner : std::string(with);
    // The role decides which column holds the suite's org: as "grantee" it goes into grantee_org
    // and the partner into grantor_org, otherwise the reverse. The same text is stored as my_role,
    // so the row stays consistent.
    bool grantee = role == "grantee";
    // The tripled braces yield a Postgres array literal: "web" becomes '{web}' and an empty
    // argument '{}', an empty array. created_at is now minus age_s, so a larger age_s means an
    // older grant. Each row is active and expires in a day.
    Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, grantee_groups, "
        "ports, not_after, seq, state, offer, my_role, use_groups, created_at, refreshed_at, "
        "endpoints, granted_names) VALUES ('{}', '{}', '{}', '{}', '{}', '{{{}}}', '{}', now() + "
        "interval '1 day', 1, 'active', '\\x00', '{}', '{{{}}}', now() - interval '{} seconds', "
        "{}, '{}', '{}')",
        id, org, grantee ? other : org, grantee ? org : other, resources, grantee_groups, ports,
        role, use_groups, age_s, refreshed ? "now()" : "NULL", endpoints, names));
    return id;
  }

  // Keeps the status beside the inputs, so a test can inspect a failed render as well. On failure
  // the result member keeps its default value.
  struct Out {
    Status err;
    grantRender out;
    rd::Org org;
    rd::Device dev;
  };
  // grantInputs for the device in a snapshot of the org, its org input
  // holding the policy inputs and one own CA.
  Out Render(const std::string& dev_id, std::vector<std::string> caps = {}) {
    Out r;
    // KORVEL_TRY and Fail both leave the lambda with the error, so a failure in loading the rows
    // and one in grantInputs reach the caller the same way, through err.
    Status st = core.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
      Snapshot snap;
      snap.Org = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      snap.Device = KORVEL_TRY(
          db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(dev_id)}));
      snap.Settings = KORVEL_TRY(Settings(ctx, tx));
      r.org.ID = org;
      r.org.CAs = {{.SHA = "own-ca", .State = "active", .PEM = ""}};
      // The policy inputs go in before grantInputs, which adds its rules to the same org input.
      // Tests count Rules exactly, so they also rely on the seeded org contributing no policy
      // rules of its own.
      KORVEL_TRY(policyInputs(ctx, tx, ParsedOrg(org), r.org));
      r.dev = {.ID = snap.Device.id,
               .Kind = snap.Device.kind,
               .Groups = snap.Device.groups,
               .Zone = snap.Device.zone,
               .Caps = std::move(caps)};
      auto got = grantInputs(core, ctx, tx, ParsedOrg(org), snap, r.org, r.dev);
      if (!got) return Fail(got.error());
      r.out = std::move(*got);
      return Ok();
    });
    r.err = st;
    return r;
  }
  // Keeps order and duplicates, so comparing the result with live checks the sorting and that no
  // CA was added twice.
  static std::vector<std::string> Shas(const std::vector<rd::Partner>& ps) {
    std::vector<std::string> out;
    for (const rd::Partner& p : ps) out.push_back(p.CASHA);
    return out;
  }
  // The host is written in hex: Addr(0x10) gives fd14:4fb8:20::10, which lies inside kAlloc.
  std::string Addr(int host) { return fmt::format("fd14:4fb8:20::{:x}", host); }

  // Serves as the registered allocation and as the CAs' network. Addr and several literals in the
  // tests repeat this prefix, so a change here has to be made there as well.
  static constexpr std::string_view kAlloc = "fd14:4fb8:20::/48";
  testing::FakeRegistry reg;
  std::string org;
  std::string partner = "org_partner1";
  std::vector<std::string> live;  // the partner's live CAs, sorted
  std::vector<std::string> pems;
  std::string retired;
};

// Two usable grants from one partner must merge into one set of CAs, one lighthouse and one zone.
// Of the names, only "www" and "shop" survive: the others have two addresses, state "internal", an
// address outside the /48, or text that isn't an address.
TEST_F(RenderGrants, GranteeEndpointGetsPartnerCAsLighthousesAndNames) {
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  PlaceDevice(ParsedDevice(dev), "user", "web");
  // The older grant carries the names; the newer, refreshed one the newest
  // endpoints; a third the device doesn't use.
  std::string names = fmt::format(R"([{{"label":"www","aaaa":["{0}"],"state":"public"}},)"
                                  R"({{"label":"two","aaaa":["{0}","{1}"],"state":"public"}},)"
                                  R"({{"label":"hidden","aaaa":["{0}"],"state":"internal"}},)"
                                  R"({{"label":"far","aaaa":["fd99::1"],"state":"gated"}},)"
                                  R"({{"label":"odd","aaaa":["not an address"],"state":"public"}},)"
                                  R"({{"label":"shop","aaaa":["{1}"],"state":"gated"}}])",
                                  Addr(0x10), Addr(0x11));
  // At 100 seconds this is the oldest grant. Its names win, but its "old:1" lighthouse must lose
  // to the refreshed grant below.
  Grant("grantee", "web", "{}", "[]",
        fmt::format(R"([{{"kind":"lighthouse","vpn_addr":"{}","underlay":["old:1"]}}])", Addr(1)),
        names, 100);
  // Of four endpoints one remains: fd99::9 is outside the partner's /48, "nope" doesn't parse, and
  // the last repeats Addr(2), so the underlay of the first entry stays. The name "later" must not
  // show up, as the older grant supplies the zone.
  Grant("grantee", "web", "{}", "[]",
        fmt::format(R"([{{"kind":"lighthouse","vpn_addr":"{0}","underlay":["192.0.2.1:4242"]}},)"
                    R"({{"vpn_addr":"fd99::9"}},{{"vpn_addr":"nope"}},)"
                    R"({{"kind":"relay","vpn_addr":"{0}","underlay":["other:1"]}}])",
                    Addr(2)),
        R"([{"label":"later","aaaa":["fd14:4fb8:20::20"],"state":"public"}])", 50, true);
  // The laptop carries "web", not "db", so this grant doesn't apply to it, although it was created
  // last.
  Grant("grantee", "db", "{}", "[]", "[]", "[]", 10);

  Out r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_EQ(Shas(r.org.Partners), live) << "each live CA once, the retired one left out";
  EXPECT_EQ(Shas(r.dev.Grants), live);
  EXPECT_EQ(r.org.Partners[0].Network.String(), kAlloc);
  EXPECT_EQ(r.org.Partners[0].Org, partner);
  ASSERT_EQ(r.dev.PartnerLighthouses.size(), 1u) << "the newest endpoints, inside the /48, once";
  EXPECT_EQ(r.dev.PartnerLighthouses[0].VPNAddr.String(), Addr(2));
  EXPECT_EQ(r.dev.PartnerLighthouses[0].Underlay, std::vector<std::string>{"192.0.2.1:4242"});
  EXPECT_TRUE(r.dev.PartnerLighthouses[0].Federation);
  EXPECT_EQ(r.dev.LighthouseInterval, 20);
  EXPECT_EQ(r.org.Rules.size(), 0u);
  EXPECT_TRUE(r.out.Proofs.empty()) << "no fork.peer_networks";
  EXPECT_EQ(r.out.PartnerTTL, std::chrono::hours(24));
  // Comparing the marshalled text also pins the key order, records before zone, and that names
  // keep the order they have in the grant.
  EXPECT_EQ(json::Marshal(r.out.Zones),
            fmt::format(R"([{{"records":[{{"name":"www","aaaa":["{}"],"state":"public"}},)"
                        R"({{"name":"shop","aaaa":["{}"],"state":"gated"}}],)"
                        R"("zone":"pa.{}"}}])",
                        Addr(0x10), Addr(0x11), protocol::kOrgZoneDomain))
      << "one zone for the partner, from the older grant";

  // With fork.peer_networks the device's partner CAs travel with proofs.
  Out fork = Render(dev, {"fork.peer_networks"});
  ASSERT_TRUE(fork.err) << Err(fork.err);
  ASSERT_EQ(fork.out.Proofs.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    registry::CAProof p;
    ASSERT_TRUE(json::Unmarshal(fork.out.Proofs[i].text, &p)) << fork.out.Proofs[i].text;
    EXPECT_EQ(p.org, partner);
  }
}

// The zone is still listed when its only name is refused, with records as null and not as an empty
// list; the two differ in the document.
TEST_F(RenderGrants, NamesThatAllFailGiveANullRecordList) {
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  PlaceDevice(ParsedDevice(dev), "user", "web");
  Grant("grantee", "web", "{}", "[]", "[]",
        R"([{"label":"hidden","aaaa":["fd14:4fb8:20::1"],"state":"internal"}])");
  Out r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_EQ(json::Marshal(r.out.Zones),
            fmt::format(R"([{{"records":null,"zone":"pa.{}"}}])", protocol::kOrgZoneDomain));
}

// The zone restriction concerns endpoints and mobiles alone: a lighthouse in "infra" keeps its
// partners while a mobile there gets none. "gone" is a zone the org doesn't have. One grant for
// "web" serves the whole table, since each device is placed with that group.
TEST_F(RenderGrants, UsersMachinesInTechsOnlyOrUnknownZonesGetNoPartnerInput) {
  Grant("grantee", "web");
  struct Case {
    std::string kind, zone;
    bool partners;
  } cases[] = {
      {"endpoint", "user", true},  {"endpoint", "tech", true},    {"mobile", "infra", false},
      {"endpoint", "gone", false}, {"lighthouse", "infra", true},
  };
  for (const Case& c : cases) {
    std::string dev = SeedDevice(ParsedOrg(org), "m", c.kind);
    PlaceDevice(ParsedDevice(dev), c.zone, "web");
    Out r = Render(dev, {"fork.peer_networks"});
    ASSERT_TRUE(r.err) << c.kind << "/" << c.zone << ": " << Err(r.err);
    EXPECT_EQ(r.org.Partners.empty(), !c.partners) << c.kind << "/" << c.zone;
    if (c.partners) continue;
    EXPECT_TRUE(r.dev.Grants.empty() && r.dev.PartnerLighthouses.empty() && r.out.Proofs.empty() &&
                r.out.Zones.empty() && r.org.Rules.empty())
        << c.zone;
    // Zero means the interval was left untouched, not set to the 20 seconds that go with partner
    // CAs.
    EXPECT_EQ(r.dev.LighthouseInterval, 0);
  }
}

// Two ports times two live CAs make four rules, with the ports in the outer loop. Rule 2, for
// example, is the udp range with live[0], and rule 3 the same range with live[1].
TEST_F(RenderGrants, GrantorDeviceGetsOneRulePerPortAndPartnerCA) {
  std::string dev = SeedDevice(ParsedOrg(org), "server");
  PlaceDevice(ParsedDevice(dev), "user");
  std::string other = SeedDevice(ParsedOrg(org), "gw", "gateway");
  std::string g = Grant("grantor", "eng", fmt::format(R"({{"devices":["{}"],"tags":["x"]}})", dev),
                        R"([{"port":"443","proto":"tcp"},{"port":"8000-8100","proto":"udp"}])");
  Out r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_EQ(Shas(r.dev.Grants), live);
  ASSERT_EQ(r.org.Rules.size(), 4u);
  // A single port arrives as the integer 443, while a range stays text.
  const rd::PortValue ports[] = {int64_t{443}, int64_t{443}, "8000-8100", "8000-8100"};
  for (size_t i = 0; i < 4; ++i) {
    const rd::Rule& rule = r.org.Rules[i];
    EXPECT_EQ(rule.ID, "grant:" + g);
    EXPECT_EQ(rule.Source, "grant:" + g);
    EXPECT_EQ(rule.Port, ports[i]) << i;
    EXPECT_EQ(rule.Proto, i < 2 ? "tcp" : "udp");
    EXPECT_EQ(rule.FromCA, live[i % 2]) << i;
    EXPECT_EQ(rule.FromGroups, std::vector<std::string>{"eng"});
    EXPECT_EQ(rule.ToDevices, std::vector<std::string>{dev});
    // The rule is aimed at the rendered device alone; a zone, group or kind target would open it
    // to machines the grant doesn't share.
    EXPECT_TRUE(rule.ToZones.empty() && rule.ToGroups.empty() && rule.ToKinds.empty());
  }
  EXPECT_EQ(r.dev.LighthouseInterval, 20);

  // A device the grant doesn't share gets the partners on the org, nothing more.
  Out not_served = Render(other);
  ASSERT_TRUE(not_served.err) << Err(not_served.err);
  // Partners on the org don't depend on the device being shared, but the device's own Grants do,
  // and the lighthouse interval follows those.
  EXPECT_EQ(Shas(not_served.org.Partners), live);
  EXPECT_TRUE(not_served.dev.Grants.empty() && not_served.org.Rules.empty());
  EXPECT_EQ(not_served.dev.LighthouseInterval, 0);
}

// The marker "korvel:partner-picks" isn't a group that peers carry, so the rule names a label made
// from the grant id instead, "korvel:share:" plus that id. One port and two CAs give two rules.
TEST_F(RenderGrants, PartnerPicksRulesNameTheShareLabel) {
  std::string dev = SeedDevice(ParsedOrg(org), "server");
  PlaceDevice(ParsedDevice(dev), "user");
  std::string g =
      Grant("grantor", "korvel:partner-picks", fmt::format(R"({{"devices":["{}"]}})", dev),
            R"([{"port":"22","proto":"tcp"}])");
  Out r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  ASSERT_EQ(r.org.Rules.size(), live.size());
  EXPECT_EQ(r.org.Rules[0].FromGroups, std::vector<std::string>{"korvel:share:" + g});
}

// The fedlighthouse receives both proofs with no capability and no grant of its own, because it
// goes by the org's partners. The endpoint has the capability but holds no partner CA here, hence
// zero; in the grantee test the same capability brings it one proof per CA.
TEST_F(RenderGrants, ProofsFollowTheKind) {
  Grant("grantor", "eng");  // shares nothing: the org's partners only
  struct Case {
    std::string kind;
    std::vector<std::string> caps;
    size_t proofs;
  } cases[] = {
      {"fedlighthouse", {}, 2},
      {"lighthouse", {"fork.peer_networks"}, 0},
      {"relay", {"fork.peer_networks"}, 0},
      {"endpoint", {"fork.peer_networks"}, 0},  // holds no partner CA itself
  };
  for (const Case& c : cases) {
    std::string dev = SeedDevice(ParsedOrg(org), "n", c.kind);
    PlaceDevice(ParsedDevice(dev), c.kind == "endpoint" ? "user" : "infra");
    Out r = Render(dev, c.caps);
    ASSERT_TRUE(r.err) << c.kind << ": " << Err(r.err);
    EXPECT_EQ(r.out.Proofs.size(), c.proofs) << c.kind;
  }
}

// The steps build on each other. The undecodable grant is added only after the partner_ttl cases,
// since it breaks each render that reads grants, and it stays in place to show that the last two
// renders don't read them.
TEST_F(RenderGrants, WhatIsSkippedAndWhatFails) {
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  PlaceDevice(ParsedDevice(dev), "user", "web");

  // A partner the registry doesn't know contributes nothing.
  Grant("grantee", "web", "{}", "[]", "[]", "[]", 0, false, "", "org_stranger");
  Out r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_TRUE(r.org.Partners.empty() && r.dev.Grants.empty());

  // partner_ttl: a duration text, else 24 hours; set also without grant input.
  struct Case {
    std::string value;
    Duration want;
  } ttls[] = {{R"("6h")", std::chrono::hours(6)}, {R"("soon")", std::chrono::hours(24)}};
  for (const Case& c : ttls) {
    // The value is JSON text, so the quotes inside the raw string belong to it. "soon" is a valid
    // JSON string but no duration, and therefore falls back to 24 hours.
    SetSetting(ParsedOrg(org), "partner_ttl", c.value);
    EXPECT_EQ(Render(dev).out.PartnerTTL, c.want) << c.value;
  }

  // A grant whose column doesn't decode fails the whole render.
  std::string bad = Grant("grantee", "web", "{}", "[]", R"({"not":"a list"})");
  // The endpoints column holds an object where a list is expected. This is an error and not a
  // skipped grant, and its text names the grant id and the column so the row can be found.
  r = Render(dev);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(Is(r.err.error(), kErrRenderInput));
  EXPECT_TRUE(r.err.error().text().starts_with(fmt::format("core: grant {} endpoints: ", bad)))
      << r.err.error().text();

  // Without a registry, or on the predecessor profile, grants aren't read.
  Grant("grantee", "web");
  auto registry = core.Registry;
  core.Registry = NoRegistry();
  r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_TRUE(r.org.Partners.empty());
  EXPECT_EQ(r.out.PartnerTTL, std::chrono::hours(24));
  // The registry is put back before the profile changes; otherwise the empty partner list below
  // could be due to the missing registry and would prove nothing about the profile.
  core.Registry = registry;
  Sql(fmt::format("UPDATE orgs SET render_profile = 'v0compat' WHERE id = '{}'", org));
  r = Render(dev);
  ASSERT_TRUE(r.err) << Err(r.err);
  EXPECT_TRUE(r.org.Partners.empty());
}

// The hook judges one given CA and reports its refusal codes, while partnerCAs lists the partner's
// admitted CAs. Both rest on the synced registry state.
TEST_F(RenderGrants, AdmissionHookAndPartnerCAs) {
  auto hook = admitHook(core, ctx, ParsedOrg(org), {"own-ca"});
  EXPECT_TRUE(hook({.Org = partner, .CASHA = live[0], .PEM = pems[0]}));
  // Seed 40 was never appended to the log, so the partner is right but the CA is unknown.
  Status stranger = hook({.Org = partner, .CASHA = "x", .PEM = CAPem(40)});
  EXPECT_EQ(Err(stranger), "admission: unregistered");
  // The certificate is registered, but to the partner and not to org_other. That yields two codes,
  // joined by a comma and a space in this order.
  Status wrong = hook({.Org = "org_other", .CASHA = "x", .PEM = pems[0]});
  EXPECT_EQ(Err(wrong), "admission: wrong_org, unregistered");

  auto state = RegistryState(core, ctx);
  ASSERT_TRUE(state) << Err(state);
  auto cas = partnerCAs(**state, partner, ParsedOrg(org), {}, Clock(core));
  ASSERT_TRUE(cas) << Err(cas);
  EXPECT_EQ(Shas(*cas), live);
  // Our own CA is never a partner's.
  auto own = partnerCAs(**state, partner, ParsedOrg(org), {live[0]}, Clock(core));
  ASSERT_TRUE(own) << Err(own);
  EXPECT_EQ(Shas(*own), std::vector<std::string>{live[1]});
  // Called directly, an unknown partner is an error with this text; grantInputs instead skips such
  // a grant and the render succeeds.
  EXPECT_EQ(Err(partnerCAs(**state, "org_stranger", ParsedOrg(org), {}, Clock(core))),
            "partner org_stranger isn't registered");
}

}  // namespace
}  // namespace korvel::core
