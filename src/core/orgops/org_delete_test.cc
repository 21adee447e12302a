// The deletion window on the suite's database: the start's checks, its
// row and notes, the outside steps after the commit (the real sweep of a
// person's tech device out of another org, and test hooks for the peer
// revocation and the notice that record their calls and fail once on
// demand), the cancel's side rules, its IPv4 check under the lock and its
// second look, and when the purge is due.
#include "core/orgops/org_delete.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/org/create.h"
#include "core/org/orgdelete.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "signer/retire/retire_records.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using std::chrono::seconds;

// The peer revocation and the notice of a deletion, recorded; the
// revocation fails once when asked, and records what at_revoke, when set,
// sees then (the sweep's outcome, which comes before it).
struct Hooks {
  // Both hooks append to this one list, so its order is the order of the outside steps: a test can
  // look at the front for the revocation and at the back for the latest notice.
  std::vector<std::string> calls;
  bool fail_revoke = false;
  std::function<std::string()> at_revoke;

  // The closures keep a pointer to this object, so it must stay at the same address for as long as
  // the core may call them.
  void Install(Core& c) {
    ports::testing::FakeHome(c).RevokeGrants =
        [this](const Context&, std::string_view org) -> Result<RevokedGrants> {
      // The call is recorded before it may fail, so a failed revocation shows in the list too.
      // With at_revoke set, an entry reads like "revoke <org> (mint live)".
      calls.push_back("revoke " + std::string(org) + (at_revoke ? " " + at_revoke() : ""));
      // The exchange clears the flag as it reads it: the first call fails with a payload of 2
      // revoked, and the next one answers 3 revoked and 1 unacknowledged without the test
      // resetting anything.
      if (std::exchange(fail_revoke, false))
        return Fail(Error::Typed("grants: peer unreachable", RevokedGrants{.revoked = 2}));
      return RevokedGrants{.revoked = 3, .unacked = 1};
    };
    ports::testing::FakeIntegrations(c).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          calls.push_back("notify " + std::string(org) + " " + std::string(kind) + ": " +
                          std::string(msg));
        };
  }
};

// Adds a movable service clock and the recording hooks to the org fixture. SetUp doesn't install
// the hooks, so a test that looks at hooks.calls must call hooks.Install(core) itself, before its
// first start.
class OrgDeleteTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // The base SetUp may skip or fail. A return there only leaves the base function, so this one
    // has to stop by itself before it touches the core.
    if (IsSkipped() || HasFatalFailure()) return;
    // A service clock with a fraction of a second, moved by the tests.
    now = std::chrono::floor<seconds>(Time(
              std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()))) +
          std::chrono::milliseconds(250);
    // The closure reads the member at each call, so assigning to now is enough to move the
    // service's time. SQL now() in the seeds still follows the database's clock.
    core.Now = [this] { return now; };
  }
  // Builds a request that passes the field checks. An Owner's has no reason or ticket, and any
  // other class gets both and the local operator as its actor. OperatorRequest stays empty, so an
  // operator's start ends with the "not retired" keys text unless the test fills it in.
  DeleteOrgReq Req(const OrgID& org, std::string_view class_ = "owner") {
    return DeleteOrgReq{.Org = org,
                        .Confirm = HandleOf(org),
                        .Class = std::string(class_),
                        .Reason = class_ == "owner" ? "" : "contract ended",
                        .Ticket = class_ == "owner" ? "" : "T-1",
                        .Actor = class_ == "owner" ? "user:usr_1" : "operator:local"};
  }
  // Defaults to "operator", while Req defaults to "owner". A failed start is a non-fatal failure
  // and gives an empty record, so the test goes on with an empty id.
  OrgDeletion Started(const OrgID& org, std::string_view class_ = "operator") {
    auto got = StartOrgDeletion(core, ctx, Req(org, class_));
    EXPECT_TRUE(got.err) << got.err.error().text();
    return got.err ? got.answer : OrgDeletion{};
  }
  // The second argument is an SQL expression over a deletion row, pasted in as it is. The rows are
  // joined by commas in the order they started, so a cancelled deletion followed by a new one
  // reads "cancelled,leaving"; with no rows the answer is "".
  std::string Deletions(std::string_view org, std::string_view what = "state") {
    return Value(fmt::format(
        "SELECT coalesce(string_agg({}, ',' ORDER BY started_at, id), '') FROM org_deletions "
        "WHERE org_id = '{}'",
        what, org));
  }
  std::string Status_(std::string_view org) {
    return Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org));
  }
  // Sets the registry state and gives the org a zone row, because the registered start's notes and
  // its deletion row both carry the zone name.
  void Register(std::string_view org, std::string_view zone) {
    Sql(
        fmt::format("UPDATE orgs SET registry_state = 'registered' WHERE id = '{0}';"
                    "INSERT INTO zones (org_id, zone) VALUES ('{0}', '{1}')",
                    org, zone));
  }
  // The not_after argument goes in unquoted, so it must be an SQL expression such as "now() +
  // interval '90 days'", while state is quoted as a plain value. The serial in the id lets one org
  // hold several grants.
  void SeedGrant(std::string_view org, std::string_view state, std::string_view not_after) {
    Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, not_after, seq, "
        "state, offer) VALUES ('gr_{}', '{}', '{}', 'org_peer', '[]', {}, 1, '{}', '\\x00')",
        Serial(), org, org, not_after, state));
  }

  // A person of home with a tech device there, which another (fresh) org
  // holds as an outside tech device with one live mint: what the sweep of a
  // start cuts.
  struct OutsideTech {
    // Here org is the other org, where the mint lives, not the person's home. The fingerprint is
    // what links the mint to a blocklist row.
    std::string org, kid, user, mint, fp;
  };
  // Each call makes a new outside org and a new person, so several homes can be seeded in one test
  // without their mints mixing.
  OutsideTech SeedOutsideTech(std::string_view home) {
    OutsideTech t{.org = SeedOrg().Text(),
                  .kid = NewKey(),
                  .user = NewID("usr"),
                  .mint = NewID("tmt"),
                  .fp = HexEncode(RandomBytes(32))};
    // The arguments are {0} the home org, {1} the device key, {2} the user, {3} the other org, {4}
    // the mint and {5} its fingerprint. The key stands in both device tables, and home_org in the
    // outside row points back to the org being deleted.
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, home_org, ident) VALUES ('{2}', 'Person {2}', "
        "'{0}', '{2}@example.com');"
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES ('{0}', '{1}', "
        "'{2}', 'approved', 'laptop');"
        "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{3}', '{1}', "
        "'{2}', '{0}');"
        "INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, reason, id, "
        "state) VALUES ('{3}', '{2}', '{1}', '{5}', now() - interval '5 minutes', now() + "
        "interval '2 hours', 'support', '{4}', 'live')",
        home, t.kid, t.user, t.org, t.mint, t.fp));
    return t;
  }
  // The outside mint: "live", or its state and blocklist reason once cut;
  // then the sweep's audit lines in the other org (actor and verb).
  std::string Swept(const OutsideTech& t) {
    // An untouched mint reads "live", and a swept one "revoked tech-revoke-home operator:local
    // tech.revoke.home". The left join keeps the row when there is no blocklist entry, and each
    // coalesce is needed because joining a NULL to a string in SQL makes the whole result NULL.
    return Value(fmt::format(
        "SELECT m.state || coalesce(' ' || b.reason, '') || coalesce((SELECT string_agg(' ' || "
        "a.actor || ' ' || a.verb, '' ORDER BY a.id) FROM audit a WHERE a.org_id = m.org_id AND "
        "a.verb = 'tech.revoke.home'), '') FROM tech_mints m LEFT JOIN blocklist b ON b.org_id "
        "= m.org_id AND b.fp = m.cert_fp WHERE m.org_id = '{}' AND m.id = '{}'",
        t.org, t.mint));
  }
  // Without its generation row the other org's cut can't raise its
  // generation: the sweep fails there, and the cut rolls back.
  void BreakSweep(const OutsideTech& t) {
    // The start then reports "not all swept: " with the other org's id and "no rows in result
    // set", and the mint stays live.
    Sql(fmt::format("DELETE FROM generations WHERE org_id = '{}'", t.org));
  }
  void MendSweep(const OutsideTech& t) {
    // Puts the row back with its default values, so that a later start in the same test can sweep
    // the mint.
    Sql(fmt::format("INSERT INTO generations (org_id) VALUES ('{}')", t.org));
  }

  // Read by core.Now at every call. Tests assign to it to step to the edges of the deletion
  // window.
  Time now{};
  Hooks hooks;
};

// Class and confirm refusals come before any database work (an org id
// naming no org would fail at the store otherwise), the confirm before the
// status, and none of them writes anything.
TEST_F(OrgDeleteTest, StartRefusals) {
  // The statuses are seeded directly, so neither the leaving nor the deleted org has a deletion
  // row. That is why the count of such rows at the end must be zero even for the leaving one.
  OrgID leaving = SeedOrg("", "leaving");
  OrgID deleted = SeedOrg("", "deleted");
  OrgID splash = SeedOrg();
  // Naming the org as the core's splash org is what makes it one of the instance's own; its row is
  // seeded like that of an ordinary org.
  core.SplashOrg = splash;
  // Starts from a request that passes the field checks and lets the case change what it needs, so
  // each refusal comes from that change or from the org's own state.
  auto with = [&](const OrgID& org, std::function<void(DeleteOrgReq&)> f) {
    DeleteOrgReq r = Req(org, "operator");
    f(r);
    return r;
  };
  struct Case {
    DeleteOrgReq req;
    std::string want;
  } cases[] = {
      {with(ParsedOrg("org_nosuch"), [](DeleteOrgReq& r) { r.Reason = " \t "; }),
       "refused by policy: an operator deletion needs --reason and --ticket"},
      {with(ParsedOrg("org_nosuch"),
            [](DeleteOrgReq& r) {
              // The reason is still "contract ended" here, so a missing ticket is enough to
              // refuse. The case before it shows the other half: a reason of blanks counts as none
              // although the ticket is there.
              r.Class = "legal";
              r.Ticket = "";
            }),
       "refused by policy: an legal deletion needs --reason and --ticket"},
      {with(ParsedOrg("org_nosuch"), [](DeleteOrgReq& r) { r.Class = "Owner"; }),
       "refused by policy: unknown deletion class \"Owner\""},
      {with(deleted, [&](DeleteOrgReq& r) { r.Confirm = HandleOf(deleted) + " "; }),
       "refused by policy: --confirm must be the org's handle (" + HandleOf(deleted) + ")"},
      {with(deleted, [&](DeleteOrgReq& r) { r.Confirm = "S" + HandleOf(deleted).substr(1); }),
       "refused by policy: --confirm must be the org's handle (" + HandleOf(deleted) + ")"},
      {with(leaving, [](DeleteOrgReq&) {}),
       "conflict: " + HandleOf(leaving) + " is already being deleted"},
      {with(deleted, [](DeleteOrgReq&) {}),
       "refused by policy: " + HandleOf(deleted) + " is deleted"},
      {with(splash, [](DeleteOrgReq&) {}),
       "refused by policy: " + HandleOf(splash) +
           " is one of the instance's own orgs and can't be deleted"},
  };
  hooks.Install(core);
  // Each of the three orgs gets a live outside mint, so a sweep run by a refused start would show
  // up in Swept.
  const OutsideTech techs[] = {SeedOutsideTech(leaving), SeedOutsideTech(deleted),
                               SeedOutsideTech(splash)};
  // Taken after the seeding, so whatever that wrote is already part of the count.
  int64_t lines = Count("FROM audit");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto got = StartOrgDeletion(core, ctx, tc.req);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.err.error().text(), tc.want);
    EXPECT_EQ(got.answer.id, "") << "a refused start answers no record";
  }
  // The loop compares texts. This checks the error's kind, and shows that an Owner's start meets
  // the same conflict as the operator's.
  auto conflict = StartOrgDeletion(core, ctx, Req(leaving, "owner"));
  ASSERT_FALSE(conflict.err);
  EXPECT_TRUE(Is(conflict.err.error(), kErrConflict));
  EXPECT_EQ(Count("FROM audit"), lines);
  EXPECT_EQ(Count(fmt::format("FROM org_deletions WHERE org_id IN ('{}', '{}', '{}')", leaving,
                              deleted, splash)),
            0);
  EXPECT_TRUE(hooks.calls.empty());
  for (const OutsideTech& t : techs)
    EXPECT_EQ(Swept(t), "live") << "a refused start sweeps nothing";
}

// An Owner's deletion of an unregistered pending org: whole-second start,
// exactly 14 days of window, no grant or registry notes, no revocation,
// an approval over the retire body alone; the sweep that fails in the
// other org is reported, the deletion stands; the purge is due at purge_after, not a
// second before; an Owner's cancel restores "pending".
TEST_F(OrgDeleteTest, OwnerStartOfAnUnregisteredOrg) {
  OrgID org = SeedOrg("", "pending");
  hooks.Install(core);
  OutsideTech tech = SeedOutsideTech(org);
  // Must come before the start, because the sweep runs inside StartOrgDeletion.
  BreakSweep(tech);
  auto got = StartOrgDeletion(core, ctx, Req(org, "owner"));
  ASSERT_TRUE(got.err) << got.err.error().text();
  const OrgDeletion& d = got.answer;
  // The test clock stands 250 ms past a whole second, so this floor differs from now: a start at
  // 12:00:00.250 has to be recorded as 12:00:00.
  Time start = std::chrono::floor<seconds>(now);
  EXPECT_EQ(d.started_at, start);
  EXPECT_EQ(d.purge_after, start + std::chrono::days(14));
  EXPECT_EQ(d.state, DeletionState::kLeaving);
  // Puts the row into one line to compare. In PostgreSQL extract(microseconds) includes the
  // seconds, so the modulo leaves just the fraction: 12.25 seconds gives 12250000, and 250000
  // after the modulo. The 0 expected here means the fraction was dropped.
  EXPECT_EQ(Deletions(org,
                      "state || ' ' || class || ' ' || prev_status || ' ' || started_by || ' "
                      "' || (purge_after - started_at)::text || ' ' || "
                      "(extract(microseconds FROM started_at)::bigint % 1000000)::text || ' ' "
                      "|| (grants_until IS NULL)"),
            "leaving owner pending user:usr_1 14 days 0 true");
  EXPECT_EQ(Deletions(org, "id"), d.id);
  EXPECT_EQ(Status_(org), "leaving");
  ASSERT_TRUE(d.plan);
  EXPECT_TRUE(d.plan->notes.empty());
  EXPECT_EQ(d.plan->kept, orgPurgeKept());
  EXPECT_TRUE(d.plan->purged.contains("generations"));
  EXPECT_EQ(d.grants, "");
  EXPECT_EQ(d.tech_certs, "not all swept: " + tech.org + ": no rows in result set");
  // The mint is unchanged because the failed cut in the other org rolled back as a whole.
  EXPECT_EQ(Swept(tech), "live");
  EXPECT_EQ(d.keys,
            "waiting for an Owner's approval: then the signer refuses the keys and destroys them "
            "14 days later");
  ASSERT_TRUE(d.approval);
  const std::string& apr = d.approval->approval.id;
  // The expected hash is worked out again from the org, the action "retire", this deletion's id
  // and the class, the same four inputs that retireKeysAtStart uses for an operator. A single
  // entry means no registry statements were added.
  EXPECT_EQ(d.approval->approval.hashes,
            std::vector<std::string>{
                protocol::BodyHash(signer::OrgRetireBodyOf(org, "retire", d.id, "owner"))});
  // The second command carries the new approval's id, so the steps must be taken in this order: an
  // Owner approves first, then the delete command is run again with the approval.
  EXPECT_EQ(d.next, (std::vector<std::string>{
                        "an Owner: korvel approval approve --org " + d.handle + " --id " + apr +
                            " --assertion <passkey assertion over the challenge>",
                        "korvel org delete --org " + d.handle + " --approval " + apr}));
  EXPECT_EQ(Value(fmt::format("SELECT subject->>'purpose' FROM approvals WHERE id = '{}'", apr)),
            "org-retire");
  // This is the line in the org's own audit log, and it carries the plan. The check after it finds
  // the instance's line, which has no org_id and names the org as its subject.
  EXPECT_EQ(
      Value(fmt::format("SELECT verb || ' ' || actor || ' ' || (detail->>'deletion') || ' ' || "
                        "(detail->>'class') || ' ' || (detail->>'purge_after') || ' ' || "
                        "(detail->'plan'->'kept' IS NOT NULL) FROM audit WHERE org_id = '{}' "
                        "AND verb = 'org.delete.start'",
                        org)),
      fmt::format("org.delete.start user:usr_1 {} owner {} true", d.id,
                  FormatRFC3339(d.purge_after)));
  EXPECT_EQ(Value(fmt::format("SELECT (detail->>'handle') || ' ' || (detail->>'deletion') FROM "
                              "audit WHERE org_id IS NULL AND verb = 'org.delete.start' AND "
                              "subject = '{}'",
                              org)),
            d.handle + " " + d.id);
  // The whole list is compared, so the single notice also proves that no revocation was sent for
  // an unregistered org.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{fmt::format(
                             "notify {} org-delete: user:usr_1 started deleting {} (owner): it is "
                             "switched off now and purged after {} unless cancelled",
                             org, d.handle, FormatRFC3339(d.purge_after))}));

  // The due check goes by the service clock, and the edge is inclusive: one second before
  // purge_after is too early, and purge_after itself is due.
  now = d.purge_after - seconds(1);
  EXPECT_FALSE(OrgDeletionDue(core, ctx, org).value());
  now = d.purge_after;
  EXPECT_TRUE(OrgDeletionDue(core, ctx, org).value());

  // The clock has to go back a second, since a cancel at purge_after itself is refused as past the
  // window.
  now = d.purge_after - seconds(1);
  auto cancelled =
      CancelOrgDeletion(core, ctx, org, {.caller_class = "owner", .actor = "user:usr_2"});
  ASSERT_TRUE(cancelled.err) << cancelled.err.error().text();
  EXPECT_EQ(cancelled.answer.state, DeletionState::kCancelled);
  EXPECT_EQ(Status_(org), "pending");
  EXPECT_EQ(Deletions(org, "state || ' ' || cancelled_by"), "cancelled user:usr_2");
  EXPECT_EQ(LastAudit(org),
            "org.delete.cancel {\"class\": \"owner\", \"status\": \"pending\", "
            "\"deletion\": \"" +
                d.id + "\"}");
  EXPECT_EQ(hooks.calls.back(), fmt::format("notify {} org-delete: user:usr_2 cancelled the "
                                            "deletion of {}",
                                            org, d.handle));
  EXPECT_FALSE(OrgDeletionDue(core, ctx, org).value());
}

// A registered operator's deletion: zone and grant notes, grants_until
// capped at 30 days; a failing revocation or sweep only leaves its text.
// After a cancel a new start works, sweeps (before it revokes) and revokes
// again.
TEST_F(OrgDeleteTest, RegisteredStartAndFailingOutsideSteps) {
  // Seeded as suspended rather than active, so that the cancel further down shows it restores the
  // earlier status and not a fixed one.
  OrgID org = SeedOrg("", "suspended");
  Register(org, "acme.orgs.example");
  // This grant runs for 90 days, past the cap, so the note and the stored grants_until must both
  // say 30 days after the start.
  SeedGrant(org, "active", "now() + interval '90 days'");
  SeedGrant(org, "revoked", "now() + interval '400 days'");
  hooks.Install(core);
  hooks.fail_revoke = true;
  OutsideTech tech = SeedOutsideTech(org);
  // Looks at the mint at the moment of the revocation, which is how the test sees the order of the
  // two steps. The first start reads "live" because its sweep failed; the second must already read
  // "revoked".
  hooks.at_revoke = [&] { return "(mint " + Swept(tech) + ")"; };
  BreakSweep(tech);
  DeleteOrgReq req = Req(org, "operator");
  auto first = StartOrgDeletion(core, ctx, req);
  ASSERT_TRUE(first.err) << first.err.error().text();
  Time start = std::chrono::floor<seconds>(now);
  // Both times count from the whole-second start: the purge at 14 days and the end of the grants
  // at 30, which is later than the purge.
  EXPECT_EQ(first.answer.plan->notes,
            registeredNotes("operator", "acme.orgs.example", start + std::chrono::days(14),
                            start + std::chrono::days(30)));
  EXPECT_EQ(Deletions(org, "zone || ' ' || (grants_until - started_at)::text"),
            "acme.orgs.example 30 days");
  // The 2 comes from the payload of the hook's typed error, and the words in brackets are that
  // error's own message.
  EXPECT_EQ(first.answer.grants,
            "2 revoked; the rest are revoked by the daily grant-refresh (grants: peer "
            "unreachable)");
  EXPECT_EQ(first.answer.tech_certs, "not all swept: " + tech.org + ": no rows in result set");
  // The request has no OperatorRequest, so retireKeysAtStart stops before it asks the signer and
  // the start still succeeds.
  EXPECT_EQ(first.answer.keys,
            "not retired: no operator request was given, so the signer can't take the request "
            "(decision 379(2))");
  EXPECT_FALSE(first.answer.approval);
  EXPECT_EQ(Status_(org), "leaving");
  EXPECT_EQ(hooks.calls[0], "revoke " + org.Text() + " (mint live)");

  // A "legal" caller can cancel an "operator" deletion, because both classes belong to the
  // operator's side.
  ASSERT_TRUE(
      CancelOrgDeletion(core, ctx, org, {.caller_class = "legal", .actor = "operator:local"}).err);
  EXPECT_EQ(Status_(org), "suspended");
  // Emptied so that calls[0] below is the second start's revocation and not the first one's.
  hooks.calls.clear();
  MendSweep(tech);
  // The same request is used again with only this added, so the different keys text below comes
  // from the operator request alone.
  req.OperatorRequest = "pim_1";
  auto second = StartOrgDeletion(core, ctx, req);
  ASSERT_TRUE(second.err) << second.err.error().text();
  EXPECT_NE(second.answer.id, first.answer.id);
  // The hook's failure flag cleared itself at the first start, so this revocation succeeds without
  // any reset here.
  EXPECT_EQ(second.answer.grants,
            "3 revoked; 1 revokes not yet acknowledged by the peer (re-sent daily)");
  EXPECT_EQ(second.answer.tech_certs, "");
  EXPECT_EQ(hooks.calls[0], "revoke " + org.Text() +
                                " (mint revoked tech-revoke-home operator:local tech.revoke.home)");
  // With an operator request the code does reach the signer step, which refuses because the
  // fixture has none. The start itself still succeeds, and the refusal is only a text.
  EXPECT_EQ(second.answer.keys, "not retired: refused by policy: no signer is configured here");
  EXPECT_EQ(Deletions(org), "cancelled,leaving");
}

// A dry run answers the plan and writes nothing, revokes nothing, sweeps
// nothing, files no approval and sends no notice.
TEST_F(OrgDeleteTest, DryRunStartChangesNothing) {
  OrgID org = SeedOrg();
  // Registered, and given an outside mint and an operator request below, so that each outside step
  // would have work to do if the dry run let it through.
  Register(org, "dry.orgs.example");
  hooks.Install(core);
  OutsideTech tech = SeedOutsideTech(org);
  int64_t lines = Count("FROM audit");
  int64_t approvals = Count("FROM approvals");
  // Two starts of one org in a row work only because the first left no trace; after a real start
  // the second would be refused as a conflict.
  for (std::string_view class_ : {"owner", "operator"}) {
    SCOPED_TRACE(class_);
    DeleteOrgReq req = Req(org, class_);
    req.OperatorRequest = "pim_1";
    // The dry run is a property of the context passed in, so ctx itself stays an ordinary one for
    // the checks below.
    auto got = StartOrgDeletion(core, store::WithDryRun(ctx), req);
    ASSERT_TRUE(got.err) << got.err.error().text();
    ASSERT_TRUE(got.answer.plan);
    EXPECT_FALSE(got.answer.plan->notes.empty());
    EXPECT_EQ(got.answer.keys, "");
    EXPECT_FALSE(got.answer.approval);
  }
  EXPECT_EQ(Deletions(org), "");
  EXPECT_EQ(Status_(org), "active");
  EXPECT_EQ(Count("FROM audit"), lines);
  EXPECT_EQ(Count("FROM approvals"), approvals);
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_EQ(Swept(tech), "live");
}

// A failed instance line after the commit is answered with the record;
// the deletion (or the cancel) stands and no later step runs.
TEST_F(OrgDeleteTest, AFailedInstanceLineStopsTheLaterSteps) {
  OrgID org = SeedOrg();
  Register(org, "inst.orgs.example");
  // The condition matches only a line without an org that names this one as its subject. The org's
  // own audit line is let through, so the transaction commits and the failure comes after it. The
  // cancel's instance line meets the same trigger.
  Sql(
      fmt::format("CREATE FUNCTION refuse_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE EXCEPTION 'instance line refused'; END $$;"
                  "CREATE TRIGGER refuse_{0} BEFORE INSERT ON audit FOR EACH ROW "
                  "WHEN (NEW.org_id IS NULL AND NEW.subject = '{0}') EXECUTE FUNCTION refuse_{0}()",
                  org));
  hooks.Install(core);
  OutsideTech tech = SeedOutsideTech(org);
  auto start = StartOrgDeletion(core, ctx, Req(org, "owner"));
  // Called although the start returned an error: the deletion was committed, so there is one to
  // cancel.
  auto cancel = CancelOrgDeletion(core, ctx, org, {.caller_class = "owner", .actor = "user:usr_1"});
  // Dropped before the first assertion, because a failed ASSERT leaves the test at once and would
  // leave the trigger on the shared audit table.
  Sql(fmt::format("DROP TRIGGER refuse_{0} ON audit; DROP FUNCTION refuse_{0}()", org));
  ASSERT_FALSE(start.err);
  EXPECT_TRUE(start.err.error().text().starts_with(
      "the change is recorded in the org, but its instance audit line failed: "))
      << start.err.error().text();
  const OrgDeletion& rec = start.answer;
  ASSERT_NE(rec.id, "");
  EXPECT_EQ(Text(rec.state), "leaving");
  // An empty text and no approval show that the key step was not reached, which is different from
  // a key step that failed, since that would leave a reason.
  EXPECT_EQ(rec.keys, "");
  EXPECT_FALSE(rec.approval);
  ASSERT_FALSE(cancel.err);
  const OrgDeletion& cancelled = cancel.answer;
  ASSERT_EQ(cancelled.id, rec.id);
  EXPECT_EQ(Text(cancelled.state), "cancelled");
  EXPECT_EQ(Deletions(org), "cancelled");
  EXPECT_EQ(Status_(org), "active");
  // The front of the list is read only when the check fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(hooks.calls.empty()) << hooks.calls.front();
  EXPECT_EQ(Swept(tech), "live");
}

// Which side may cancel, the window's end and a purge that began; a
// refused cancel changes nothing.
TEST_F(OrgDeleteTest, CancelRules) {
  // Pairs the class that started a deletion with the class that tries to cancel it. An Owner is
  // one side, and "operator" and "legal" together are the other, so those two can cancel each
  // other's deletions but not an Owner's.
  struct Case {
    std::string_view started, caller;
    int after_window;  // seconds past purge_after (negative: inside)
    bool purging;
    // The text may also hold %t, which stands for the end of the window. An empty text means that
    // the cancel must succeed.
    std::string want;  // with %h for the handle; "" allowed
  } cases[] = {
      {"owner", "operator", -1, false,
       "refused by policy: this deletion was started by an Owner: only an Owner cancels it"},
      {"operator", "owner", -1, false,
       "refused by policy: this deletion was started by Korvel's operator (operator): only the "
       "operator can cancel it"},
      {"legal", "owner", -1, false,
       "refused by policy: this deletion was started by Korvel's operator (legal): only the "
       "operator can cancel it"},
      {"legal", "operator", -1, false, ""},
      {"operator", "legal", -1, false, ""},
      {"operator", "operator", 0, false,
       "refused by policy: the window to cancel the deletion of %h ended at %t"},
      {"operator", "operator", 1, false,
       "refused by policy: the window to cancel the deletion of %h ended at %t"},
      {"owner", "owner", -1, true,
       "refused by policy: the purge of %h has started: it can't be cancelled"},
  };
  // Each case moves the clock to the end of its own window, about 14 days on. Going back to t0
  // lets every case start from the same moment.
  Time t0 = now;
  for (const Case& tc : cases) {
    now = t0;
    OrgID org = SeedOrg("", "suspended");
    OrgDeletion d = Started(org, tc.started);
    // The state is set by hand while the clock is still inside the window, so the refusal can only
    // come from the purge having begun.
    if (tc.purging)
      Sql(fmt::format("UPDATE org_deletions SET state = 'purging' WHERE id = '{}'", d.id));
    // With -1 the cancel falls in the last second that is allowed. With 0 it falls on purge_after
    // itself, and the window has already ended.
    now = d.purge_after + seconds(tc.after_window);
    SCOPED_TRACE(fmt::format("{} by {} at {}", tc.started, tc.caller, tc.after_window));
    auto got =
        CancelOrgDeletion(core, ctx, org, {.caller_class = tc.caller, .actor = "operator:local"});
    if (tc.want.empty()) {
      ASSERT_TRUE(got.err) << got.err.error().text();
      EXPECT_EQ(Status_(org), "suspended");
      // The audit line names the class of the caller and not that of the deletion: an operator
      // cancelling a "legal" deletion is written as "operator".
      EXPECT_EQ(LastAudit(org, "detail->>'class'"), tc.caller);
      continue;
    }
    ASSERT_FALSE(got.err);
    // The placeholders are filled in on a copy, because the handle and the purge time are known
    // only once this round's org and deletion exist.
    std::string want = tc.want;
    if (auto h = want.find("%h"); h != std::string::npos) want.replace(h, 2, d.handle);
    if (auto t = want.find("%t"); t != std::string::npos)
      want.replace(t, 2, FormatRFC3339(d.purge_after));
    EXPECT_EQ(got.err.error().text(), want);
    EXPECT_EQ(got.answer.id, "") << "a refused cancel answers no record";
    EXPECT_EQ(Status_(org), "leaving");
    EXPECT_EQ(Deletions(org), tc.purging ? "purging" : "leaving");
  }
  // This org is active and has no deletion, so the error is of the not-found kind rather than a
  // policy refusal.
  auto none = CancelOrgDeletion(core, ctx, SeedOrg(), {.caller_class = "owner", .actor = "user:u"});
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(Is(none.err.error(), kErrNotFound));
  EXPECT_EQ(none.err.error().text(), "not found: no deletion of this org is in progress");
}

// While the cancel waits for the IPv4 lock, something changes; the cancel
// sees it only because it checks the range under the lock and looks at
// the deletion again in its second transaction.
TEST_F(OrgDeleteTest, CancelChecksUnderTheLockAndAgain) {
  struct Case {
    std::string name;
    // Runs on the test's thread while the cancel is blocked, so its change falls between the
    // cancel's first look and its second.
    std::function<void(const std::string& org, const OrgDeletion&)> meanwhile;
    // Compared as a prefix: the range case stops at "overlaps org " because the rest of the
    // message depends on the org seeded meanwhile.
    std::string want;  // %h for the handle
  } cases[] = {
      {"range taken", [&](const std::string&, const OrgDeletion&) { SeedOrg("100.96.4.0/24"); },
       "refused by policy: the deletion of %h can't be cancelled: another org now keeps its "
       "IPv4 range (refused by policy: v4_prefix 100.96.4.0/24 overlaps org "},
      {"purge began",
       [&](const std::string&, const OrgDeletion& d) {
         Sql(fmt::format("UPDATE org_deletions SET state = 'purging' WHERE id = '{}'", d.id));
       },
       "refused by policy: the purge of %h has started: it can't be cancelled"},
      {"replaced",
       [&](const std::string& org, const OrgDeletion& d) {
         // The new row keeps the class, the starter and the end of the window but has another id.
         // The cancel must answer a conflict rather than cancel a deletion it was not asked about.
         Sql(fmt::format(
             "UPDATE org_deletions SET state = 'cancelled' WHERE id = '{0}';"
             "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, purge_after) "
             "SELECT 'odl_again_' || id, org_id, class, started_by, prev_status, purge_after "
             "FROM org_deletions WHERE id = '{0}'",
             d.id, org));
       },
       "conflict: the deletion changed while it was being cancelled"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only the first case needs a range of its own that another org can take. The others show that
    // a cancel waits for the lock even when the org was seeded without a range.
    OrgID org = SeedOrg(tc.name == "range taken" ? "100.96.4.0/24" : "");
    OrgDeletion d = Started(org);
    // Held by the test itself, so the cancel can't get past its range check until the test
    // releases the lock.
    auto held = lockOrgV4(core, ctx);
    ASSERT_TRUE(held) << held.error().text();
    std::optional<Answered<OrgDeletion>> got;
    // Atomic because the test reads it while the other thread is still running. The answer in got
    // needs no such care, since it is read only after the join.
    std::atomic<bool> finished = false;
    std::thread cancel([&] {
      got = CancelOrgDeletion(core, ctx, org,
                              {.caller_class = "operator", .actor = "operator:local"});
      finished = true;
    });
    // Gives the cancel time to take its first look and come to the lock. The check that follows
    // must be non-fatal: leaving the test with the thread not yet joined would end the whole
    // process.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(finished) << "the cancel didn't wait for the lock";
    // The change must be in the database before the lock is released, or the cancel could finish
    // without meeting it.
    tc.meanwhile(org.Text(), d);
    (void)held->Release(ctx);
    // Joined before the fatal checks below, which may leave the test, and before got is read.
    cancel.join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(got->err);
    std::string want = tc.want;
    if (auto h = want.find("%h"); h != std::string::npos) want.replace(h, 2, d.handle);
    EXPECT_TRUE(got->err.error().text().starts_with(want)) << got->err.error().text();
    EXPECT_EQ(Status_(org), "leaving");
  }
  // The suite's later tests pick IPv4 ranges: leave this one free.
  Sql("UPDATE orgs SET status = 'deleted' WHERE v4_prefix = '100.96.4.0/24'");
}

// When the signer holds the deletion: an Owner without an approval gets
// one filed and a pending answer naming the command to run next; the
// operator needs its operator request; a dry run cancels without asking;
// a signer record of another deletion doesn't hold this one.
TEST_F(OrgDeleteTest, CancelHeldBySigner) {
  // Writes the signer's record by hand, as no signer is configured in this suite. The deletion id
  // is a separate argument so that the last part of the test can name a different one.
  auto hold = [&](const std::string& org, std::string_view deletion, std::string_view class_) {
    Sql(
        fmt::format("INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, "
                    "requested_at) VALUES ('{}', '{}', '{}', 'p', 'requested', now())",
                    org, deletion, class_));
  };
  OrgID org = SeedOrg();
  OrgDeletion d = Started(org, "owner");
  hold(org.Text(), d.id, "owner");
  // Counted after the start, because an Owner's start already files an approval for the keys. The
  // one added below is therefore the cancel's.
  int64_t approvals = Count("FROM approvals");
  auto pending =
      CancelOrgDeletion(core, ctx, org, {.caller_class = "owner", .actor = "user:usr_1"});
  ASSERT_FALSE(pending.err);
  EXPECT_TRUE(Is(pending.err.error(), kErrPendingApproval));
  const OrgDeletion& rec = pending.answer;
  // Unlike a refusal, a pending answer comes with the full record, because the caller needs the
  // approval and the next commands from it.
  ASSERT_EQ(rec.id, d.id);
  EXPECT_EQ(rec.state, DeletionState::kLeaving);
  ASSERT_TRUE(rec.approval);
  ASSERT_EQ(rec.next.size(), 2u);
  std::string apr = rec.approval->approval.id;
  EXPECT_EQ(rec.next[1], "korvel org delete --org " + d.handle + " --cancel --approval " + apr);
  EXPECT_EQ(pending.err.error().text(),
            "pending approval: the signer holds this deletion: an Owner approves the cancel, "
            "then run " +
                rec.next[1]);
  EXPECT_EQ(Count("FROM approvals"), approvals + 1);
  // The hashed body differs from the start's in its action, "cancel" instead of "retire", so the
  // approval filed at the start has another hash and doesn't stand for this one.
  EXPECT_EQ(rec.approval->approval.hashes,
            std::vector<std::string>{
                protocol::BodyHash(signer::OrgRetireBodyOf(org, "cancel", d.id, "owner"))});
  EXPECT_EQ(Deletions(org), "leaving");

  // The approval exists but no Owner has given it yet. Passing its id is not enough: the answer is
  // pending again and the deletion is untouched.
  auto early = CancelOrgDeletion(
      core, ctx, org, {.caller_class = "owner", .actor = "user:usr_1", .approval_id = apr});
  ASSERT_FALSE(early.err);
  EXPECT_TRUE(Is(early.err.error(), kErrPendingApproval)) << early.err.error().text();
  EXPECT_EQ(Deletions(org), "leaving");

  // The answer already says cancelled, as a real run would, while the row stays "leaving" and the
  // number of approvals doesn't change.
  auto dry = CancelOrgDeletion(core, store::WithDryRun(ctx), org,
                               {.caller_class = "owner", .actor = "user:usr_1"});
  ASSERT_TRUE(dry.err) << dry.err.error().text();
  EXPECT_EQ(dry.answer.state, DeletionState::kCancelled);
  EXPECT_EQ(Deletions(org), "leaving");
  EXPECT_EQ(Count("FROM approvals"), approvals + 1);

  // The operator's side takes another route: no approval is filed, and the refusal names the
  // operator request that is needed.
  OrgID op = SeedOrg();
  OrgDeletion od = Started(op, "legal");
  hold(op.Text(), od.id, "legal");
  auto refused =
      CancelOrgDeletion(core, ctx, op, {.caller_class = "operator", .actor = "operator:local"});
  ASSERT_FALSE(refused.err);
  EXPECT_EQ(refused.err.error().text(),
            "refused by policy: the signer holds this deletion: cancelling it needs the "
            "operator's org-delete-cancel operator request, given with --operator-request");
  // With the request given, the cancel goes on to the signer and is refused there. The deletion
  // must stay in place, since it can't be cancelled while the signer still holds it.
  auto no_signer = CancelOrgDeletion(
      core, ctx, op,
      {.caller_class = "operator", .actor = "operator:local", .operator_request = "pim_2"});
  ASSERT_FALSE(no_signer.err);
  EXPECT_EQ(no_signer.err.error().text(), "refused by policy: no signer is configured here");
  EXPECT_EQ(Deletions(op), "leaving");

  OrgID other = SeedOrg();
  OrgDeletion old = Started(other, "owner");
  // The record has the right org but another deletion's id, so the cancel goes through at once,
  // with no approval.
  hold(other.Text(), "odl_earlier", "owner");
  ASSERT_TRUE(
      CancelOrgDeletion(core, ctx, other, {.caller_class = "owner", .actor = "user:usr_1"}).err);
  EXPECT_EQ(Deletions(other), "cancelled");
  (void)old;
}

// A purge that began is due; so is a tombstone with keys waiting at the signer,
// remaining grant rows, and (only with an undelegation hook) a zone still
// delegated after the signer took the keys.
TEST_F(OrgDeleteTest, DueForATombstone) {
  struct Case {
    std::string name;
    // A key state of "requested" keeps the tombstone due, while "destroyed" and "cancelled" are
    // both finished as far as the keys go. They differ for the zone: a delegated zone is due after
    // "destroyed" but not after "cancelled".
    std::string retire;  // signer_org_retire state, "" none
    bool grant;
    std::string delegation;  // dns_delegations state, "" none
    // Whether an undelegation hook is set. A zone that is still delegated makes the org due only
    // when there is something that could remove it.
    bool hook;
    bool want;
    // Last and with a default, so that just the purging case has to name it.
    std::string deletion = "deleted";  // the deletion row's state
  } cases[] = {
      {"purging", "", false, "", false, true, "purging"},
      {"nothing left", "destroyed", false, "", true, false},
      {"keys waiting", "requested", false, "", false, true},
      {"grant rows", "cancelled", true, "", false, true},
      {"delegated, no hook", "destroyed", false, "delegated", false, false},
      {"delegated, hook", "destroyed", false, "delegated", true, true},
      {"removed, hook", "destroyed", false, "removed", true, false},
      {"delegated, keys kept", "cancelled", false, "delegated", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The org is "deleted" in every case, also in the purging one, so there the answer must come
    // from the state of the deletion row.
    OrgID org = SeedOrg("", "deleted");
    // The serial keeps the zone names apart, so a delegation left by one case can't be found by
    // the next.
    std::string zone = fmt::format("z{}.orgs.example", Serial());
    // The window ended a day ago by the database's clock. The arguments are {0} the org, {1} the
    // zone and {2} the state of the deletion.
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, purge_after, "
        "state, zone) VALUES ('odl_{0}', '{0}', 'operator', 'operator:local', 'active', "
        "now() - interval '1 day', '{2}', '{1}')",
        org, zone, tc.deletion));
    // An empty state leaves the signer without any record of this org, which is not the same as a
    // finished one.
    if (!tc.retire.empty())
      Sql(
          fmt::format("INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, "
                      "requested_at) VALUES ('{0}', 'odl_{0}', 'operator', 'p', '{1}', now())",
                      org, tc.retire));
    // The grant is already revoked and at its end, yet the case expects the org to be due: the row
    // that remains is what counts, not whether the grant still works.
    if (tc.grant) SeedGrant(org, "revoked", "now()");
    if (!tc.delegation.empty())
      Sql(fmt::format("INSERT INTO dns_delegations (zone, handle, state) VALUES ('{}', '{}', '{}')",
                      zone, HandleOf(org), tc.delegation));
    // The hook belongs to the core, which all the cases share, so it is cleared first. Otherwise a
    // case without a hook would inherit the one from the round before.
    ports::testing::FakeIntegrations(core).Undelegate = nullptr;
    if (tc.hook)
      ports::testing::FakeIntegrations(core).Undelegate =
          [](const Context&, std::string_view, std::string_view) -> Result<bool> { return true; };
    auto due = OrgDeletionDue(core, ctx, org);
    ASSERT_TRUE(due) << due.error().text();
    // The two zone cases with "destroyed" keys show the hook's part: the same delegated row gives
    // false without it and true with it.
    EXPECT_EQ(*due, tc.want);
  }
}

}  // namespace
}  // namespace korvel::core
