/*
 * Runs Restart, Replace and restartStuck against a test database holding one org with a serving
 * lighthouse on each of two hosts. The set-up leaves a state in which a restart is allowed, and
 * the tests then break one condition at a time and compare the whole refusal text. Host reports,
 * SQL updates and a settable clock stand for what hosts and time would do. The remaining tests
 * follow the stored results: restart numbers, audit rows, notices and the live mark.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/placement_kind.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "edge/placement/reconciler.h"
#include "edge/placement/test_placement_fixture.h"

namespace korvel::edge::placement {
namespace {

using core::testing::Err;
using testing::kImageA;

// The requests Req builds are for the instance on the first host; the second lighthouse is what
// lets them pass without an acknowledgement.
class RestartTest : public testing::PlacementFixture {
 protected:
  void SetUp() override {
    PlacementFixture::SetUp();
    // A skip or fatal failure in the base set-up only leaves that function, so it has to be
    // checked before its database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // No test here runs a pass, and Replace gets through without a release gate.
    releases.reset();
    core::ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
    a = Host();
    b = Host();
    // fmt turns the doubled braces into single ones, which gives a Postgres array with one
    // capability. Restart refuses a host without it.
    Sql(fmt::format("UPDATE devices SET caps = '{{edge.restart.v1}}' WHERE id IN ('{}', '{}')", a,
                    b));
    org = SeedOrg();
    p = Serving(ParsedOrg(org), a, kImageA);
    q = Serving(ParsedOrg(org), b, kImageA);
    dev = Col(p, "device_id");
    // Restart also wants a non-empty restart_result from the host, so each host first reports one,
    // with no restart handled yet.
    Baseline(a, p, 0);
    Baseline(b, q, 0);
  }
  // The host reports the placement running with a restart result.
  void Baseline(const std::string& host, const std::string& plc, int64_t seq,
                std::string_view result = "baseline") {
    Instance(host, plc,
             fmt::format(R"({{"placement":"{}","state":"running","restart_seq":{},)"
                         R"("restart_result":"{}"}})",
                         plc, seq, result));
  }
  // The role also picks the actor, which lets OrgRoleLimits find the org role's audit rows by
  // "user:usr_1".
  RestartReq Req(bool org_role = false, bool ack = false, std::string kind = "lighthouse") {
    return {.Org = ParsedOrg(org),
            .Device = NamedDevice(dev),
            .Kind = kind,
            .AckOnlyLive = ack,
            .Ref = "r1",
            .Actor = org_role ? "user:usr_1" : "operator:local",
            .OrgRole = org_role};
  }
  // Folds success and refusal into one string, "ok 1" or the error's text, so a single comparison
  // covers both.
  std::string Restart(const RestartReq& r) {
    Reconciler rec = Rec();
    Result<RestartResult> out = rec.Restart(ctx, r);
    return out ? fmt::format("ok {}", out->seq) : out.error().text();
  }
  std::string a, b, org, p, q, dev;
  std::vector<std::string> notices;
};

// Each case undoes its change before the next. lockTarget stops at the first failed check, so a
// leftover would hide the refusal meant to be tested.
TEST_F(RestartTest, RefusalsOfTheTarget) {
  std::string h = HandleOf(ParsedOrg(org));
  std::string relay_host = Host("relay");
  std::string r = Serving(ParsedOrg(org), relay_host, kImageA, "relay");
  std::string rdev = Col(r, "device_id");
  // The device is a real placement of the org, so only the kind that was asked for is wrong.
  EXPECT_EQ(Restart({.Org = ParsedOrg(org),
                     .Device = NamedDevice(rdev),
                     .Kind = "lighthouse",
                     .Actor = "operator:local"}),
            fmt::format("refused by policy: {} is a relay, not a lighthouse", rdev));
  EXPECT_EQ(Restart(Req(false, false, "splash")),
            "refused by policy: kind must be lighthouse, fedlighthouse or relay");
  // The request names a lighthouse's device, yet the role's refusal comes back: the kind is judged
  // before the device is looked up.
  EXPECT_EQ(Restart(Req(true, false, "relay")),
            "refused by policy: an Owner or Admin restarts the org's hosted lighthouses only: ask "
            "Korvel for a federation lighthouse or relay");
  EXPECT_EQ(Restart({.Org = ParsedOrg(org),
                     .Device = NamedDevice("dev_NONE"),
                     .Kind = "lighthouse",
                     .Actor = "operator:x"}),
            fmt::format("refused by policy: dev_NONE isn't a placed instance of {}: edge restart "
                        "never touches anything else",
                        h));

  // Another kind in a rollout refuses both actions.
  Sql(fmt::format("UPDATE edge_placements SET rollout_state = 'direct' WHERE id = '{}'", r));
  // The relay is the one in a rollout while the request is for a lighthouse, which shows that the
  // check spans kinds.
  EXPECT_EQ(Restart(Req()),
            fmt::format("refused by policy: {} has a placement in a rollout (direct): wait for it "
                        "to finish",
                        h));
  Reconciler rec = Rec();
  auto rep = rec.Replace(ctx, {.Org = ParsedOrg(org),
                               .Device = NamedDevice(dev),
                               .Kind = "lighthouse",
                               .Actor = "operator:local"});
  // Same text as for Restart, since both get it from lockTarget.
  EXPECT_EQ(Err(rep), fmt::format("refused by policy: {} has a placement in a rollout (direct): "
                                  "wait for it to finish",
                                  h));
  Sql(fmt::format("UPDATE edge_placements SET rollout_state = 'idle' WHERE id = '{}'", r));

  // The other lighthouse not running refuses, acknowledged or not.
  Instance(b, q, fmt::format(R"({{"placement":"{}","state":"failed"}})", q));
  std::string other = fmt::format(
      "refused by policy: another lighthouse of {} isn't live and running: wait for it (or "
      "re-place that one first)",
      h);
  // The acknowledgement is set and changes nothing, because lockTarget is never given it.
  EXPECT_EQ(Restart(Req(false, true)), other);
  Baseline(b, q, 0);

  // Not live; an unusable host.
  Sql(fmt::format("UPDATE edge_placements SET live_since = NULL WHERE id = '{}'", p));
  EXPECT_EQ(Restart(Req()), fmt::format("refused by policy: {} isn't live (revoked, or a re-place "
                                        "in flight): wait for it",
                                        dev));
  // The live mark is checked before the host, so it has to be back for the next refusal to show.
  Sql(fmt::format("UPDATE edge_placements SET live_since = now() WHERE id = '{}'", p));
  Reports(a, fmt::format(R"([{{"placement":"{}","state":"running","restart_result":"ok"}}])", p),
          1801);
  EXPECT_EQ(Restart(Req()),
            fmt::format("refused by policy: {}'s edge host {} isn't usable (not active or not "
                        "reporting): nothing would restart it",
                        dev, a));
  Baseline(a, p, 0);
  // The host must be usable again for the last case, which lies behind that check.
  Reports(a, fmt::format(R"([{{"placement":"{}","state":"running","restart_result":"ok"}}])", p));

  // A hosted instance on its own org's host isn't one.
  Sql(fmt::format("UPDATE edge_hosts SET org_id = '{}' WHERE device_id = '{}'", org, a));
  EXPECT_EQ(Restart(Req()), fmt::format("refused by policy: {} runs on its org's own edge host: it "
                                        "isn't a hosted instance",
                                        dev));
  // With the host still belonging to the org itself, the next case would stop at the own-host
  // refusal.
  Sql(fmt::format("UPDATE edge_hosts SET org_id = '{}' WHERE device_id = '{}'", op, a));

  // A host without restarts: the rebuild text.
  Sql(fmt::format("UPDATE devices SET caps = '{{}}' WHERE id = '{}'", a));
  // The host still reports a restart result of "ok", so the empty capability list alone causes
  // this refusal.
  EXPECT_EQ(Restart(Req()), fmt::format("refused by policy: {}'s edge host {} predates restarts: "
                                        "it needs its host rebuild (RUNBOOK §17)",
                                        dev, a));
  // The count takes in the refused Replace above as well as the restarts.
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb LIKE 'edge.placement.%'", org)), 0)
      << "a refusal stores nothing";
}

TEST_F(RestartTest, OperatorRestartAndOnlyLiveAck) {
  std::string h = HandleOf(ParsedOrg(org));
  EXPECT_EQ(Restart(Req()), "ok 1");
  EXPECT_EQ(Col(p, "restart_seq"), "1");
  // The keys come back in jsonb's own order, shorter ones first, not in the order of the struct's
  // fields.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || detail::text"),
            fmt::format("operator:local edge.placement.restart {{\"ref\": \"r1\", \"seq\": 1, "
                        "\"kind\": \"lighthouse\", \"device\": \"{}\", \"ack_only_live\": false}}",
                        dev));
  std::string msg = fmt::format(
      "Korvel (the edge operator) asked for a restart of lighthouse {} (restart 1); its host "
      "restarts it in place at its next check-in",
      dev);
  // Comparing the whole list also shows that exactly one notice went out.
  EXPECT_EQ(notices, std::vector<std::string>{org + " edge-restart " + msg});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "edge.instance-restart");

  // While p's restart is in flight, q's restart waits.
  std::string qdev = Col(q, "device_id");
  // The first lighthouse is still reported as running, with restart 1 asked and 0 handled, so only
  // the in-flight check holds this one back.
  EXPECT_EQ(Restart({.Org = ParsedOrg(org),
                     .Device = NamedDevice(qdev),
                     .Kind = "lighthouse",
                     .Actor = "operator:local"}),
            fmt::format("refused by policy: a restart of {}'s lighthouse is in flight: wait for "
                        "it (at most 5m0s)",
                        h));

  // The only live lighthouse: the operator needs the ack; an org role never.
  Sql(fmt::format("DELETE FROM edge_placements WHERE id = '{}'", q));
  // Its own restart 1 is still unhandled here, but that isn't the refusal: only siblings' restarts
  // are looked at.
  EXPECT_EQ(Restart(Req()), fmt::format("refused by policy: {} is {}'s only live lighthouse: its "
                                        "devices lose it while it restarts (pass ack_only_live to "
                                        "go ahead)",
                                        dev, h));
  // Goes through while restart 1 is pending and takes the next number.
  EXPECT_EQ(Restart(Req(false, true)), "ok 2");
  // The flag is refused before the count of other lighthouses; the request below, without the
  // flag, reaches that count.
  EXPECT_EQ(Restart(Req(true, true)),
            "refused by policy: ack_only_live is the operator's: an org's only serving lighthouse "
            "is never restarted by its own Admins");
  EXPECT_EQ(Restart(Req(true)),
            fmt::format("refused by policy: {} has no other serving lighthouse: a restart would "
                        "leave its devices with none (ask Korvel)",
                        h));
}

TEST_F(RestartTest, OrgRoleLimits) {
  std::string h = HandleOf(ParsedOrg(org));
  // The host goes on reporting this lighthouse as running, so lockTarget accepts it and the probe
  // check is what refuses.
  Sql(fmt::format("UPDATE edge_placements SET probe_fails = 1 WHERE id = '{}'", q));
  EXPECT_EQ(Restart(Req(true)),
            fmt::format("refused by policy: {}'s other lighthouse is failing the external probe: "
                        "wait until it passes",
                        h));
  Sql(fmt::format("UPDATE edge_placements SET probe_fails = 0 WHERE id = '{}'", q));
  // An assertion, because the times below are worked out from the audit row this restart writes.
  ASSERT_EQ(Restart(Req(true)), "ok 1");
  EXPECT_EQ(notices.size(), 1u);
  // An org role's notice names the actor, where the operator's has fixed words.
  EXPECT_TRUE(notices[0].find(" user:usr_1 asked for a restart") != std::string::npos);
  // The expected time is worked out in SQL, from the audit row plus ten minutes, and cut to whole
  // seconds as the refusal's text is.
  std::string first = Value(
      fmt::format("SELECT to_char((max(ts) + interval '10 minutes') AT TIME ZONE 'UTC', "
                  "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM audit WHERE org_id = '{}' AND verb = "
                  "'edge.placement.restart'",
                  org));
  // The limit counts from the audit's time, the database's; the test clock
  // is set from it, since a loaded machine may take seconds to get here.
  const Time audited{std::chrono::seconds(std::stoll(Value(
      fmt::format("SELECT floor(extract(epoch FROM max(ts)))::bigint FROM audit WHERE org_id = "
                  "'{}' AND verb = 'edge.placement.restart'",
                  org))))};
  // Nine minutes after the restart, one short of the window.
  clock = audited + std::chrono::seconds(9 * 60);
  EXPECT_EQ(Restart(Req(true)),
            fmt::format("refused by policy: at most 1 restart per 10m0s per org: the next is "
                        "allowed after {}",
                        first));
  EXPECT_EQ(Restart(Req()), "ok 2") << "the operator's restarts don't count";
  clock = audited + std::chrono::seconds(10 * 60 + 1);  // past the audit's fraction of a second
  Baseline(a, p, 2, "ok");
  // The number runs on past the operator's restart 2, although the limit left that one out.
  EXPECT_EQ(Restart(Req(true)), "ok 3");

  // Six org-role restarts in 24 h: the seventh waits for the sixth newest plus 24 h.
  Sql(
      fmt::format("UPDATE audit SET ts = ts - interval '1 hour' WHERE org_id = '{}' AND verb = "
                  "'edge.placement.restart'",
                  org));
  // With the two org-role restarts moved back an hour, these four copies make six. Each copies the
  // first one, as the lowest id stays the same, and lies 2, 3, 4 or 5 hours before it. The newest
  // is then over an hour old, so the ten-minute limit passes and the daily one answers.
  for (int i = 0; i < 4; ++i)
    Sql(fmt::format(
        "INSERT INTO audit (org_id, actor, verb, subject, detail, ts, prev_hash, hash) "
        "SELECT org_id, actor, verb, subject, detail, ts - interval '{} hours', prev_hash, "
        "hash FROM audit WHERE org_id = '{}' AND actor = 'user:usr_1' ORDER BY id "
        "LIMIT 1",
        i + 2, org));
  // Skipping five rows, newest first, gives the sixth newest, the entry orgRoleChecks reads at
  // index 5.
  std::string sixth = Value(fmt::format(
      "SELECT to_char((ts + interval '24 hours') AT TIME ZONE 'UTC', "
      "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM audit WHERE org_id = '{}' AND verb = "
      "'edge.placement.restart' AND actor = 'user:usr_1' ORDER BY ts DESC OFFSET 5 LIMIT 1",
      org));
  Baseline(a, p, 3, "ok");
  EXPECT_EQ(Restart(Req(true)),
            fmt::format("refused by policy: at most 6 restarts per 24 h per org: the next is "
                        "allowed after {}",
                        sixth));
}

TEST_F(RestartTest, StuckRestartMessages) {
  // Host and row are built by hand, since restartStuck works from its arguments alone.
  hostState h{.host = {.Device = a}};
  row r{.id = p,
        .host_id = a,
        .kind = PlacementKind::kLighthouse,
        .name = "lh-1",
        .restart_seq = 2,
        .restart_requested_at = clock};
  // Restart 2 was asked for and the host has handled 1, so its "ok" belongs to the earlier
  // restart.
  h.host.Instances = {
      {.placement = p, .state = "running", .restart_seq = 1, .restart_result = "ok"}};
  // One second short of the 300 s after which an unhandled restart is reported.
  EXPECT_EQ(restartStuck(h, clock + std::chrono::seconds(299), r), "");
  // 432 s is 7 minutes and 12 seconds, the form the message gives it in.
  EXPECT_EQ(restartStuck(h, clock + std::chrono::seconds(432), r),
            fmt::format("lighthouse lh-1 on edge host {} hasn't handled restart 2 after 7m12s (it "
                        "handled 1)",
                        a));
  h.host.Instances[0].restart_seq = 2;
  h.host.Instances[0].restart_result = "not-listening";
  // Ten seconds are enough here: the numbers now match, so the bad result counts without a wait.
  EXPECT_EQ(restartStuck(h, clock + std::chrono::seconds(10), r),
            fmt::format("lighthouse lh-1 on edge host {}: restart 2 not-listening", a));
  // The bad result still stands, but at exactly one hour the message ends.
  EXPECT_EQ(restartStuck(h, clock + std::chrono::hours(1), r), "") << "after 1 h nothing";
  h.host.Instances[0].restart_result = "ok";
  EXPECT_EQ(restartStuck(h, clock + std::chrono::seconds(10), r), "");
}

TEST_F(RestartTest, ReplaceRevokesAndMintsAfterItsRequest) {
  Reconciler rec = Rec();
  // Needs no acknowledgement, as the lighthouse on the other host serves.
  auto out = rec.Replace(ctx, {.Org = ParsedOrg(org),
                               .Device = NamedDevice(dev),
                               .Kind = "lighthouse",
                               .Ref = "r9",
                               .Actor = "operator:local"});
  ASSERT_TRUE(out) << Err(out);
  EXPECT_EQ(out->placement, p);
  EXPECT_TRUE(out->replaced);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev)), "revoked");
  // The placement keeps its id but loses its device and holds a fresh code for the next one.
  EXPECT_EQ(Col(p, "device_id"), "");
  EXPECT_NE(Col(p, "code"), "");
  // Ordered by id, the verbs show the request recorded first, in its own transaction, and the
  // minting's records after it.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND verb LIKE 'edge.placement.%'",
                              org)),
            "edge.placement.replace-request,edge.placement.code,edge.placement.replace");

  // The request stays when the step after it fails: the old device's
  // revocation, which the database refuses (q is now the only one).
  std::string qdev = Col(q, "device_id");
  // Leaves a single lighthouse, which is why the replace below passes the acknowledgement.
  Sql(fmt::format("DELETE FROM edge_placements WHERE id = '{}'", p));
  Sql("CREATE FUNCTION refuse_revoke() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'after failed'; END $$");
  // Fires only for this one device's row. The request's transaction changes the placement and not
  // the device, so it commits, and the failure falls in the minting step.
  Sql(
      fmt::format("CREATE TRIGGER refuse_revoke BEFORE UPDATE ON devices FOR EACH ROW WHEN "
                  "(OLD.id = '{}') EXECUTE FUNCTION refuse_revoke()",
                  qdev));
  auto failed = rec.Replace(ctx, {.Org = ParsedOrg(org),
                                  .Device = NamedDevice(qdev),
                                  .Kind = "lighthouse",
                                  .AckOnlyLive = true,
                                  .Actor = "operator:local"});
  // The trigger goes first, because Postgres won't drop a function that a trigger still uses.
  Sql("DROP TRIGGER refuse_revoke ON devices");
  Sql("DROP FUNCTION refuse_revoke()");
  EXPECT_NE(Err(failed).find("after failed"), std::string::npos) << Err(failed);
  // The live mark stays cleared, as the first transaction had already committed.
  EXPECT_EQ(Col(q, "live_since"), "");
  // The old device is still attached, so the failed step left no half-made change on the
  // placement.
  EXPECT_EQ(Col(q, "device_id"), qdev);
}

}  // namespace
}  // namespace korvel::edge::placement
