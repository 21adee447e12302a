/*
 * Runs RecreateOrg against the database and compares its answer, the number of orgs, the audit
 * lines and the handle's holder with what is expected. Tombstone() seeds a deleted org, Req()
 * makes a valid request for it, and a test then changes the one thing it is about. Two tests
 * replace the global drawLocalPrefix to act in the middle of a creation, so the fixture saves and
 * restores it. The last test, on a fixture with the signer, lets a creation run to its end.
 */
#include "core/org/orgrecreate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/org_status.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// Set-up and tear-down are nested: the base fixture starts first and ends last, with the signer
// inside it.
class RecreateTest : public testing::OrgFixture {
 protected:
  // with_signer: the real signer, started as the creation tests start it.
  explicit RecreateTest(bool with_signer = false) {
    if (with_signer) live_signer.emplace(*this, core);
  }
  void SetUp() override {
    OrgFixture::SetUp();
    saved_ = drawLocalPrefix;
    // A skip or a fatal failure in the base's SetUp returns from that function only, so both are
    // asked about here before the signer is started.
    if (live_signer && !IsSkipped() && !HasFatalFailure()) live_signer->SetUp();
  }
  void TearDown() override {
    // Comes first because a test's replacement captures that test's locals by reference, and these
    // are gone by now.
    drawLocalPrefix = saved_;
    if (live_signer) live_signer->TearDown();
    OrgFixture::TearDown();
  }

  // A deleted org whose keys the signer retires, its deletion started `ago`
  // before the database's now, with the IPv4 range given (or none).
  std::string Tombstone(std::string_view ago = "25 hours", std::string_view v4 = "") {
    OrgID id = this->SeedOrg(v4, "deleted");
    // Both times derive from `ago`: the default of 25 hours puts the start one hour past the
    // 24-hour wait, so the tombstone may be recreated, and purge_after lies almost 13 days ahead.
    // The deletion's id is built from the org's id, so a test that adds a second deletion gives it
    // a suffix.
    this->Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'odl_{0}', 'operator', 'proof-{0}', 'requested', now());"
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
        "started_at, purge_after, purged_at) VALUES ('odl_{0}', '{0}', 'operator', "
        "'operator:local', 'active', 'deleted', now() - interval '{1}', now() - interval '{1}' "
        "+ interval '14 days', now())",
        id, ago));
    return id.Text();
  }
  // The request passes the reason, ticket and confirm checks as it stands. The range, display name
  // and source are left unset for a test to fill in.
  RecreateOrgReq Req(const std::string& tombstone) {
    return RecreateOrgReq{.Tombstone = tombstone,
                          .Confirm = this->HandleOf(ParsedOrg(tombstone)),
                          .Reason = "customer asked",
                          .Ticket = "T-9",
                          .OperatorRequest = "REQ-3",
                          .Actor = "operator:local"};
  }
  // Whether the org holds its handle, and the handle its directory row has.
  std::string Hold(const std::string& org) {
    // Gives "true acme" while an org holds the handle acme, and "false -" once it is released and
    // the directory row's handle is null. The join needs that row to exist, so a release must
    // empty it and not delete it.
    return this->Value(fmt::format(
        "SELECT (o.handle_released_at IS NULL)::text || ' ' || coalesce(h.handle, '-') FROM orgs "
        "o JOIN org_handles h ON h.org_id = o.id WHERE o.id = '{}'",
        org));
  }
  int64_t Orgs() { return this->Count("FROM orgs"); }
  int64_t InstanceLines(std::string_view verb) {
    return this->Count(fmt::format("FROM audit WHERE org_id IS NULL AND verb = '{}'", verb));
  }

  // Also called by a replacement that wants a real draw after its own step.
  std::function<Result<IPPrefix>()> saved_;
  // Empty unless the constructor was asked for a signer, so the calls on it are guarded.
  std::optional<testing::SignerPart> live_signer;
};

// Turns a result into one string, so a refusal is compared by its full text and an unexpected
// success shows up as "ok".
template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// What is refused before anything is created, each with its text; nothing
// is written and the tombstone keeps its handle.
TEST_F(RecreateTest, Refusals) {
  std::string t = Tombstone();
  std::string h = HandleOf(ParsedOrg(t));
  std::string taken = Tombstone();
  OrgID taker = SeedOrg();
  // The old directory row gives the handle up before the taker's row gets it, so at no point do
  // two rows have the same handle.
  Sql(
      fmt::format("UPDATE orgs SET handle_released_at = now() WHERE id = '{0}';"
                  "UPDATE org_handles SET handle = NULL WHERE org_id = '{0}';"
                  "UPDATE org_handles SET handle = '{2}' WHERE org_id = '{1}';"
                  "UPDATE orgs SET handle = '{2}' WHERE id = '{1}'",
                  taken, taker, HandleOf(ParsedOrg(taken))));
  // This deletion is old enough and the handle is still held; the delegation row is the one thing
  // that blocks it.
  std::string delegated = Tombstone();
  Sql(
      fmt::format("INSERT INTO dns_delegations (zone, handle, state) VALUES ('{0}.zone.test', "
                  "'{0}', 'delegated')",
                  HandleOf(ParsedOrg(delegated))));

  struct Case {
    std::string name;
    RecreateOrgReq req;
    std::string want;
  };
  // Changes a single field of a valid request, so a refusal has one cause.
  auto with = [&](std::string org, const std::function<void(RecreateOrgReq&)>& edit) {
    RecreateOrgReq r = Req(org);
    edit(r);
    return r;
  };
  const std::string needs = "refused by policy: a recreate needs --reason and --ticket";
  // Reason and ticket are tested together and share one text; a ticket of white space alone counts
  // as missing.
  std::vector<Case> cases = {
      {"no reason", with(t, [](auto& r) { r.Reason = ""; }), needs},
      {"blank ticket", with(t, [](auto& r) { r.Ticket = " \t\n"; }), needs},
      {"wrong confirm", with(t, [](auto& r) { r.Confirm = "other"; }),
       "refused by policy: --confirm must be the deleted org's handle (" + h + ")"},
      {"released and taken", Req(taken),
       "conflict: handle \"" + HandleOf(ParsedOrg(taken)) + "\" is org " + taker.Text() + "'s now"},
      {"still delegated", Req(delegated),
       "refused by policy: " + HandleOf(ParsedOrg(delegated)) +
           "'s DNS zone is still delegated: its handle stays held until the purge removes the "
           "delegation (decision 378(4))"},
  };
  int64_t orgs = Orgs();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Counted inside the loop because the cases use different tombstones, while the number of orgs
    // is compared once around the whole loop.
    int64_t lines = AuditLines(ParsedOrg(k.req.Tombstone));
    EXPECT_EQ(Outcome(RecreateOrg(core, ctx, k.req)), k.want);
    EXPECT_EQ(AuditLines(ParsedOrg(k.req.Tombstone)), lines);
  }
  EXPECT_EQ(Orgs(), orgs);
  EXPECT_EQ(Hold(t), "true " + h);
  EXPECT_EQ(Hold(delegated), "true " + HandleOf(ParsedOrg(delegated)));
  // The loop compares texts; this checks the kind of the error too, which callers can test without
  // reading the message.
  auto conflict = RecreateOrg(core, ctx, Req(taken));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(Is(conflict.error(), kErrConflict));
}

// 24 hours after the latest start of the tombstone's deletions, measured by
// the database clock: one second short is refused with that time, and a
// second deletion row started later moves it.
TEST_F(RecreateTest, TheDayAfterTheDeletionStarted) {
  // 24 hours are 86400 seconds, so this start leaves one second of the wait to run.
  std::string t = Tombstone("86399 seconds");
  std::string h = HandleOf(ParsedOrg(t));
  // Dry runs go through the same check transaction but create nothing, so one tombstone serves all
  // three calls.
  Context dry = store::WithDryRun(ctx);
  // Works the time out from the rows at each call, so it follows the changes made below. A latest
  // start at 10:15:00 UTC gives 10:15:00Z on the next day.
  auto after = [&] {
    return Value(fmt::format(
        "SELECT to_char((max(started_at) + interval '86400 seconds') AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM org_deletions WHERE org_id = '{}'",
        t));
  };
  std::string want = "refused by policy: " + h + " may be recreated after " + after() +
                     " (24 hours after its deletion started: its import keys expire)";
  EXPECT_EQ(Outcome(RecreateOrg(core, dry, Req(t))), want);

  // Moves the start to 86401 seconds ago, one second past the limit, so the test need not wait.
  Sql(
      fmt::format("UPDATE org_deletions SET started_at = started_at - interval '2 seconds' "
                  "WHERE org_id = '{}'",
                  t));
  auto passed = RecreateOrg(core, dry, Req(t));
  ASSERT_TRUE(passed) << Outcome(passed);

  // The row is cancelled and of another class, yet its start counts. At one hour ago it is the
  // latest, so the limit moves to 23 hours from now.
  Sql(fmt::format(
      "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, started_at, "
      "purge_after) VALUES ('odl_{0}_2', '{0}', 'owner', 'user:usr_x', 'active', 'cancelled', "
      "now() - interval '1 hour', now() + interval '13 days')",
      t));
  EXPECT_EQ(Outcome(RecreateOrg(core, dry, Req(t))),
            "refused by policy: " + h + " may be recreated after " + after() +
                " (24 hours after its deletion started: its import keys expire)");
}

// A dry run answers what would happen and writes nothing: the tombstone's
// range by default, a given range masked, and a range another org holds
// is refused.
TEST_F(RecreateTest, DryRun) {
  // The modulo keeps n below 200 and so valid as an octet. The tombstone's, the holder's and the
  // given range differ in their second octet (77, 78, 79), so they cannot overlap by chance.
  int n = Serial() % 200;
  std::string kept = fmt::format("10.77.{}.0/24", n);
  std::string t = Tombstone("2 days", kept);
  std::string bare = Tombstone();
  OrgID holder = SeedOrg(fmt::format("10.78.{}.0/24", n));
  Context dry = store::WithDryRun(ctx);
  int64_t orgs = Orgs();
  int64_t lines = AuditLines(ParsedOrg(t));

  struct Case {
    std::string name, org;
    std::optional<std::string> v4;
    std::string want;
  };
  std::vector<Case> cases = {
      {"tombstone's range", t, std::nullopt,
       fmt::format(
           R"({{"tombstone":"{}","handle":"{}","v4_prefix":"{}","state":"would recreate"}})", t,
           HandleOf(ParsedOrg(t)), kept)},
      {"given range, masked", t, fmt::format("10.79.{}.9/24", n),
       fmt::format(
           R"({{"tombstone":"{}","handle":"{}","v4_prefix":"10.79.{}.0/24","state":"would recreate"}})",
           t, HandleOf(ParsedOrg(t)), n)},
      {"no range", bare, std::nullopt,
       fmt::format(R"({{"tombstone":"{}","handle":"{}","state":"would recreate"}})", bare,
                   HandleOf(ParsedOrg(bare)))},
      {"held range", t, fmt::format("10.78.{}.128/25", n),
       fmt::format("refused by policy: v4_prefix 10.78.{0}.128/25 overlaps org {1}'s range "
                   "10.78.{0}.0/24",
                   n, HandleOf(holder))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RecreateOrgReq req = Req(k.org);
    if (k.v4) req.V4Prefix = *IPPrefix::Parse(*k.v4);
    auto r = RecreateOrg(core, dry, req);
    // `want` is an error text for a refused case and JSON for the others, so a case that ends the
    // wrong way fails the comparison in either branch.
    if (!r) {
      EXPECT_EQ(r.error().text(), k.want);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RecreateCheck>(*r));
    EXPECT_EQ(json::Marshal(std::get<RecreateCheck>(*r)), k.want);
  }
  EXPECT_EQ(Orgs(), orgs);
  EXPECT_EQ(AuditLines(ParsedOrg(t)), lines);
  EXPECT_EQ(Hold(t), "true " + HandleOf(ParsedOrg(t)));
}

// The guards run again inside the creation's handle claim: a tombstone
// that changed after the check (here: put into the registry) is refused
// there and keeps its handle.
TEST_F(RecreateTest, GuardsRunAgainInTheClaim) {
  std::string t = Tombstone();
  std::string h = HandleOf(ParsedOrg(t));
  // The draw happens inside CreateOrg, after the check transaction has passed and before the
  // claim, so it is the place to change the tombstone between the two. It then returns a real
  // prefix, which leaves the guards as the cause of the refusal.
  drawLocalPrefix = [&]() -> Result<IPPrefix> {
    Sql(fmt::format("UPDATE orgs SET registry_state = 'pending' WHERE id = '{}'", t));
    return saved_();
  };
  int64_t orgs = Orgs();
  EXPECT_EQ(Outcome(RecreateOrg(core, ctx, Req(t))),
            "refused by policy: " + h +
                " is pending in the registry: its handle stays held until the registry can free "
                "it (decision 386)");
  // The handle must be neither lost nor doubled: the tombstone still holds it, and the directory
  // has it exactly once.
  EXPECT_EQ(Hold(t), "true " + h);
  EXPECT_EQ(Orgs(), orgs);
  EXPECT_EQ(Count(fmt::format("FROM org_handles WHERE handle = '{}'", h)), 1);
}

// A creation that fails after the hand-over gives the handle back and
// audits the restore; no recreate line is written.
TEST_F(RecreateTest, AFailedCreationGivesTheHandleBack) {
  OrgID holder = SeedOrg();
  // The serial is printed in hex as the third group: 300 gives fd14:4fbb:12c::/48.
  IPPrefix held = *IPPrefix::Parse(fmt::format("fd14:4fbb:{:x}::/48", Serial()));
  Sql(fmt::format("UPDATE orgs SET v6_prefix = '{}' WHERE id = '{}'", held.String(), holder));
  // Returns the held range however often it is asked, so drawing again cannot get the creation
  // past the conflict.
  drawLocalPrefix = [&]() -> Result<IPPrefix> { return held; };
  std::string t = Tombstone();
  std::string h = HandleOf(ParsedOrg(t));
  // Instance lines carry no org id to filter by, so the count from before is the baseline.
  int64_t recreates = InstanceLines("org.recreate");

  auto r = RecreateOrg(core, ctx, Req(t));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrConflict)) << r.error().text();
  EXPECT_EQ(Hold(t), "true " + h);
  EXPECT_EQ(Count(fmt::format("FROM org_handles WHERE handle = '{}'", h)), 1);
  // Joins the tombstone's handle lines, apart from the release, in the order written. Equality
  // therefore proves a single restore, with the request's actor and the reason given for it.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb || ' ' || actor || ' ' || (detail->>'why'), "
                              "',' ORDER BY id) FROM audit WHERE org_id = '{}' AND verb LIKE "
                              "'org.handle.%' AND verb <> 'org.handle.release'",
                              t)),
            "org.handle.restore operator:local the recreate failed");
  EXPECT_EQ(LastAudit(ParsedOrg(t), "verb"), "org.handle.restore");
  EXPECT_EQ(InstanceLines("org.recreate"), recreates);
}

// Starts the signer for a creation that is meant to succeed; the tests on the plain fixture are
// refused, fail on the way or are dry runs.
class RecreateSignerTest : public RecreateTest {
 protected:
  RecreateSignerTest() : RecreateTest(true) {}
};

// A whole recreate: a new pending org with the tombstone's handle and
// range but its own /48; the tombstone stays deleted with its handle
// released; the instance line names both. When that line fails the
// recreate stands and the alarm (or, without one, the log) says so.
TEST_F(RecreateSignerTest, RecreatesAndAuditsOrAlarms) {
  struct Case {
    std::string name;
    bool alarm_hook;
    bool audit_fails;
  };
  // The first case has a hook and no failure, to show that the alarm stays quiet. The other two
  // share the failure and differ in where the message must arrive.
  std::vector<Case> cases = {{"audited", true, false}, {"alarm", true, true}, {"log", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string v4 = fmt::format("10.80.{}.0/24", Serial() % 200);
    std::string t = Tombstone("3 days", v4);
    std::string h = HandleOf(ParsedOrg(t));
    std::vector<std::string> alarms;
    // Cleared in each round: a hook left over from the round before would write to that round's
    // destroyed vector and would keep the log case from reaching the log.
    ports::testing::FakeIntegrations(core).Alarm = nullptr;
    if (k.alarm_hook)
      ports::testing::FakeIntegrations(core).Alarm =
          [&](const Context&, const std::optional<OrgID>& org, std::string_view kind,
              std::string_view msg) { alarms.push_back(fmt::format("{} {} {}", org, kind, msg)); };
    // The trigger's condition matches this verb alone, so the creation's own audit lines go
    // through and the failure hits the insert made once the new org exists.
    if (k.audit_fails)
      Sql("CREATE FUNCTION rc_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
          "RAISE EXCEPTION 'no instance lines today'; END $$;"
          "CREATE TRIGGER rc_refuse BEFORE INSERT ON audit FOR EACH ROW "
          "WHEN (NEW.verb = 'org.recreate') EXECUTE FUNCTION rc_refuse()");
    std::vector<std::string> logged;
    // The sink is a plain function pointer, so its lambda captures nothing and the vector travels
    // as the argument.
    SetLogSink(
        [](void* arg, std::string_view line) {
          static_cast<std::vector<std::string>*>(arg)->emplace_back(line);
        },
        &logged);
    RecreateOrgReq req = Req(t);
    req.DisplayName = "Again";
    auto r = RecreateOrg(core, ctx, req);
    // Sink and trigger go before the first ASSERT, which returns from the test on failure: the
    // sink would be left pointing at a dead vector, and the trigger would stay on the audit table.
    SetLogSink(nullptr, nullptr);
    if (k.audit_fails) Sql("DROP TRIGGER rc_refuse ON audit; DROP FUNCTION rc_refuse()");
    ASSERT_TRUE(r) << Outcome(r);
    ASSERT_TRUE(std::holds_alternative<OrgInfo>(*r));
    const OrgInfo& info = std::get<OrgInfo>(*r);
    EXPECT_NE(info.id, t);
    EXPECT_EQ(info.handle, h);
    EXPECT_EQ(info.display_name, "Again");
    EXPECT_EQ(info.status, OrgStatus::kPending);
    EXPECT_EQ(info.v4_prefix ? info.v4_prefix->String() : "", v4);
    EXPECT_NE(info.v6_prefix.String(), Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = "
                                                         "'{}'",
                                                         t)));
    EXPECT_EQ(Hold(t), "false -");
    EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", t)), "deleted");
    // The operator's request is also kept on the tombstone's own release line, not just on the
    // instance line.
    EXPECT_EQ(Value(fmt::format("SELECT detail->>'operator_request' FROM audit WHERE org_id = "
                                "'{}' AND verb = 'org.handle.release'",
                                t)),
              "REQ-3");

    std::string line = Value(fmt::format(
        "SELECT actor || ' ' || subject || ' ' || detail::text FROM audit WHERE org_id IS NULL "
        "AND verb = 'org.recreate' AND subject = '{}'",
        info.id));
    // Two messages in a row: RecreateOrg's own, then the text of the error that instanceAudit
    // returned. It stops before the database's words, so the checks below look for it as a part
    // and not as the whole.
    const std::string why = fmt::format(
        "{} was recreated from {}, but its instance audit line failed: the change is recorded in "
        "the org, but its instance audit line failed: ",
        h, t);
    auto mentions = [&](const std::vector<std::string>& v, const std::string& s) {
      return std::ranges::any_of(v, [&](const std::string& x) { return x.find(s) != x.npos; });
    };
    if (!k.audit_fails) {
      // The keys stand in jsonb's order, shorter names first and then by bytes, and not in the
      // field order of recreateDetail.
      EXPECT_EQ(line, fmt::format("operator:local {} {{\"handle\": \"{}\", \"reason\": \"customer "
                                  "asked\", \"ticket\": \"T-9\", \"tombstone\": \"{}\", "
                                  "\"v4_prefix\": \"{}\", \"operator_request\": \"REQ-3\"}}",
                                  info.id, h, t, v4));
      EXPECT_TRUE(alarms.empty());
    } else if (k.alarm_hook) {
      // Value answers "<null>" when no row is found, so the refused line was not kept.
      EXPECT_EQ(line, "<null>");
      ASSERT_EQ(alarms.size(), 1u);
      EXPECT_TRUE(alarms[0].starts_with(info.id + " org-recreate-audit " + why)) << alarms[0];
      EXPECT_FALSE(mentions(logged, why));
    } else {
      // Level and message must be found in the same line, so an unrelated error record cannot
      // satisfy the check.
      EXPECT_TRUE(std::ranges::any_of(logged, [&](const std::string& l) {
        return l.find(" ERROR ") != l.npos && l.find("core: " + why) != l.npos;
      })) << ::testing::PrintToString(logged);
    }
  }
}

}  // namespace
}  // namespace korvel::core
