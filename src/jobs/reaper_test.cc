// The device reaper on a real database: plans read from devices dated
// against the runner's clock, applies checked by what is left and audited.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/ports/jobs.h"
#include "core/service/errors.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"

namespace korvel::jobs {
namespace reaper_test {

using core::ReapAction;
using core::ReapPlan;
using std::chrono::days;
using std::chrono::hours;
using testing::Raise;

// Each test seeds an org with these helpers, has jobs::Plan store a plan, passes its run_id to
// jobs::Apply and then reads devices, reap_plans and audit back with SQL. The expected texts hold
// dates, so they are built from Clock(), the same clock the plan is dated against.
class Reaper : public testing::WallClockFixture {
 protected:
  // A device in a status since `since` days before now (the status time is
  // a past date nothing else writes).
  std::string Device(std::string_view org, std::string_view name, std::string_view status,
                     days since, std::string_view kind = "endpoint") {
    std::string id = SeedDevice(ParsedOrg(org), name, kind);
    // Both dates move together, so the device is `since` days old whichever of the two a rule
    // counts from.
    Sql(fmt::format(
        "UPDATE devices SET status = '{}', status_at = {}, created_at = {} WHERE id = '{}'", status,
        Ago(since), Ago(since), id));
    return id;
  }
  // Gives the device a certificate that is live for another 30 days. In the first test this is
  // what keeps two devices that are otherwise old enough out of the plan. The random fingerprint
  // lets one test insert several, and the doubled braces leave fmt as the single braces of a
  // Postgres array literal.
  void LiveCert(std::string_view org, const std::string& dev) {
    // The CA is kept in the fixture and not keyed by org, so the calls within one test must pass
    // the same org.
    if (ca.empty()) ca = SeedCA(ParsedOrg(org), "active", "fd00::/48");
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', '{}', "
        "'endpoint', '\\x01', '{{fd00::1/128}}', now() - interval '1 day', now() + interval "
        "'30 days', 'test', 'live', 'pem')",
        HexEncode(RandomBytes(32)), org, ca, dev));
  }
  // Purging, archiving and forgetting are all expected to remove the devices row, so one check
  // serves for all three.
  bool Exists(const std::string& dev) {
    return Count(fmt::format("FROM devices WHERE id = '{}'", dev)) == 1;
  }
  std::string State(std::string_view org, const std::string& run) {
    return Value(fmt::format("SELECT state FROM reap_plans WHERE org_id = '{}' AND run_id = '{}'",
                             org, run));
  }
  // The reaper's audit lines after the plan line, as "verb subject reason".
  std::vector<std::string> Steps(std::string_view org, const std::string& run) {
    std::vector<std::string> out;
    // A row without a reason concatenates to NULL, which string_agg leaves out. With no rows at
    // all, coalesce turns the NULL into an empty string.
    std::string rows = Value(fmt::format(
        "SELECT coalesce(string_agg(verb || ' ' || subject || ' ' || (detail->>'reason'), '|' "
        "ORDER BY id), '') FROM audit WHERE org_id = '{}' AND actor = 'system:reaper' AND "
        "detail->>'run' = '{}'",
        org, run));
    size_t at = 0;
    // An empty result must give an empty vector, not one empty line. "a|b" gives "a" with the bar
    // at 1, goes on at 2, finds no further bar, takes "b" and stops. This relies on no reason
    // containing a bar.
    while (!rows.empty() && at <= rows.size()) {
      size_t bar = rows.find('|', at);
      out.push_back(rows.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return out;
  }
  // The first ten characters of an RFC 3339 time are its date, YYYY-MM-DD.
  static std::string Day(Time t) { return FormatRFC3339(t).substr(0, 10); }
  std::string ca;  // the org's one active CA, made by the first LiveCert
};

// The two org-wide actions name no device. Every plan in these tests is expected to end with them,
// so they count towards the sizes of `actions` below.
const ReapAction kRelease{"", "release-addresses", "holds past 30 d"};
const ReapAction kCodes{"", "purge-codes", "30 d after expiry or exhaustion"};

// Actions as "device/action/reason", comparable and printable.
std::vector<std::string> Texts(const std::vector<ReapAction>& as) {
  std::vector<std::string> out;
  for (const ReapAction& a : as) out.push_back(a.device + "/" + a.action + "/" + a.reason);
  return out;
}

// One small org holding one device of every case; under 10 devices the cap
// is 0, so the forget waits for a forced apply.
TEST_F(Reaper, PlanThenApplyThenForce) {
  OrgID org = SeedOrg();
  // The letters a to i fix the order by name, and the expected actions follow it: b, c, e, g, then
  // the two org-wide ones.
  std::string forget = Device(org, "a-forget", "dormant", days(100));
  std::string docket = Device(org, "b-docket", "dormant", days(100), "mobile");
  // b-docket differs from a-forget in its kind and in this name that targets it. At the same age
  // it is put to an Admin instead of being forgotten.
  Sql(
      fmt::format("INSERT INTO names (org_id, label, target, state) VALUES ('{}', 'phone', "
                  "'device:{}', 'internal')",
                  org, docket));
  // A device is forgotten after 90 days dormant, so at 80 days it has 10 left, inside the 14 days
  // of warning.
  std::string warn = Device(org, "c-warn", "dormant", days(80));
  // As old as a-forget, but its live certificate keeps it out of both the actions and the waiting
  // list.
  std::string certed = Device(org, "d-certed", "dormant", days(100));
  LiveCert(org, certed);
  // 15 and 13 days lie on either side of the 14 days a pending device may wait, so e-pending is
  // purged and f-fresh isn't mentioned.
  std::string pending = Device(org, "e-pending", "pending", days(15));
  std::string fresh = Device(org, "f-fresh", "pending", days(13));
  std::string revoked = Device(org, "g-revoked", "revoked", days(31));
  std::string revoked_live = Device(org, "h-revoked-live", "revoked", days(31));
  LiveCert(org, revoked_live);
  // Long past 90 days, yet a lighthouse is expected neither among the actions nor waiting.
  std::string other = Device(org, "i-lighthouse", "dormant", days(200), "lighthouse");

  Result<ReapPlan> plan = jobs::Plan(runner->env(), ctx, org);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->run_id.starts_with("reap")) << plan->run_id;
  EXPECT_FALSE(plan->paused);
  EXPECT_EQ(Texts(plan->actions),
            Texts(std::vector<ReapAction>{
                {docket, "docket", "config-bearing: an Admin decides"},
                {warn, "warn", "forget on " + Day(Clock() - days(80) + days(90))},
                {pending, "purge-pending", "never approved in 14 d"},
                {revoked, "archive-terminal", "revoked for 30 d"},
                kRelease,
                kCodes,
            }));
  // Nine devices make a cap of 9 / 10 = 0, so the one forget candidate isn't among the actions but
  // listed here, with its reason.
  ASSERT_TRUE(plan->waiting);
  ASSERT_EQ(plan->waiting->size(), 1u);
  EXPECT_EQ((*plan->waiting)[0].device, forget);
  EXPECT_TRUE((*plan->waiting)[0].reason.starts_with("dormant since "))
      << (*plan->waiting)[0].reason;
  EXPECT_EQ(State(org, plan->run_id), "planned");
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject"),
            "system:reaper reap.plan " + plan->run_id);
  // Planning alone alerts nobody; the warning goes out with the apply below.
  EXPECT_TRUE(rec->Alerts().empty());

  // Taken before the apply, which must raise it. The check is for greater, not for an exact step.
  int64_t gen = Gen(org);
  // The last argument is `force`. Without it the waiting list is left alone, so a-forget is still
  // there afterwards.
  Result<ReapPlan> applied = jobs::Apply(runner->env(), ctx, org, plan->run_id, false);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(State(org, plan->run_id), "applied");
  EXPECT_GT(Gen(org), gen);
  EXPECT_FALSE(Exists(pending));
  EXPECT_FALSE(Exists(revoked));
  for (const std::string& kept : {forget, docket, warn, certed, fresh, revoked_live, other})
    EXPECT_TRUE(Exists(kept)) << kept;
  // The warned devices come in one alert for the org. Its date, now plus 10 days, is the same as
  // now minus 80 plus 90 in the plan.
  EXPECT_EQ(rec->Of("reaper-warn"),
            (std::vector<Raise>{{org, "reaper-warn",
                                 "devices to be forgotten in 14 d: [" + warn + " (forget on " +
                                     Day(Clock() + days(10)) + ")]"}}));
  // The audit keeps the plan's order. The org-wide steps have an empty subject, hence the two
  // spaces after their verbs.
  EXPECT_EQ(Steps(org, plan->run_id),
            (std::vector<std::string>{
                "reap.docket " + docket + " config-bearing: an Admin decides",
                "reap.warn " + warn + " forget on " + Day(Clock() + days(10)),
                "reap.purge-pending " + pending + " never approved in 14 d",
                "reap.archive-terminal " + revoked + " revoked for 30 d",
                "reap.release-addresses  holds past 30 d",
                "reap.purge-codes  30 d after expiry or exhaustion",
            }));

  // Forced, the waiting forget goes too; the devices already gone are
  // skipped without a line.
  Result<ReapPlan> forced = jobs::Apply(runner->env(), ctx, org, plan->run_id, true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_FALSE(Exists(forget));
  std::vector<std::string> steps = Steps(org, plan->run_id);
  // The first apply wrote 6 lines. The forced one repeats docket, warn and the two org-wide steps
  // and adds the forget: 6 + 4 + 1 = 11.
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps.back(), "reap.forget " + forget + " " + (*plan->waiting)[0].reason);
  // Still one line after two applies, since the second found the pending device gone.
  EXPECT_EQ(
      Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'reap.purge-pending'", org)), 1);
}

// The cap is a tenth of the fleet: of 30 devices with 5 candidates the first
// 3 by name are planned, 2 wait.
TEST_F(Reaper, CapKeepsDeviceOrder) {
  OrgID org = SeedOrg();
  std::vector<std::string> gone;
  // 91 days is just past the 90 after which a dormant device may be forgotten, so all five are
  // candidates.
  for (int i = 0; i < 5; ++i)
    gone.push_back(Device(org, fmt::format("d{}", i), "dormant", days(91)));
  // These only enlarge the fleet: 5 + 25 = 30 devices give a cap of 3. The z names sort behind the
  // candidates.
  for (int i = 0; i < 25; ++i) SeedDevice(org, fmt::format("z{:02}", i));
  Result<ReapPlan> plan = jobs::Plan(runner->env(), ctx, org);
  ASSERT_TRUE(plan) << plan.error().text();
  // Three forgets within the cap and the two org-wide actions.
  ASSERT_EQ(plan->actions.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plan->actions[i].device, gone[i]);
  ASSERT_TRUE(plan->waiting);
  ASSERT_EQ(plan->waiting->size(), 2u);
  EXPECT_EQ((*plan->waiting)[0].device, gone[3]);
  EXPECT_EQ((*plan->waiting)[1].device, gone[4]);
  ASSERT_TRUE(jobs::Apply(runner->env(), ctx, org, plan->run_id, false));
  // The third and fourth candidates are the two sides of the cap.
  EXPECT_FALSE(Exists(gone[2]));
  EXPECT_TRUE(Exists(gone[3]));
}

// The brakes: more than a fifth of the active fleet fell quiet within one
// day pauses the plan; so does the setting. The job counts a paused plan as
// a clean pass; only a forced apply acts.
TEST_F(Reaper, CohortAndSettingPause) {
  struct Case {
    int quiet;
    std::string setting;  // empty: none
    bool paused;
    std::string cohort;
  };
  // 3 of 10 is more than a fifth, while 2 of 10 is exactly a fifth and doesn't pause. The setting
  // is JSON, so its strings carry their own quotes, and a number pauses as "paused" does. A pause
  // by setting has no cohort text.
  for (const Case& c : std::vector<Case>{
           {3, "", true, "3 of 10 active devices went quiet within one day"},
           {2, "", false, ""},
           {0, "\"paused\"", true, ""},
           {0, "\"on\"", false, ""},
           {0, "1", true, ""},
       }) {
    SCOPED_TRACE(fmt::format("quiet {} setting {}", c.quiet, c.setting));
    // Alerts pile up in the recorder, so an earlier case's cohort alert would otherwise be counted
    // in this one.
    rec->Reset();
    OrgID org = SeedOrg();
    for (int i = 0; i < 10; ++i) {
      // The quiet devices share one last_seen, 14 and a half days ago, which puts them within the
      // same day.
      std::string d = SeedDevice(org, fmt::format("a{}", i));
      if (i < c.quiet)
        Sql(fmt::format("UPDATE devices SET last_seen = {} WHERE id = '{}'",
                        Ago(days(14), hours(12)), d));
    }
    if (!c.setting.empty())
      Sql(fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'reaper', '{}')",
                      org, c.setting));
    Result<ReapPlan> plan = jobs::Plan(runner->env(), ctx, org);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->paused, c.paused);
    EXPECT_EQ(plan->cohort_alarm, c.cohort);
    // A paused plan is stored too, so that a forced apply can find it by its run.
    EXPECT_EQ(State(org, plan->run_id), c.paused ? "paused" : "planned");
    std::vector<Raise> cohort = rec->Of("reaper-cohort");
    if (c.cohort.empty()) {
      EXPECT_TRUE(cohort.empty());
    } else {
      EXPECT_EQ(
          cohort,
          (std::vector<Raise>{{org, "reaper-cohort", c.cohort + ": the reaper paused this org"}}));
      EXPECT_NE(json::Marshal(*plan).find("\"cohort_alarm\":\"" + c.cohort + "\""),
                std::string::npos);
    }
    // The refused apply must leave both this number and the stored state as they were.
    int64_t gen = Gen(org);
    Result<ReapPlan> applied = jobs::Apply(runner->env(), ctx, org, plan->run_id, false);
    if (c.paused) {
      ASSERT_FALSE(applied);
      EXPECT_TRUE(Is(applied.error(), kErrReaperPaused));
      EXPECT_EQ(applied.error().text(), "reaper: paused for this org");
      EXPECT_EQ(Gen(org), gen);
      EXPECT_EQ(State(org, plan->run_id), "paused");
      // The same run, refused a moment ago, goes through with force.
      ASSERT_TRUE(jobs::Apply(runner->env(), ctx, org, plan->run_id, true));
    } else {
      ASSERT_TRUE(applied) << applied.error().text();
    }
    EXPECT_EQ(State(org, plan->run_id), "applied");
  }
  // The job over every org: paused ones are clean passes.
  EXPECT_TRUE(runner->RunOnce(ctx, "reaper"));
}

// A pending device approved between plan and apply stays, without a line;
// an unreadable stored plan and an unknown run are refused.
TEST_F(Reaper, ApplyRereadsDevicesAndThePlan) {
  OrgID org = SeedOrg();
  std::string pending = Device(org, "p", "pending", days(20));
  Result<ReapPlan> plan = jobs::Plan(runner->env(), ctx, org);
  ASSERT_TRUE(plan) << plan.error().text();
  // The purge of the pending device and the two org-wide actions.
  ASSERT_EQ(plan->actions.size(), 3u);
  // No forget over the cap: waiting is null, stored so and read back by Apply.
  EXPECT_FALSE(plan->waiting);
  // Changes the device behind the stored plan. Apply has to look at the current status, or it
  // would delete a device that is now in use.
  Sql(fmt::format("UPDATE devices SET status = 'active' WHERE id = '{}'", pending));
  ASSERT_TRUE(jobs::Apply(runner->env(), ctx, org, plan->run_id, false));
  EXPECT_TRUE(Exists(pending));
  EXPECT_EQ(Steps(org, plan->run_id),
            (std::vector<std::string>{"reap.release-addresses  holds past 30 d",
                                      "reap.purge-codes  30 d after expiry or exhaustion"}));

  // One stored plan isn't an object, the other is one with a string where `paused` takes a bool.
  // The decoder's own words end the second message, so only its start is compared.
  for (const auto& [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "refused by policy: reap run " + plan->run_id +
                      ": the stored plan isn't a JSON object"},
           {"{\"paused\": \"yes\"}",
            "refused by policy: reap run " + plan->run_id + ": the stored plan doesn't decode: "},
       }) {
    Sql(fmt::format("UPDATE reap_plans SET plan = '{}' WHERE run_id = '{}'", stored, plan->run_id));
    // Forced, to show that force lifts the pause and the cap but not the checks on the stored
    // plan.
    Result<ReapPlan> r = jobs::Apply(runner->env(), ctx, org, plan->run_id, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), core::kErrRefused));
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
  }
  EXPECT_FALSE(jobs::Apply(runner->env(), ctx, org, "reap_none", true));
}

}  // namespace reaper_test
}  // namespace korvel::jobs
