/*
 * Runs the job's step and the release on request against seeded orgs, with a service clock the
 * tests set by hand. Table cases seed a fresh org, bring it into the wanted state by SQL, note its
 * handle state, move the clock and make the call. A case without a release must leave both that
 * state and the instance audit unchanged. The last test goes through a real abandon instead of
 * seeded columns, so it also checks that the abandon and the job agree on the hold's end.
 */
#include "core/org/handlerelease.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/org/test_abandon_fixture.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::AbandonFixture;

class HandleReleaseTest : public AbandonFixture {
 protected:
  void SetUp() override {
    AbandonFixture::SetUp();
    // The lambda reads the member at each call, so assigning clock in the middle of a test moves
    // the service's time at once.
    core.Now = [this] { return clock; };
  }
  OrgID Tombstone() { return SeedOrg("", "deleted"); }
  // Sets only the org's own release time; the status and the deletion records stay as seeded.
  void HeldUntil(const OrgID& org, Time t) {
    Sql(fmt::format("UPDATE orgs SET handle_release_after = '{}' WHERE id = '{}'",
                    FormatRFC3339Nano(t), org));
  }
  // Without a purge time the column is NULL, as for a cancelled deletion. Serial() keeps the ids
  // apart when one org is given several deletions.
  void Deletion(const OrgID& org, std::string_view state, std::optional<Time> purged) {
    std::string at = purged ? fmt::format("'{}'", FormatRFC3339Nano(*purged)) : "NULL";
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
        "purge_after, purged_at) VALUES ('odl_{0}_{1}', '{0}', 'operator', 'operator:local', "
        "'active', '{2}', now(), {3})",
        org, Serial(), state, at));
  }
  // Builds the state after a release directly, both the timestamp and the cleared handle, so that
  // Held reads "true -" without the code under test having run.
  void Release(const OrgID& org) {
    Sql(
        fmt::format("UPDATE orgs SET handle_released_at = now() WHERE id = '{0}';"
                    "UPDATE org_handles SET handle = NULL WHERE org_id = '{0}'",
                    org));
  }
  // "true -" once released, "false <handle>" while held.
  std::string Held(const OrgID& org) {
    // The handle is NULL once released, and joining NULL to text would make the whole value NULL;
    // coalesce turns it into "-".
    return Value(fmt::format(
        "SELECT (o.handle_released_at IS NOT NULL)::text || ' ' || coalesce(h.handle, '-') "
        "FROM orgs o JOIN org_handles h ON h.org_id = o.id WHERE o.id = '{}'",
        org));
  }
  std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }

  // T has to be declared before clock, because members are initialised in order of declaration and
  // clock starts from it.
  Time T = *ParseRFC3339("2026-06-01T00:00:00Z");
  Time clock = T;
};

constexpr std::chrono::seconds kSecond{1};
// The 90 days are written out here instead of taken from the service's constant, so a change to
// that constant makes these tests fail.
constexpr std::chrono::hours kHold{24 * 90};

// The job releases once the hold has passed (the org's own time, else 90
// days after its latest purge), and leaves alone what isn't due, isn't
// deleted, is released already or is still held outside control.
TEST_F(HandleReleaseTest, ReleaseDueHandle) {
  struct Case {
    std::string name;
    std::function<void(const OrgID&)> setup;
    Time now;
    bool released;
  };
  auto after = [&](const OrgID& org) { HeldUntil(org, T); };
  // Purges lie 120 and 90 days before T, beside a cancelled deletion with none. Counting from the
  // older purge would make the handle due 30 days before T, and the case a second early would
  // catch that.
  auto purged = [&](const OrgID& org) {
    Deletion(org, "deleted", T - kHold - std::chrono::hours(24 * 30));
    Deletion(org, "deleted", T - kHold);
    Deletion(org, "cancelled", std::nullopt);
  };
  // The pairs at T minus one second and at T pin the boundary: the hold's end itself already
  // counts as passed.
  std::vector<Case> cases = {
      {"own time, a second early", after, T - kSecond, false},
      {"own time, at it", after, T, true},
      {"latest purge, a second early", purged, T - kSecond, false},
      {"latest purge, 90 days on", purged, T, true},
      {"no purged deletion", [&](const OrgID& org) { Deletion(org, "cancelled", std::nullopt); },
       T + kHold * 10, false},
      {"registry still holds it",
       [&](const OrgID& org) {
         after(org);
         // The hold has passed in this case, so only the registry state can keep the handle. The
         // job must report that as false with no error.
         Sql(fmt::format("UPDATE orgs SET registry_state = 'pending' WHERE id = '{}'", org));
       },
       T + kSecond, false},
      {"released already",
       [&](const OrgID& org) {
         after(org);
         Release(org);
       },
       T + kSecond, false},
  };
  for (const Case& k : cases) {
    const OrgID org = Tombstone();
    std::string h = HandleOf(org);
    k.setup(org);
    // Compared with the state before the call and not with a fixed text, since the case released
    // already starts at "true -" while the others start with a handle.
    std::string before = Held(org);
    clock = k.now;
    Answered<bool> r = ReleaseDueHandle(core, ctx, org);
    ASSERT_TRUE(r.err) << k.name << ": " << r.err.error().text();
    EXPECT_EQ(r.answer, k.released) << k.name;
    if (!k.released) {
      EXPECT_EQ(Held(org), before) << k.name;
      EXPECT_EQ(InstanceLines(org), "") << k.name;
      continue;
    }
    EXPECT_EQ(Held(org), "true -") << k.name;
    EXPECT_EQ(LastAudit(org, "verb || ' ' || actor"), "org.handle.release system:handle-release")
        << k.name;
    // The hold of 2160h0m0s is 90 times 24 hours. Comparing the whole text also shows that just
    // one instance line was written for the org.
    EXPECT_EQ(InstanceLines(org),
              "org.handle.release system:handle-release {\"hold\": "
              "\"2160h0m0s\", \"handle\": \"" +
                  h + "\"}")
        << k.name;
  }

  // This org's hold ended 90 days before T, so being live is the only thing that stops the
  // release. The audit count shows that nothing was logged either.
  const OrgID live = Aged();
  HeldUntil(live, T - kHold);
  int64_t lines = AuditLines(live);
  Answered<bool> alive = ReleaseDueHandle(core, ctx, live);
  EXPECT_TRUE(alive.err && !alive.answer) << Err(alive.err);
  EXPECT_EQ(AuditLines(live), lines);

  // Unlike a live org, an unknown one is an error and not a quiet false.
  Answered<bool> unknown = ReleaseDueHandle(core, ctx, ParsedOrg("org_nosuch"));
  ASSERT_FALSE(unknown.err);
  EXPECT_TRUE(Is(unknown.err.error(), store::kErrNoSuchOrg)) << unknown.err.error().text();
}

// On request: released at once without a hold of its own, refused before
// its hold ends, for a live org, or while its zone is still delegated.
TEST_F(HandleReleaseTest, ReleaseHandle) {
  struct Case {
    std::string name;
    std::string status;
    std::function<void(const OrgID&)> setup;
    Time now;
    std::string want;  // "released", "nothing" or the error's text (%s: the handle)
  };
  auto after = [&](const OrgID& org) { HeldUntil(org, T); };
  auto none = [](const OrgID&) {};
  // The first case is purged at T itself: the job would wait until 90 days later, but a request
  // needs no such wait when the org has no time of its own.
  std::vector<Case> cases = {
      {"no hold of its own", "deleted", [&](const OrgID& org) { Deletion(org, "deleted", T); }, T,
       "released"},
      {"before its hold ends", "deleted", after, T - kSecond,
       "refused by policy: {}'s handle is held until 2026-06-01T00:00:00Z"},
      {"at its hold's end", "deleted", after, T, "released"},
      {"live org", "active", none, T,
       "refused by policy: {} is active: only a deleted org's handle is released"},
      {"released already", "deleted", [&](const OrgID& org) { Release(org); }, T, "nothing"},
      {"zone still delegated", "deleted",
       [&](const OrgID& org) {
         // The row ties the delegation to the org through its handle, which is also used to build
         // the zone's name.
         Sql(fmt::format(
             "INSERT INTO dns_delegations (zone, handle, state) VALUES ('{0}.zone.test', '{0}', "
             "'delegated')",
             HandleOf(org)));
       },
       T,
       "refused by policy: {}'s DNS zone is still delegated: its handle stays held until the "
       "purge removes the delegation (decision 378(4))"},
  };
  for (const Case& k : cases) {
    const OrgID org = SeedOrg("", k.status);
    std::string h = HandleOf(org);
    k.setup(org);
    std::string before = Held(org);
    clock = k.now;
    // A refusal comes back as an error here, where the job's step would turn the same one into
    // false.
    Answered<bool> r = ReleaseHandle(core, ctx, org, "operator:local");
    if (k.want == "released") {
      ASSERT_TRUE(r.err) << k.name << ": " << r.err.error().text();
      EXPECT_TRUE(r.answer) << k.name;
      EXPECT_EQ(Held(org), "true -") << k.name;
      EXPECT_EQ(InstanceLines(org), "org.handle.release operator:local {\"handle\": \"" + h + "\"}")
          << k.name;
      continue;
    }
    EXPECT_FALSE(r.answer) << k.name;
    // The expected text is a pattern from the table, so it needs fmt::runtime; its {} takes the
    // handle of the org seeded for this case.
    EXPECT_EQ(Err(r.err), k.want == "nothing" ? "ok" : fmt::format(fmt::runtime(k.want), h))
        << k.name;
    EXPECT_EQ(Held(org), before) << k.name;
    EXPECT_EQ(InstanceLines(org), "") << k.name;
  }
}

// An abandon with a hold keeps the handle for 90 days by the service
// clock; the job gives it back on its first pass after that.
TEST_F(HandleReleaseTest, AbandonedWithAHold) {
  const OrgID org = Aged();
  std::string h = HandleOf(org);
  Answered<OrgAbandon> a = AbandonOrg(core, ctx,
                                      AbandonOrgReq{.Org = org,
                                                    .Confirm = h,
                                                    .Reason = "never used",
                                                    .Ticket = "T-2",
                                                    .Actor = "operator:local",
                                                    .Hold = true});
  ASSERT_TRUE(a.err) << a.err.error().text();
  EXPECT_EQ(a.answer.state, AbandonState::kAbandoned);
  EXPECT_FALSE(a.answer.handle_released);
  // The clock still stands at T, so the hold runs from 2026-06-01 to 2026-08-30, 90 days on.
  EXPECT_EQ(a.answer.handle_release_after, T + kHold);
  EXPECT_EQ(Held(org), "false " + h);
  EXPECT_EQ(Value(fmt::format("SELECT handle_release_after = '{}' FROM orgs WHERE id = '{}'",
                              FormatRFC3339(T + kHold), org)),
            "true");
  // Instance lines have no org_id and name the org as their subject. string_agg joins the matching
  // lines, so a second one with a release time would change the text.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb || ' ' || (detail->>'handle_release_after'), "
                              "',') FROM audit WHERE org_id IS NULL AND subject = '{}'",
                              org)),
            "org.abandon 2026-08-30T00:00:00Z");

  // One second before the end the job must still leave the handle alone; the same call at the end
  // releases it, with nothing but the clock changed in between.
  clock = T + kHold - kSecond;
  Answered<bool> early = ReleaseDueHandle(core, ctx, org);
  EXPECT_TRUE(early.err && !early.answer) << Err(early.err);
  clock = T + kHold;
  Answered<bool> due = ReleaseDueHandle(core, ctx, org);
  ASSERT_TRUE(due.err) << due.err.error().text();
  EXPECT_TRUE(due.answer);
  EXPECT_EQ(Held(org), "true -");
}

}  // namespace
}  // namespace korvel::core
