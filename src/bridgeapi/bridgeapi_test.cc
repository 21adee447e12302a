// The bridge's administration on PostgreSQL: the service identity and its
// audit lines, mode moves and the verify gate, the detach refusals in their
// order and a feed entry racing a detach on the v0_orgs row lock, resume,
// the end of write-back and the tech-issuer rule.
#include "bridgeapi/bridgeapi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "protocol/keys.h"
#include "store/conn.h"

namespace korvel::bridgeapi {
namespace bridgeapi_test {

using core::testing::Err;

// The tests put rows into the wanted state with direct SQL and then call the administration
// function under test. That way a case can start from states the functions refuse to produce, such
// as a mode set to detached.
class BridgeTest : public core::testing::OrgFixture {
 protected:
  // An imported org in the state, write-back on.
  std::string Imported(std::string_view state = "imported") {
    OrgID org = SeedOrg("10.70.0.0/16");
    // Columns not named here keep their defaults, on which the tests rely: no pending failure and
    // a feed at 0 with 0 acknowledged. The doubled braces reach SQL as an empty JSON object.
    Sql(fmt::format(
        "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
        "catalogs, state) VALUES ('{0}', 'slug-{0}', 'sha', now(), 'tag', '{{}}', '{{}}', '{{}}', "
        "'{1}')",
        org, state));
    return org.Text();
  }
  // Backdating created_at lets a test choose which run is the newest, whatever the order of the
  // inserts. Serial() keeps the run ids distinct.
  void Report(const std::string& org, bool ok, std::string_view mode, int seconds_ago) {
    Sql(fmt::format(
        "INSERT INTO v0_import_reports (org_id, run_id, mode, ok, report, created_at) VALUES "
        "('{}', 'run_{}', '{}', {}, '{{}}', now() - interval '{} seconds')",
        org, Serial(), mode, ok, seconds_ago));
  }
  std::string State(const std::string& org) {
    return Value(fmt::format("SELECT state FROM v0_orgs WHERE org_id = '{}'", org));
  }
};

TEST_F(BridgeTest, RegisterIdentity) {
  const OrgID o1 = SeedOrg(), o2 = SeedOrg();
  // 31 and 33 bytes lie directly on either side of the one accepted length, so a check for only a
  // minimum or only a maximum would fail here.
  for (size_t n : {31, 33})
    EXPECT_EQ(Err(RegisterIdentity(ctx, core, "b", Bytes(n, 1), {o1.Text()}, "operator:local")),
              "refused by policy: the bridge key is a 32-byte Ed25519 public key");
  const Bytes pub(32, 0x42);
  const std::string kid = protocol::Kid("ed25519", pub);
  // Names are unique across the table, not per org, so a serial number keeps this one apart from
  // other rows in the same database.
  const std::string name = fmt::format("bridge{}", Serial());
  auto r = RegisterIdentity(ctx, core, name, pub, {o1.Text(), o2.Text()}, "operator:local");
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(*r, kid);
  EXPECT_EQ(
      Value(fmt::format("SELECT name || ' ' || array_to_string(orgs, ',') || ' ' || status FROM "
                        "bridge_identities WHERE kid = '{}'",
                        kid)),
      fmt::format("{} {},{} active", name, o1, o2));
  // The instance line is the one with a null org_id. It lists both orgs, while each org's own line
  // below carries just the verb and the key id.
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE org_id IS NULL AND verb = "
                              "'bridge.identity' AND subject = '{}'",
                              kid)),
            fmt::format(R"({{"name": "{}", "orgs": ["{}", "{}"]}})", name, o1, o2));
  for (const OrgID& o : {o1, o2})
    EXPECT_EQ(LastAudit(o, "verb || ' ' || subject"), "bridge.identity " + kid);

  // The same key renames, rescopes and reactivates.
  Sql(fmt::format("UPDATE bridge_identities SET status = 'revoked' WHERE kid = '{}'", kid));
  // The row is found by its key id, so this call overwrites it. The org list is replaced and not
  // merged: {o1, o2} becomes {o2}, and the revoked status goes back to active.
  auto again = RegisterIdentity(ctx, core, name + "b", pub, {o2.Text()}, "operator:local");
  ASSERT_TRUE(again) << Err(again);
  EXPECT_EQ(
      Value(fmt::format("SELECT name || ' ' || array_to_string(orgs, ',') || ' ' || status FROM "
                        "bridge_identities WHERE kid = '{}'",
                        kid)),
      fmt::format("{}b {} active", name, o2));
  // A new key under a taken name fails on the unique name and writes nothing.
  auto taken =
      RegisterIdentity(ctx, core, name + "b", Bytes(32, 0x43), {o1.Text()}, "operator:local");
  ASSERT_FALSE(taken);
  // The constraint's name proves that the clash was on the name. Without it, any other database
  // failure would pass for the expected one.
  EXPECT_EQ(store::db::qtest::Constraint(Status(Fail(taken.error()))),
            "bridge_identities_name_key");
  // The one row left is the first key's; the second key, 0x43 repeated, added none.
  EXPECT_EQ(Count(fmt::format("FROM bridge_identities WHERE name = '{}b'", name)), 1);
}

TEST_F(BridgeTest, SetModeMovesUpAndPassesTheVerifyGate) {
  const std::string org = Imported("shadow");
  struct Case {
    std::string name, mode, want;
  };
  // The org starts in shadow, rank 1. Imported has rank 0 and is a move back, bridged has rank 2
  // and is allowed upward but still needs the verify run, and detached isn't accepted as a target
  // at all.
  const std::vector<Case> refused{
      {"detached is detach's", "detached",
       "refused by policy: mode must be imported, shadow or bridged (detach is `korvel org "
       "detach`)"},
      {"a move back", "imported",
       "refused by policy: bridge: detach refused: shadow → imported is a move back; the only "
       "reverse cutover is `korvel org detach`"},
      {"bridged with no verify run", "bridged",
       "refused by policy: bridged needs a passing `korvel import v0 --verify` on record (the O1 "
       "gate)"},
  };
  for (const Case& tc : refused)
    EXPECT_EQ(Err(SetMode(ctx, core, org, tc.mode, "operator:local")), tc.want) << tc.name;
  // The org doesn't exist, yet the refusal is about the mode. If the org were looked up first, the
  // answer would be a not-found error.
  EXPECT_EQ(Err(SetMode(ctx, core, "org_none", "detached", "operator:local")), refused[0].want)
      << "the word is checked before any read";
  // SeedOrg alone makes an org with no v0_orgs row, which is what counts as not being an import.
  EXPECT_EQ(Err(SetMode(ctx, core, SeedOrg(), "shadow", "operator:local")),
            "not found: the org isn't a v0 import");
  // A caller may test for the general refusal or for the detach one, so the error has to match
  // both sentinels.
  Status back = SetMode(ctx, core, org, "imported", "operator:local");
  EXPECT_TRUE(Is(back.error(), core::kErrRefused) && Is(back.error(), kErrDetachRefused));

  // Only the newest verify run counts; an import run never does.
  Report(org, true, "verify", 30);
  // The passing verify run is 30 s old, the failing one 20 s and the passing import 10 s. The
  // newest verify run is therefore the failing one and the gate stays shut. Taking any passing
  // verify, or the newest run of any mode, would open it.
  Report(org, false, "verify", 20);
  Report(org, true, "import", 10);
  EXPECT_EQ(Err(SetMode(ctx, core, org, "bridged", "operator:local")), refused[2].want);
  EXPECT_EQ(State(org), "shadow");

  // The same mode bumps and audits again, from and to equal.
  const int64_t gen = Gen(ParsedOrg(org));
  // Equal rank isn't a move back, so repeating the current mode is accepted and has the full
  // effect, with a new generation and an audit line.
  ASSERT_EQ(Err(SetMode(ctx, core, org, "shadow", "operator:local")), "ok");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  // The keys come back in jsonb's order, shorter names first, so "to" stands before "from" however
  // the detail was written.
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(bridge.mode {"to": "shadow", "from": "shadow"})");

  // At 5 s old this passing run becomes the newest verify run, ahead of the failing one, and the
  // same call that was refused above now goes through.
  Report(org, true, "verify", 5);
  ASSERT_EQ(Err(SetMode(ctx, core, org, "bridged", "user:u1")), "ok");
  EXPECT_EQ(State(org), "bridged");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || (detail->>'from')"), "user:u1 shadow");

  // SQL sets this state because SetMode refuses the word detached. From here even a move to
  // bridged is refused, so SetMode offers no way back.
  Sql(fmt::format("UPDATE v0_orgs SET state = 'detached' WHERE org_id = '{}'", org));
  EXPECT_EQ(Err(SetMode(ctx, core, org, "bridged", "operator:local")),
            "refused by policy: the org is detached");
}

TEST_F(BridgeTest, DetachRefusesInOrderThenSuspends) {
  const std::string org = Imported("bridged");
  const std::string pre = "refused by policy: bridge: detach refused: ";
  // Each step fixes the previous fault; a later fault stays until its turn.
  struct Step {
    // fault and fix are SET clauses put into an UPDATE of the org's row; want is the reason after
    // the common prefix.
    std::string fault, want, fix;
  };
  const std::vector<Step> steps{
      {"state = 'detached'", "the org is already detached", "state = 'bridged'"},
      {"writeback = false",
       "write-back has ended (the new CA's stage): v0 can't express the org any more; fix forward",
       "writeback = true"},
      {"writeback_paused = 'v0 said 500'",
       "a write-back failure is pending (v0 said 500): v0 isn't current", "writeback_paused = ''"},
      {"feed_seq = 12, feed_acked = 9",
       "v0 isn't current: 3 write-back entries unacknowledged (feed 12, acked 9)",
       "feed_acked = 12"},
  };
  // Each fault is undone before the next is set, so the refusal can come from that fault alone.
  // The last fix leaves feed_seq and feed_acked both at 12, and the audit line of the final detach
  // shows that 12.
  for (const Step& s : steps) {
    Sql(fmt::format("UPDATE v0_orgs SET {} WHERE org_id = '{}'", s.fault, org));
    Status st = Detach(ctx, core, org, "operator:local");
    EXPECT_EQ(Err(st), pre + s.want);
    EXPECT_TRUE(!st && Is(st.error(), core::kErrRefused) && Is(st.error(), kErrDetachRefused));
    Sql(fmt::format("UPDATE v0_orgs SET {} WHERE org_id = '{}'", s.fix, org));
  }
  const std::string v1 = SeedDevice(ParsedOrg(org), "d1", "endpoint", "10.70.0.5");
  const std::string committed = SeedDevice(ParsedOrg(org), "d2", "endpoint", "10.70.0.6");
  // The order matters: the first statement sets every device of the org to bridge, and would undo
  // the v1 setting if it ran later. One device then counts through its transport and the other
  // through its committed claim, which gives the 2 in the refusal.
  Sql(
      fmt::format("UPDATE devices SET transport = 'bridge' WHERE org_id = '{0}';"
                  "UPDATE devices SET transport = 'v1' WHERE id = '{1}';"
                  "UPDATE devices SET last_claim = '{{\"committed\":true}}' WHERE id = '{2}'",
                  org, v1, committed));
  EXPECT_EQ(Err(Detach(ctx, core, org, "operator:local")),
            pre +
                "2 device(s) committed a handoff: they speak v1 and recover only through a new "
                "Korvel epoch; fix forward");
  Sql(fmt::format("UPDATE devices SET transport = 'bridge', last_claim = NULL WHERE org_id = '{}'",
                  org));
  // The seeded CA blocks the detach as a new one. Changing its origin to v0 lifts the refusal
  // while the CA stays active, so the origin decides and not the mere presence of an active CA.
  const std::string ca = SeedCA(ParsedOrg(org), "active", "10.70.0.0/16");
  EXPECT_EQ(Err(Detach(ctx, core, org, "operator:local")),
            pre + "a new CA is staged or active: v0 can't express the org; fix forward");
  Sql(fmt::format("UPDATE cas SET origin = 'v0' WHERE id = '{}'", ca));

  EXPECT_EQ(Err(Detach(ctx, core, SeedOrg(), "operator:local")),
            "not found: the org isn't a v0 import");
  // Read just before the detach that succeeds, so that the comparison afterwards covers that call
  // alone.
  const int64_t gen = Gen(ParsedOrg(org));
  ASSERT_EQ(Err(Detach(ctx, core, org, "operator:local")), "ok");
  EXPECT_EQ(State(org), "detached");
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "suspended");
  EXPECT_EQ(Gen(ParsedOrg(org)), gen) << "a detach raises no generation";
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(org.detach {"from": "bridged", "feed_seq": 12})");
}

TEST_F(BridgeTest, AFeedEntryRacingADetachIsNeverUnseen) {
  const std::string org = Imported("bridged");
  const std::string ca = SeedCA(ParsedOrg(org), "active", "10.70.0.0/16");
  // With origin v0 the CA gives no ground for a refusal, which leaves the feed entry as the only
  // thing that can stop this detach.
  Sql(fmt::format("UPDATE cas SET origin = 'v0' WHERE id = '{}'", ca));
  // A change on a second connection, in the org's scope as control makes
  // it, numbers its feed entry under the row lock and holds it uncommitted.
  auto other = store::Conn::Connect(ctx, db().control_url);
  ASSERT_TRUE(other) << Err(other);
  ASSERT_TRUE((*other)->ExecSimple(ctx, "BEGIN"));
  // The third argument, true, limits the setting to the current transaction, so this has to come
  // after BEGIN and ends with the COMMIT.
  ASSERT_TRUE(
      (*other)->ExecSimple(ctx, fmt::format("SELECT set_config('app.org_id', '{}', true)", org)));
  // The test writes no v0_feed row itself. The entry counted at the end is a consequence of this
  // insert, made in the same open transaction.
  ASSERT_TRUE((*other)->ExecSimple(
      ctx, fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', "
                       "repeat('c', 64), 'race', now() + interval '1 day')",
                       org)));
  // The detach needs its own thread because it blocks on the row lock. Called here directly, it
  // would wait for a COMMIT that this thread could no longer reach.
  auto detach =
      std::async(std::launch::async, [&] { return Detach(ctx, core, org, "operator:local"); });
  EXPECT_EQ(detach.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the detach waits on the row lock";
  // The commit releases the lock and makes the entry visible. The detach then reads feed 1 and
  // acked 0, so 1 - 0 = 1 entry is outstanding and it refuses. A detach that had read the counters
  // before waiting would have seen 0 and 0 and gone through.
  ASSERT_TRUE((*other)->ExecSimple(ctx, "COMMIT"));
  EXPECT_EQ(Err(detach.get()),
            "refused by policy: bridge: detach refused: v0 isn't current: 1 write-back entries "
            "unacknowledged (feed 1, acked 0)");
  EXPECT_EQ(Count(fmt::format("FROM v0_feed WHERE org_id = '{}' AND kind = 'blocklist'", org)), 1);
  EXPECT_EQ(State(org), "bridged");
}

TEST_F(BridgeTest, ResumeEndWritebackAndTheTechIssuer) {
  const std::string org = Imported("shadow");
  Sql(fmt::format("UPDATE v0_orgs SET writeback_paused = 'v0 down' WHERE org_id = '{}'", org));
  ASSERT_EQ(Err(Resume(ctx, core, org, "operator:local")), "ok");
  EXPECT_EQ(LastAudit(ParsedOrg(org)), "bridge.resume {}");
  // The first call cleared the failure text, so a second has nothing to resume and is refused
  // instead of passing silently.
  EXPECT_EQ(Err(Resume(ctx, core, org, "operator:local")),
            "refused by policy: no write-back failure is pending");

  const std::string notOn = "refused by policy: write-back isn't on for a bridged org";
  EXPECT_EQ(Err(EndWriteback(ctx, core, org, "user:u1")), notOn) << "shadow isn't bridged";
  Sql(fmt::format("UPDATE v0_orgs SET state = 'bridged' WHERE org_id = '{}'", org));
  ASSERT_EQ(Err(EndWriteback(ctx, core, org, "user:u1")), "ok");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || verb"), "user:u1 bridge.writeback-end");
  // The same refusal covers both causes: the org isn't bridged, as above, or its write-back has
  // already ended, as here.
  EXPECT_EQ(Err(EndWriteback(ctx, core, org, "user:u1")), notOn);
  // Ending write-back also closes the way back: the org is still bridged, but from now on a detach
  // is refused.
  EXPECT_EQ(Err(Detach(ctx, core, org, "operator:local")),
            "refused by policy: bridge: detach refused: write-back has ended (the new CA's "
            "stage): v0 can't express the org any more; fix forward");

  struct Case {
    std::string name, issuer;
    std::vector<std::string> aud;
    std::string role, want;
  };
  const std::string parts =
      "refused by policy: a bridge_tech_issuer rule needs an issuer, at least one audience and a "
      "role";
  // The fourth case has two faults, a plain http issuer and no audience. Its expected text shows
  // that the empty parts are reported before the issuer's URL is looked at.
  const std::vector<Case> refused{
      {"no issuer", "", {"api://x"}, "tech", parts},
      {"no audience", "https://idp.example", {}, "tech", parts},
      {"no role", "https://idp.example", {"api://x"}, "", parts},
      {"the empty parts first", "http://idp.example", {}, "tech", parts},
      {"plain http off loopback",
       "http://idp.example",
       {"api://x"},
       "tech",
       "refused by policy: auth refused: oidc_issuer: issuer \"http://idp.example\" must be "
       "https"},
  };
  for (const Case& tc : refused)
    EXPECT_EQ(Err(SetTechIssuer(ctx, core, org, "user:u1", tc.issuer, tc.aud, tc.role, "", "", "")),
              tc.want)
        << tc.name;
  // The column is still null after all the refusals, which the query shows as "-"; none of them
  // stored part of a rule.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT coalesce(bridge_tech_issuer::text, '-') FROM v0_orgs WHERE org_id = '{}'", org)),
      "-");
  // The role claim, tenant and maximum age are empty here, and the stored rule leaves their keys
  // out instead of keeping empty strings.
  ASSERT_EQ(Err(SetTechIssuer(ctx, core, org, "user:u1", "https://idp.example/t", {"api://x", "y"},
                              "tech", "", "", "")),
            "ok");
  EXPECT_EQ(
      Value(fmt::format("SELECT bridge_tech_issuer::text FROM v0_orgs WHERE org_id = '{}'", org)),
      R"({"role": "tech", "issuer": "https://idp.example/t", "audiences": ["api://x", "y"]})");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb"), "bridge.tech-issuer");
  // Plain http is accepted for a loopback address. The new rule replaces the earlier one as a
  // whole, so the audience "y" is gone from the result.
  ASSERT_EQ(Err(SetTechIssuer(ctx, core, org, "user:u1", "http://127.0.0.1:9/", {"a"}, "tech",
                              "groups", "tid-1", "")),
            "ok");
  EXPECT_EQ(
      Value(fmt::format("SELECT bridge_tech_issuer::text FROM v0_orgs WHERE org_id = '{}'", org)),
      R"({"role": "tech", "issuer": "http://127.0.0.1:9/", "tenant": "tid-1", "audiences": ["a"], "role_claim": "groups"})");
  // The rule itself is valid, so the refusal can come only from the org having no import row.
  Status none = SetTechIssuer(ctx, core, SeedOrg(), "user:u1", "https://idp.example", {"a"}, "tech",
                              "", "", "");
  EXPECT_EQ(Err(none), "not found: the org isn't a v0 import");
  EXPECT_TRUE(!none && Is(none.error(), core::kErrNotFound));
}

}  // namespace bridgeapi_test
}  // namespace korvel::bridgeapi
