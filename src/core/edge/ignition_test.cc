/*
 * Checks edge ignition from the small helpers up to the whole request. The first three tests are
 * tables over the MAC, host and partner-readiness helpers and need no database. The rest run on a
 * fixture that seeds an org, its current trust document and a site, then send requests and compare
 * the answers, the refusal texts and the rows left behind. State builds up inside a test: the
 * nodes ignited earlier hold the windows, MACs and hosts that later requests run into, so the
 * order of the calls decides the expected days. Two tests race a pair of threads to check the
 * locks and the unique index.
 */
#include "core/edge/ignition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/edge/test_edge_fixture.h"
#include "core/ports/edge_plane.h"
#include "edge/ignition/ignition.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/trust.h"

namespace korvel::core {
namespace {

using testing::Err;

// A sha256 digest is written as 64 hex digits, so 64 times 'a' has the right form.
const std::string kImage = "quay.io/korvel/site-node@sha256:" + std::string(64, 'a');

// Colons, dashes, dots and outer blanks all fall away before the twelve digits are judged. The
// all-zero address gets the same text as a malformed one, quoted as typed. The multicast refusal
// quotes the normalised form instead: 01:00:5e:00:00:01 parses well, and only the lowest bit of
// its first byte, 0x01, rules it out.
TEST(NodeMAC, Normalised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"02:ab:cd:ef:01:23", "02:AB:CD:EF:01:23"},
      {" 02-AB-CD-EF-01-23 ", "02:AB:CD:EF:01:23"},
      {"02ab.cdef.0123", "02:AB:CD:EF:01:23"},
      {"00:00:00:00:00:00",
       "refused by policy: MAC \"00:00:00:00:00:00\" (12 hex digits, e.g. 02:AB:CD:EF:01:23)"},
      {"02:AB:CD:EF:01",
       "refused by policy: MAC \"02:AB:CD:EF:01\" (12 hex digits, e.g. "
       "02:AB:CD:EF:01:23)"},
      {"02:AB:CD:EF:01:2G",
       "refused by policy: MAC \"02:AB:CD:EF:01:2G\" (12 hex digits, e.g. "
       "02:AB:CD:EF:01:23)"},
      {"01:00:5e:00:00:01",
       "refused by policy: MAC 01:00:5E:00:00:01 is multicast: a VM adapter needs a unicast MAC"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NormalizeMAC(c.in);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.in;
  }
  // Each round passes in the addresses made so far, so the last call sees 19 of them. The first
  // byte 02 has the locally administered bit set and the multicast bit clear.
  std::set<std::string> used;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> m = newNodeMAC(used);
    ASSERT_TRUE(m) << Err(m);
    EXPECT_TRUE(m->starts_with("02:")) << *m;
    EXPECT_TRUE(used.insert(*m).second) << "never one already used";
  }
}

// Outer blanks are trimmed first, so a host of blanks only counts as no host and is no error. The
// domain is cut at the first dot before the case is lowered: "HV01.lab.example.com" gives "hv01".
// A leading '-' or an inner blank is refused, with the text quoted as typed.
TEST(NodeHost, FirstLabelLowerCase) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"HV01.lab.example.com", "hv01"},
      {" hv_02 ", "hv_02"},
      {"-hv",
       "refused by policy: host \"-hv\" is not a hypervisor host's name (letters, digits, "
       "'_', '-'; up to 63, then any domain)"},
      {"hv 1",
       "refused by policy: host \"hv 1\" is not a hypervisor host's name (letters, "
       "digits, '_', '-'; up to 63, then any domain)"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalizeNodeHost(c.in);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.in;
  }
}

// The rows follow the order of the checks: status, then last check-in, then verdicts. The
// not-enrolled row also lacks a check-in, yet only the status is reported, and the dormant row has
// a fresh check-in and good verdicts, so the status alone refuses it. The age limit includes its
// end: 900 seconds, exactly 15m0s, is still ready, while 901 gives 15m1s and is not.
TEST(PartnerReady, FirstMatch) {
  Time now = FromUnixSeconds(1'900'000'000);
  using std::chrono::seconds;
  std::vector<PartnerVerdict> good = {{.doc = "config", .state = ConvergeState::kConverged},
                                      {.doc = "nft", .state = ConvergeState::kConverged}};
  // The converged nft document sits between two failing ones to show that the reason skips it and
  // joins the others in list order: "config DRIFT, node STALE".
  std::vector<PartnerVerdict> bad = {{.doc = "config", .state = ConvergeState::kDrift},
                                     {.doc = "nft", .state = ConvergeState::kConverged},
                                     {.doc = "node", .state = ConvergeState::kStale}};
  struct Case {
    std::string status;
    std::optional<Time> seen;
    std::vector<PartnerVerdict> verdicts;
    std::string want;  // "" when ready
  } cases[] = {
      {"not-enrolled", std::nullopt, {}, "status not-enrolled"},
      {"dormant", now, good, "status dormant"},
      {"active", std::nullopt, good, "never checked in"},
      {"active", now - seconds(900), good, ""},
      {"active", now - seconds(901), good, "last check-in 15m1s ago (more than 15m0s)"},
      {"active", now - seconds(965), good, "last check-in 16m5s ago (more than 15m0s)"},
      {"active", now, bad, "config DRIFT, node STALE"},
  };
  for (const Case& c : cases) {
    PartnerFact p{.name = "p", .status = c.status, .last_seen = c.seen, .verdicts = c.verdicts};
    auto [ready, why] = partnerReady(now, p);
    EXPECT_EQ(why, c.want) << c.status;
    EXPECT_EQ(ready, c.want.empty()) << c.status;
  }
}

// Each test starts with its own org, site and trust document, and the helpers below build requests
// that are valid as they stand, so a test changes only the field it is about.
class IgnitionTest : public testing::EdgeFixture {
 protected:
  // An org with a current trust document and a site with a LAN NIC.
  void SetUp() override {
    EdgeFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // check the seeding below would go on with a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    std::array<uint8_t, 32> seed;
    // A fixed seed makes the anchor key, and so its kid, the same in every run.
    seed.fill(7);
    protocol::Ed25519Signer anchor(protocol::Ed25519KeyFromSeed(seed));
    protocol::PublicKey pub = anchor.Public();
    protocol::TrustDoc doc{.pv = 1,
                           .org = org,
                           .epoch = 1,
                           .anchor = protocol::TrustKeyOf(pub.Alg, pub.Raw, Time{}),
                           .controller = {.id = "ctl_test1", .urls = {"https://control.example"}},
                           .not_before = "2026-01-01T00:00:00Z"};
    // Kept so that a test can compare it with the anchor in the answer's params.
    kid = doc.anchor.kid;
    Result<protocol::Envelope> env = protocol::Seal(anchor, "trust", json::Marshal(doc), false);
    ASSERT_TRUE(env) << Err(env);
    // The envelope is marshalled to text, and convert_to turns that into the bytes the column
    // takes. The controller id and epoch repeat those inside the sealed document.
    Sql(fmt::format(
        "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES ('{}', 1, "
        "convert_to('{}', 'UTF8'), 'ctl_test1', 'current')",
        org, env->Marshal()));
    site = Site("hq", "'eth1'");
  }
  std::string Site(std::string_view slug, std::string_view nic) {
    std::string id = NewID("site");
    Sql(
        fmt::format("INSERT INTO sites (org_id, id, slug, lan_cidrs, lan_iface) VALUES ('{}', "
                    "'{}', '{}', '{{10.1.0.0/24}}', {})",
                    org, id, slug, nic));
    return id;
  }
  // Window, MAC and host stay empty, which leaves the window and the MAC for ignition to choose
  // and records no host.
  EdgeIgnitionReq Gateway(std::string_view name) {
    return {.org = ParsedOrg(org),
            .kind = "gateway",
            .name = std::string(name),
            .site = "hq",
            .image = kImage,
            .control_url = "https://control.example",
            .actor = "user:u1",
            .actor_role = "admin"};
  }
  // The site has to be cleared, since a relay request that names one is refused.
  EdgeIgnitionReq Relay(std::string_view name) {
    EdgeIgnitionReq r = Gateway(name);
    r.kind = "relay";
    r.site.clear();
    return r;
  }
  // The answer as JSON, or the error's text.
  std::string Ignite(const EdgeIgnitionReq& req) {
    Result<EdgeIgnitionResp> r = EdgeIgnition(core, ctx, req);
    return r ? json::Marshal(*r) : r.error().text();
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failure here is recorded
  // but does not stop the test. Callers that read the answer assert on it first.
  Result<EdgeIgnitionResp> Must(const EdgeIgnitionReq& req) {
    Result<EdgeIgnitionResp> r = EdgeIgnition(core, ctx, req);
    EXPECT_TRUE(r) << Err(r);
    return r;
  }
  // Reads the table itself, so a test can tell what was recorded from what an answer said.
  std::string WindowOf(std::string_view name) {
    return Value(fmt::format(
        "SELECT day || ' ' || start_time FROM node_windows WHERE org_id = '{}' AND name = '{}'",
        org, name));
  }

  std::string org, site, kid;
};

// Covers requests that are refused before anything is recorded. The unknown site and the site
// without a NIC are found out only by looking the site up; the final count covers them as well.
TEST_F(IgnitionTest, RefusedBeforeTheDatabase) {
  struct Case {
    std::string what;
    EdgeIgnitionReq req;
    std::string want;
  };
  // Every case starts from a fresh valid gateway request and changes one field, so the refusal can
  // have only that cause. Turning the kind into relay is enough for the "relay site" case, because
  // the site "hq" is still set.
  auto with = [&](auto change) {
    EdgeIgnitionReq r = Gateway("gw1");
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"kind", with([](auto& r) { r.kind = "endpoint"; }),
       "refused by policy: edge ignition is for a gateway or a site relay"},
      {"role", with([](auto& r) { r.actor_role = "tech"; }),
       "refused by policy: edge ignition is for an Owner or an Admin"},
      {"public", with([](auto& r) { r.public_addr = "203.0.113.7:4242"; }),
       "refused by policy: only a site relay declares a public address (--public)"},
      {"window", with([](auto& r) { r.window = "Tuesday"; }),
       "refused by policy: window \"Tuesday\" (e.g. \"Tue 03:00\", UTC)"},
      {"window time", with([](auto& r) { r.window = "Tue 3:00"; }),
       "refused by policy: window \"Tue 3:00\" (e.g. \"Tue 03:00\", UTC)"},
      {"mac", with([](auto& r) { r.mac = "00-00-00-00-00-00"; }),
       "refused by policy: MAC \"00-00-00-00-00-00\" (12 hex digits, e.g. 02:AB:CD:EF:01:23)"},
      {"no site", with([](auto& r) { r.site.clear(); }),
       "refused by policy: a gateway names its site (--site)"},
      {"relay site", with([](auto& r) { r.kind = "relay"; }),
       "refused by policy: a site relay takes no site"},
      {"unknown site", with([](auto& r) { r.site = "nowhere"; }), "not found: site nowhere"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ignite(c.req), c.want) << c.what;
  Site("bare", "NULL");
  EXPECT_EQ(Ignite(with([](auto& r) { r.site = "bare"; })),
            "refused by policy: site bare has no LAN NIC: korvel site set --site bare --lan_iface "
            "<nic>");
  // Several refusals come from different stages, and none of them may leave a window row behind.
  EXPECT_EQ(Count(fmt::format("FROM node_windows WHERE org_id = '{}'", org)), 0);
}

// Follows two gateways of one site, which are pair partners, through first creation, a clash, a
// re-creation and a relay beside them.
TEST_F(IgnitionTest, WindowsOfAPair) {
  Result<EdgeIgnitionResp> first = Must(Gateway("gw1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->window.Day + " " + first->window.Start, "Tue 03:00");
  EXPECT_EQ(first->params.image, "") << "the image is in the document only";
  EXPECT_EQ(first->params.anchor, kid);
  EXPECT_EQ(first->params.site, site);
  EXPECT_EQ(first->params.lan_iface, "eth1");
  EXPECT_TRUE(first->mac.starts_with("02:")) << first->mac;
  EXPECT_TRUE(edge::ignition::Check(first->ignition)) << "a document the node's check accepts";
  // A gateway without partners or host peers still carries both lists, as [] and not as null or a
  // missing key.
  std::string js = json::Marshal(first->facts);
  EXPECT_NE(js.find(R"("partners":[],"lan_cidrs":["10.1.0.0/24"],"host_peers":[])"),
            std::string::npos)
      << js;
  EXPECT_EQ(json::Marshal(first->params).find("\"image\""), std::string::npos);
  // Exactly one infra code exists after one ignition, bound to both the node's name and its site.
  EXPECT_EQ(Count(fmt::format("FROM join_codes WHERE org_id = '{}' AND kind = 'infra' AND "
                              "bound_name = 'gw1' AND bound_site = '{}'",
                              org, site)),
            1);

  // The partner gw1 holds Tue 03:00, so the pick moves on to the next candidate, Thu 03:00.
  Result<EdgeIgnitionResp> second = Must(Gateway("gw2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->window.Day + " " + second->window.Start, "Thu 03:00");
  ASSERT_EQ(second->facts.partners.size(), 1u);
  const PartnerFact& p = second->facts.partners[0];
  EXPECT_EQ(p.name, "gw1");
  // Ignition alone enrols nothing: gw1 has a window record but no device yet, so it is listed with
  // its window and is not ready.
  EXPECT_EQ(p.status, "not-enrolled");
  ASSERT_TRUE(p.window);
  EXPECT_EQ(p.window->Day, "Tue");
  EXPECT_FALSE(p.ready);

  EdgeIgnitionReq overlap = Gateway("gw2");
  // Half an hour after gw1's start, so the clash is found by comparing spans and not only equal
  // starts.
  overlap.window = "Tue 03:30";
  EXPECT_EQ(Ignite(overlap),
            "refused by policy: window Tue 03:30 overlaps a peer's (Tue 03:00): pair members, and "
            "nodes on one host, never update together");
  EXPECT_EQ(WindowOf("gw2"), "Thu 03:00") << "a refusal records nothing";

  // A re-create without a window picks again, its own window counting for
  // nothing.
  Result<EdgeIgnitionResp> again = Must(Gateway("gw1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->window.Day, "Tue");
  EXPECT_EQ(again->mac, first->mac) << "the recorded MAC stays";

  // A relay is no gateway's partner, but the gateways carry no host: the
  // first pass keeps clear of their windows too.
  Result<EdgeIgnitionResp> relay = Must(Relay("r1"));
  ASSERT_TRUE(relay);
  // Tue is gw1's and Thu is gw2's, which leaves Sat as the next candidate.
  EXPECT_EQ(relay->window.Day, "Sat");
  // A relay has no site, so the prefixes are absent altogether, not an empty list.
  EXPECT_FALSE(relay->facts.lan_cidrs);
}

// The recorded MAC belongs to the name: another MAC for gw1 is refused, and gw1's MAC is refused
// for another name.
TEST_F(IgnitionTest, MACsAreKeptPerName) {
  Result<EdgeIgnitionResp> first = Must(Gateway("gw1"));
  ASSERT_TRUE(first);
  EdgeIgnitionReq other = Gateway("gw1");
  other.mac = "02:00:00:00:00:99";
  EXPECT_EQ(Ignite(other), fmt::format("refused by policy: MAC 02:00:00:00:00:99 is not gw1's "
                                       "recorded MAC {}: that VM is not the recorded node",
                                       first->mac));
  // The same address in lower case with dashes must pass, which shows that it is normalised before
  // it is compared with the record.
  std::string typed = first->mac;
  std::ranges::replace(typed, ':', '-');
  std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return std::tolower(c); });
  other.mac = typed;
  EXPECT_TRUE(Must(other));
  EdgeIgnitionReq taken = Relay("r1");
  taken.mac = first->mac;
  EXPECT_EQ(
      Ignite(taken),
      fmt::format("refused by policy: MAC {} is already another node's in this org", first->mac));
}

// A recorded host is kept when a request names none, refused when it names another, and replaced
// only with move_host. Names are compared as first labels in lower case, so "HV01.lab.example" is
// recorded as "hv01".
TEST_F(IgnitionTest, HostsAndHostPeers) {
  EdgeIgnitionReq gw = Gateway("gw1");
  gw.host = "HV01.lab.example";
  Result<EdgeIgnitionResp> first = Must(gw);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "hv01");
  gw.host = "hv02";
  EXPECT_EQ(Ignite(gw),
            "refused by policy: gw1 is recorded on host hv01, not hv02: if the node moved, mint "
            "with --move_host (the helper: -MoveHost)");
  gw.host = "";
  Result<EdgeIgnitionResp> kept = Must(gw);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->host, "hv01");

  // A relay on the same host is a host peer: its window avoids the gateway's.
  EdgeIgnitionReq r = Relay("r1");
  r.host = "hv01";
  Result<EdgeIgnitionResp> relay = Must(r);
  ASSERT_TRUE(relay);
  // gw1 was given Tue and shares hv01 with this relay, so Tue is skipped although the two are no
  // pair.
  EXPECT_EQ(relay->window.Day, "Thu");
  ASSERT_EQ(relay->facts.host_peers.size(), 1u);
  EXPECT_EQ(relay->facts.host_peers[0].name, "gw1");

  gw.host = "hv02";
  // The same change of host that was refused above now goes through.
  gw.move_host = true;
  Result<EdgeIgnitionResp> moved = Must(gw);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->host, "hv02");
}

// The pick has two passes. The first avoids the windows of host-less nodes too, because they might
// share the host; the second, used when no candidate is left, avoids only true peers.
TEST_F(IgnitionTest, HostlessNodesOnlyInTheFirstPass) {
  // The org's first node, a relay, takes Tue; a gateway that is no peer of
  // it still skips Tue while the relay has no host.
  Result<EdgeIgnitionResp> r1 = Must(Relay("r1"));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->window.Day, "Tue");
  Result<EdgeIgnitionResp> gw = Must(Gateway("gw1"));
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->window.Day, "Thu");
  // Host-less relays on every candidate day: the second pass avoids only
  // the gateway's peers.
  for (std::string_view day : {"Thu", "Sat", "Mon", "Wed", "Fri", "Sun"}) {
    std::string name = "r-" + std::string(day);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    EdgeIgnitionReq r = Relay(name);
    r.window = fmt::format("{} 03:00", day);
    ASSERT_TRUE(Must(r)) << day;
  }
  Result<EdgeIgnitionResp> gw2 = Must(Gateway("gw2"));
  ASSERT_TRUE(gw2);
  // The relay r1 still sits on Tue, but it is no peer of gw2, and gw2's only partner holds Thu.
  EXPECT_EQ(gw2->window.Day, "Tue") << "the first candidate no peer holds";
}

// Two ignitions of one pair at once never pick the same window: the pair
// lock serialises them.
TEST_F(IgnitionTest, ConcurrentPairMembersGetTwoWindows) {
  std::array<std::string, 2> got;
  // Each thread writes its own slot and the slots are read after both joins, so the array needs no
  // lock. An error's text lands in the slot and shows up in the comparison.
  std::thread a([&] {
    Result<EdgeIgnitionResp> r = EdgeIgnition(core, ctx, Gateway("gw1"));
    got[0] = r ? r->window.Day : r.error().text();
  });
  std::thread b([&] {
    Result<EdgeIgnitionResp> r = EdgeIgnition(core, ctx, Gateway("gw2"));
    got[1] = r ? r->window.Day : r.error().text();
  });
  a.join();
  b.join();
  // Either thread may win Tue, so the days are sorted first; "Thu" sorts before "Tue".
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0] + " " + got[1], "Thu Tue");
}

// Nodes of different pairs on different hosts take no common lock: two
// asking for one MAC at once meet the database's unique index, and the
// loser gets the same refusal as a later request would.
TEST_F(IgnitionTest, ConcurrentSameMAC) {
  std::array<std::string, 2> got;
  // A gateway and a relay are no pair, and the hosts differ, so neither lock makes one request
  // wait for the other.
  auto ask = [&](int i, EdgeIgnitionReq req) {
    req.mac = "02:11:22:33:44:55";
    req.host = i == 0 ? "hva" : "hvb";
    Result<EdgeIgnitionResp> r = EdgeIgnition(core, ctx, req);
    got[i] = r ? "ok" : r.error().text();
  };
  std::thread a(ask, 0, Gateway("gw1"));
  std::thread b(ask, 1, Relay("r1"));
  a.join();
  b.join();
  // Either request may win. "ok" sorts before "refused", so the winner always ends up in the first
  // slot.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], "ok");
  EXPECT_EQ(got[1],
            "refused by policy: MAC 02:11:22:33:44:55 is already another node's in this org");
}

// The declared address comes back in the answer and is also stored for the relay.
TEST_F(IgnitionTest, RelayPublicAddressIsDeclared) {
  EdgeIgnitionReq r = Relay("r1");
  r.public_addr = "203.0.113.7:4242";
  Result<EdgeIgnitionResp> got = Must(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->public_, "203.0.113.7:4242");
  EXPECT_EQ(Rows(ParsedOrg(org)), "r1 203.0.113.7:4242");
  r.public_addr = "10.0.0.1:4242";
  EXPECT_NE(Ignite(r).find("refused by policy"), std::string::npos);
}

}  // namespace
}  // namespace korvel::core
