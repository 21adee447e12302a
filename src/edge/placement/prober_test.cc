/*
 * Runs the prober against a real database and real signed orgs, while the probe itself is
 * scripted: the results map says what each target answers, and runErr fails a whole run. Alarms
 * and notices are collected as strings, so their exact text can be compared. Pass runs one probe
 * pass and then moves the prober's clock on; the streaks are read back from the rows with SQL.
 */
#include "edge/placement/prober.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/org/test_org_signer.h"
#include "core/ports/testing/integrations.h"
#include "edge/placement/test_placement_fixture.h"

namespace korvel::edge::placement {
namespace {

using core::testing::Err;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the runner was handed on one call. A call stands for one org that got as far as probing, so
// calls.size() counts the orgs probed, summed over the passes.
struct Call {
  std::vector<probe::Target> targets;
  std::string pem;
  size_t cas = 0;
};

// The prober's alarms as "org|kind|text"; it raises no alarm by subject
// and holds none.
class ProbeAlarms final : public Alarms {
 public:
  explicit ProbeAlarms(std::vector<std::string>& out) : out_(out) {}
  void Alert(const Context&, const std::optional<OrgID>& org, std::string_view kind,
             std::string_view text) const override {
    // An alarm with no org prints an empty first field, as in "|edge.probe-silent|...".
    out_.push_back(fmt::format("{}|{}|{}", org, kind, text));
  }
  void AlertAs(const Context&, const std::optional<OrgID>&, std::string_view kind, std::string_view,
               std::string_view) const override {
    ADD_FAILURE() << "a subject for " << kind;
  }
  void Hold(const Context&, const std::optional<OrgID>&, std::string_view) const override {
    ADD_FAILURE() << "a held alarm";
  }

 private:
  std::vector<std::string>& out_;
};

// A pass on orgs the real signer made, with a scripted probe runner.
class ProberTest : public testing::PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the signer part starts; the same holds after live_signer.
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    if (HasFatalFailure()) return;
    core.Now = korvel::Clock();  // the signer's clock is the wall clock
    Status init = core::Init(core, ctx);
    ASSERT_TRUE(init) << Err(init);
    host = Host("relay");
    // The prober follows the fixture's clock while core uses the wall clock. Tests can thus age a
    // certificate for the prober without moving the signer's time.
    p.Now = [this] { return clock; };
    p.Alarms = std::make_shared<ProbeAlarms>(alarms);
    core::ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view text) {
          notices.push_back(fmt::format("{}|{}|{}", org, kind, text));
        };
    p.Run = [this](const Context&, const dadaze::engine::Logger&, const probe::Key&,
                   std::string_view pem, const std::vector<std::string>& cas,
                   const std::vector<probe::Target>& ts, Duration limit,
                   std::string_view listen) -> probe::Probed {
      EXPECT_EQ(limit, seconds(5));
      EXPECT_EQ(listen, "::");
      calls.push_back({.targets = ts, .pem = std::string(pem), .cas = cas.size()});
      if (!runErr.empty()) return {.err = Fail(runErr)};
      std::map<std::string, probe::Result> out;
      // Only the targets asked for are answered. One that isn't in the script gets no entry, which
      // the prober counts as a failed probe.
      for (const probe::Target& t : ts)
        if (auto it = results.find(t.Placement); it != results.end()) out[t.Placement] = it->second;
      return {.results = out, .err = Ok()};
    };
  }
  std::string NewSignedOrg() {
    auto made = core::CreateOrg(
        core, ctx,
        {.handle = fmt::format("pr{}", Serial()), .Actor = "operator:local", .OwnerLess = true});
    EXPECT_TRUE(made) << Err(made);
    return made ? made->id : "";
  }
  // A live hosted instance of the org: its placement id.
  std::string Hosted(const std::string& org, std::string_view kind, bool live = true) {
    std::string dev = SeedDevice(ParsedOrg(org), fmt::format("inst-{}", Serial()), kind);
    return SeedPlacement(ParsedOrg(org), live ? host : Host("lighthouse"), kind,
                         2000 + Serial() % 900, ParsedDevice(dev), live);
  }
  std::string DeviceOf(const std::string& plc) { return Col(plc, "device_id"); }
  // Reads as passes/fails/marked/round trip in ms/error, with '-' for null: "2/0/true/42/-" is a
  // target with two passes, its mark set and no error.
  std::string State(const std::string& plc) {
    return Value(fmt::format(
        "SELECT probe_passes || '/' || probe_fails || '/' || (probe_ok_since IS NOT NULL) || '/' "
        "|| coalesce(probe_rtt_ms::text, '-') || '/' || coalesce(probe_err, '-') FROM "
        "edge_placements WHERE id = '{}'",
        plc));
  }
  Status Pass() {
    Status st = p.Probe(ctx);
    // Moves on after the pass, so successive passes get different times. A test that sets the
    // clock to an exact moment calls p.Probe directly.
    clock += seconds(120);
    return st;
  }

  std::string host;
  Prober p{core};
  std::map<std::string, probe::Result> results;
  std::string runErr;
  std::vector<Call> calls;
  std::vector<std::string> alarms, notices;
  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};
};

const probe::Result kOK{.OK = true, .RTT = milliseconds(42)};

// Takes one org through two passes and four failures with three kinds of target side by side,
// because a mark bumps for a relay but not for a lighthouse, and a site relay reports by notice
// instead of alarm.
TEST_F(ProberTest, StreaksMarksAlarmsAndBumps) {
  std::string org = NewSignedOrg();
  std::string relay = Hosted(org, "relay"), lh = Hosted(org, "lighthouse"),
              waiting = Hosted(org, "lighthouse", false);
  std::string site = SeedRelay(ParsedOrg(org), "site-r");
  std::string row = SeedRelayRow(ParsedOrg(org), ParsedDevice(site), "203.0.113.7:4242");
  // The seeded row is put at zero so the site relay starts level with the placements.
  Sql(fmt::format("UPDATE site_relays SET probe_passes = 0, probe_fails = 0 WHERE id = '{}'", row));
  const std::string sitekey = "site:" + site;

  // Two passes in a row set the marks; the hosted relay bumps once.
  results = {{relay, kOK},
             {lh, {.OK = true, .RTT = milliseconds(7), .EchoSent = 3, .EchoReplies = 3}},
             {sitekey, kOK}};
  // The first pass brings 1/0 and no mark, so the generation must stand still; only the second may
  // move it.
  int64_t g0 = Gen(ParsedOrg(org));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(State(relay), "1/0/false/42/-");
  EXPECT_EQ(Gen(ParsedOrg(org)), g0);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(State(relay), "2/0/true/42/-");
  EXPECT_EQ(State(lh), "2/0/true/7/-");
  EXPECT_GT(Gen(ParsedOrg(org)), g0) << "the relay's mark bumps";
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> keys;
  for (const probe::Target& t : calls[0].targets) keys.push_back(t.Placement);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), waiting), 0) << "a placement not yet live";
  EXPECT_EQ(calls[0].cas, 1u);

  // Three failures clear the marks and raise once; a long error is cut at
  // a whole character within 300 bytes.
  std::string long_err = std::string(299, 'x') + "é and more";
  results = {{relay, {.Err = long_err}},
             {lh, {.Err = "no handshake answer within 5s"}},
             {sitekey, {.Err = "no handshake answer within 5s"}}};
  ASSERT_TRUE(Pass());
  ASSERT_TRUE(Pass());
  // Two failures leave the mark in place. The é fills bytes 300 and 301, so a cut at 300 would
  // split it and the stored text ends after 299.
  EXPECT_EQ(State(relay), fmt::format("0/2/true/-/{}", std::string(299, 'x')));
  EXPECT_TRUE(alarms.empty());
  int64_t g1 = Gen(ParsedOrg(org));
  ASSERT_TRUE(Pass());
  EXPECT_EQ(State(relay), fmt::format("0/3/false/-/{}", std::string(299, 'x')));
  std::string relay_v6 =
      Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", DeviceOf(relay)));
  std::string lh_v6 =
      Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", DeviceOf(lh)));
  std::string site_v6 =
      Value(fmt::format("SELECT host(v6_addr) FROM devices WHERE id = '{}'", site));
  // The alarms carry the error uncut, unlike the row. The site relay is absent from this list
  // because its failure goes out as a notice.
  std::vector<std::string> want = {
      fmt::format("{}|edge.relay-unreachable|relay {} (placement {}) failed 3 external probes in "
                  "a row at [198.51.100.7:{}]: {}",
                  org, relay_v6, relay, Col(relay, "port"), long_err),
      fmt::format("{}|edge.instance-unreachable|lighthouse {} (placement {}) failed 3 external "
                  "probes in a row at [198.51.100.7:{}]: no handshake answer within 5s",
                  org, lh_v6, lh, Col(lh, "port")),
  };
  // Alarms come in the order the devices are listed, which this check doesn't depend on.
  std::sort(want.begin(), want.end());
  std::sort(alarms.begin(), alarms.end());
  EXPECT_EQ(alarms, want);
  std::string notice = fmt::format(
      "site relay site-r ({}) failed 3 external probes in a row at "
      "[203.0.113.7:4242]: no handshake answer within 5s. It is out of the org's "
      "relay lists until it passes twice; check the site's port forward to it, on "
      "every WAN",
      site_v6);
  EXPECT_EQ(notices, std::vector<std::string>{org + "|edge.relay-unreachable|" + notice});
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "actor || ' ' || verb || ' ' || subject || ' ' || (detail->>'msg')"),
            "system:probe notice.edge.relay-unreachable " + site + " " + notice);
  EXPECT_GT(Gen(ParsedOrg(org)), g1) << "the relay and the site relay left the lists";
  int64_t g2 = Gen(ParsedOrg(org));
  // The stored count is 3 by now, so the fourth failure neither alarms nor bumps: there is no mark
  // left to clear.
  ASSERT_TRUE(Pass());
  EXPECT_EQ(Gen(ParsedOrg(org)), g2) << "nothing left the lists";
  EXPECT_EQ(alarms.size(), 2u) << "a fourth failure raises nothing more";
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(ProberTest, OrgsWithoutPlacementsAndFailingOrgs) {
  std::string bare = NewSignedOrg();
  std::string site = SeedRelay(ParsedOrg(bare), "site-only");
  // This org has a site relay with an address but no placed instance, so its list of targets stays
  // empty.
  SeedRelayRow(ParsedOrg(bare), ParsedDevice(site), "203.0.113.8:4242");
  std::string a = NewSignedOrg(), b = NewSignedOrg();
  std::string pa = Hosted(a, "relay"), pb = Hosted(b, "relay");
  results = {{pa, kOK}, {pb, kOK}};
  runErr = "boom";
  Status st = Pass();
  ASSERT_FALSE(st);
  // Both orgs appear, so the failure of one did not stop the other.
  EXPECT_EQ(st.error().text(), fmt::format("edge-probe: {}: boom; {}: boom", a, b));
  EXPECT_EQ(calls.size(), 2u) << "the org with only site relays is never probed";
  // An org without targets returns before the credential step, so no certificate is issued for it.
  EXPECT_EQ(
      Count(fmt::format("FROM issued_certs WHERE org_id = '{}' AND issuance_path = 'probe'", bare)),
      0);
  EXPECT_EQ(State(pa), "0/0/false/-/-") << "nothing recorded for a failed run";
}

TEST_F(ProberTest, CredentialReusedWhileOver120sRemain) {
  std::string org = NewSignedOrg();
  std::string plc = Hosted(org, "relay");
  results = {{plc, kOK}};
  ASSERT_TRUE(p.Probe(ctx));
  Time not_after = *ParseRFC3339(Value(fmt::format(
      "SELECT to_char(not_after AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM "
      "issued_certs WHERE org_id = '{}' AND issuance_path = 'probe' AND state = 'live'",
      org)));
  // At 121 s left, now plus the 120 s margin is one second short of the end, so the strict
  // comparison still holds; at 120 s it meets the end and fails.
  clock = not_after - seconds(121);
  ASSERT_TRUE(p.Probe(ctx));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].pem, calls[0].pem) << "121 s left: reused";
  clock = not_after - seconds(120);
  ASSERT_TRUE(p.Probe(ctx));
  EXPECT_NE(calls[2].pem, calls[0].pem) << "120 s left: replaced";
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(state, ',' ORDER BY state) FROM issued_certs "
                              "WHERE org_id = '{}' AND issuance_path = 'probe'",
                              org)),
            "live,superseded");
}

TEST_F(ProberTest, EchoStreaksAndTheSilentProbe) {
  std::string a = NewSignedOrg();
  std::string la = Hosted(a, "lighthouse");
  // The handshake succeeds and the echoes go unanswered, so the probe's own streak counts passes
  // while echo_fails climbs.
  probe::Result silent{.OK = true, .RTT = milliseconds(5), .EchoSent = 3, .EchoReplies = 0};
  results = {{la, silent}};
  auto echo = [&](const std::string& plc) {
    return Value(fmt::format(
        "SELECT echo_fails || '/' || (echo_ok_at IS NOT NULL) FROM edge_placements WHERE id = "
        "'{}'",
        plc));
  };
  // One org's silent lighthouse counts against its own streak.
  int64_t ga = Gen(ParsedOrg(a));
  // A single org doesn't reach the two-org rule, so its count goes 1, 2, 3, and the alarm comes
  // when the stored count was 2.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(echo(la), "3/false");
  EXPECT_EQ(Gen(ParsedOrg(a)), ga) << "a lighthouse's mark and echo streak bump nothing";
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].rfind(a + "|edge.instance-silent|lighthouse ", 0), 0u) << alarms[0];
  EXPECT_NE(alarms[0].find("answered none of 3 echoes inside the tunnel, 3 runs in a row"),
            std::string::npos);
  ASSERT_TRUE(Pass());
  EXPECT_EQ(alarms.size(), 1u) << "once per streak";

  // Two orgs all silent: no streak moves; the third such pass blames the probe.
  std::string b = NewSignedOrg();
  std::string lb = Hosted(b, "lighthouse");
  results[lb] = silent;
  alarms.clear();
  // The count of silent passes runs 1, 2, 3 and the alarm comes on the third. la stays at the 4 it
  // reached while it was the only org, and lb at 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Pass());
  EXPECT_EQ(echo(la), "4/false");
  EXPECT_EQ(echo(lb), "0/false");
  EXPECT_EQ(alarms, std::vector<std::string>{
                        "|edge.probe-silent|every hosted lighthouse in 2 orgs completed the "
                        "handshake but answered none of the echoes, 3 passes in a row: the "
                        "probe's own echo path is the suspect (its per-instance counters are "
                        "held)"});
  // One answer from one org lifts the hold: lb records it, and la's own streak goes on from 4 to
  // 5.
  results[lb].EchoReplies = 2;
  ASSERT_TRUE(Pass());
  EXPECT_EQ(echo(lb), "0/true");
  EXPECT_EQ(echo(la), "5/false");
}

}  // namespace
}  // namespace korvel::edge::placement

namespace korvel::edge::placement {
namespace {

// A site relay whose address changes while it is probed records nothing:
// no streak, no notice, no audit line.
TEST_F(ProberTest, ASiteRelayReaddressedMeanwhileRecordsNothing) {
  std::string org = NewSignedOrg();
  // Needed for the org to be probed at all: without a placed instance its site relays are left
  // out.
  Hosted(org, "relay");
  std::string site = SeedRelay(ParsedOrg(org), "site-m");
  std::string row = SeedRelayRow(ParsedOrg(org), ParsedDevice(site), "203.0.113.9:4242");
  // At 2 failures the next one would be the third and raise the notice, so its absence shows that
  // the result was dropped.
  Sql(fmt::format("UPDATE site_relays SET probe_passes = 0, probe_fails = 2 WHERE id = '{}'", row));
  // A copy, because p.Run is replaced next; calling p.Run from inside the new runner would call
  // itself.
  ProbeRunner scripted = p.Run;
  p.Run = [&, scripted](const Context& c, const dadaze::engine::Logger& l, const probe::Key& k,
                        std::string_view pem, const std::vector<std::string>& cas,
                        const std::vector<probe::Target>& ts, Duration limit,
                        std::string_view listen) {
    // The runner is called between the snapshot and the write, so the snapshot still holds the old
    // address when the result is recorded.
    Sql(fmt::format("UPDATE site_relays SET public_addr = '203.0.113.10:4242' WHERE id = '{}'",
                    row));
    return scripted(c, l, k, pem, cas, ts, limit, listen);
  };
  results = {{"site:" + site, {.Err = "no handshake answer within 5s"}}};
  ASSERT_TRUE(Pass());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = "
                              "'notice.edge.relay-unreachable'",
                              org)),
            0);
  // Both columns still hold what the row had before the pass.
  EXPECT_EQ(Value(fmt::format("SELECT probe_fails || ' ' || probe_err FROM site_relays WHERE id = "
                              "'{}'",
                              row)),
            "2 old");
}

}  // namespace
}  // namespace korvel::edge::placement
