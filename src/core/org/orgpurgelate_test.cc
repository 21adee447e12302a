#include "core/org/orgpurgelate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/test_ids.h"
#include "core/org/test_org_fixture.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using LateCounts = std::map<std::string, int64_t>;
using std::chrono::days;
using std::chrono::seconds;

class PurgeLateTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = store::Store::Open(ctx, db().purge_url);
    ASSERT_TRUE(s) << s.error().text();
    purge_.emplace(std::move(*s));
  }
  void TearDown() override {
    if (purge_) purge_->Close();
    OrgFixture::TearDown();
  }

  // A tombstone purged at `purged` (none: its deletion is still purging)
  // with something for each phase to remove: a row in most of their tables,
  // a removed home person and one an acceptance still names, an admin
  // answer, a DNS write of its zone and two audit lines. Ids sort in the
  // order made.
  std::string Tombstone(std::optional<Time> purged) {
    int n = Serial();
    std::string id = fmt::format("org_lp{:05d}", n);
    std::string at = purged ? "'" + FormatRFC3339(*purged) + "'" : "NULL";
    Sql(
        fmt::format("INSERT INTO org_handles (org_id, handle) VALUES ('{0}', 'lp{1}');"
                    "INSERT INTO orgs (id, handle, display_name, v6_prefix) VALUES "
                    "('{0}', 'lp{1}', 'Org {1}', 'fd00:{1:x}::/48');"
                    "INSERT INTO generations (org_id) VALUES ('{0}')",
                    id, n));
    Status wrote = core.DB->InOrg(ctx, id, [&](store::Tx& tx) -> Status {
      Audit(ctx, tx, "operator:local", "org.delete", id);
      Audit(ctx, tx, "system:org-purge", "org.delete.purge", id);
      return Ok();
    });
    EXPECT_TRUE(wrote) << wrote.error().text();
    std::string removed = NewUser(id);
    std::string named = NewUser(id);
    Sql(fmt::format(
        "UPDATE orgs SET status = 'deleted', display_name = '' WHERE id = '{0}';"
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, zone, "
        "started_at, purge_after, purged_at) VALUES ('odl_{0}', '{0}', 'operator', "
        "'operator:local', 'active', '{3}', 'lp{1}.zone.test', now() - interval '20 days', "
        "now() - interval '6 days', {2});"
        "UPDATE users SET removed_at = now() WHERE id IN ('{4}', '{5}');"
        "INSERT INTO reap_plans (org_id, run_id, plan, state) VALUES ('{0}', 'run1', '{{}}', "
        "'planned');"
        "INSERT INTO nat_allocations (org_id, prefix) VALUES ('{0}', 'fd15:{1:x}::/64');"
        "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
        "VALUES ('{0}', '{4}', '\\x01', '\\x02', 'user:{4}');"
        "INSERT INTO admin_idempotency (key, noun, verb, result) VALUES "
        "('operator:local|{0}|h|c', 'org', 'show', '{{}}');"
        "INSERT INTO dns_writes (zone, caller, action) VALUES ('lp{1}.zone.test', 'dns', 'set');"
        "INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id) VALUES "
        "('{0}', 'IssueCert', 'sk', 'cert', 'dev', 'r1');"
        "INSERT INTO issued_certs_archive (fp, org_id, ca_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES (md5('{0}') || md5('{0}'), "
        "'{0}', 'ca1', 'endpoint', '\\x01', '{{}}', now(), now() + interval '1 day', 'x', "
        "'live', 'pem');"
        "INSERT INTO acceptances (org_id, kid, doc, version, sha256, accepted_at, method, "
        "person_id) VALUES ('{0}', 'k1', 'terms', '1.0.0', md5('{0}') || md5('{0}'), now(), "
        "'signup', '{5}')",
        id, n, at, purged ? "deleted" : "purging", removed, named));
    return id;
  }

  Status Pass(Time now, std::vector<LatePurge>* done, const store::Store* s = nullptr) {
    Answered<std::vector<LatePurge>> r = PurgeLate(ctx, s ? *s : *purge_, now);
    done->insert(done->end(), r.answer.begin(), r.answer.end());
    return r.err;
  }
  Status Trim(const store::Store& s, std::vector<Retention>* trimmed) {
    Answered<std::vector<Retention>> r = RetentionTrim(ctx, s);
    *trimmed = std::move(r.answer);
    return r.err;
  }
  // What the pass did to the given orgs, in its order.
  static std::vector<LatePurge> Of(const std::vector<LatePurge>& done,
                                   const std::vector<std::string>& orgs) {
    std::vector<LatePurge> mine;
    for (const LatePurge& p : done)
      if (std::ranges::find(orgs, p.org) != orgs.end()) mine.push_back(p);
    return mine;
  }
  std::string Recorded(const std::string& org) {
    return Value(fmt::format("SELECT late_purges FROM org_deletions WHERE org_id = '{}'", org));
  }
  // The rows left of the org in each table of a phase, as "table=n ...".
  std::string Left(const std::string& org) {
    std::string out;
    for (std::string_view t : {"reap_plans", "nat_allocations", "owner_credentials", "signer_audit",
                               "issued_certs_archive", "acceptances", "audit"})
      out += fmt::format("{}={} ", t, Count(fmt::format("FROM {} WHERE org_id = '{}'", t, org)));
    return out;
  }

  std::optional<store::Store> purge_;
};

const LateCounts kTombstoneCounts{{"reap_plans", 1},
                                  {"outside_devices", 0},
                                  {"nat_allocations", 1},
                                  {"v0_feed", 0},
                                  {"bridge_tech_mints", 0},
                                  {"owner_credentials", 1},
                                  {"purge_admin_idempotency", 1}};
const LateCounts k12mCounts{{"signer_audit", 1},      {"issued_certs_archive", 1},
                            {"owner_credentials", 0}, {"purge_audit", 2},
                            {"purge_dns_writes", 1},  {"purge_scrub_people", 1}};
const LateCounts k6yCounts{{"acceptances", 1}, {"purge_scrub_people", 1}};

// Only the purge login may run either operation; any other is refused by
// name before an org is touched.
TEST_F(PurgeLateTest, OnlyThePurgeLogin) {
  Time purged = Now() - days(3000);
  std::string t = Tombstone(purged);
  std::string before = Left(t);
  for (std::string_view role : {"korvel_control", "korvel_migrate"}) {
    SCOPED_TRACE(role);
    auto s = store::Store::Open(ctx, db().UrlFor(role));
    ASSERT_TRUE(s) << s.error().text();
    std::vector<LatePurge> done;
    Status st = Pass(Now(), &done, &*s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("late purge: connected as {}, not korvel_purge", role));
    EXPECT_TRUE(done.empty());
    std::vector<Retention> trimmed;
    st = Trim(*s, &trimmed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              fmt::format("retention trim: connected as {}, not korvel_purge", role));
    s->Close();
  }
  EXPECT_EQ(Left(t), before);
  EXPECT_EQ(Recorded(t), "{}");
}

// Each phase comes due at its own age, runs once, and is recorded with the
// pass's time and its counts, zeros included; a deletion still purging is
// left alone. The audit chain goes with the 12-month phase, and from then
// on VerifyAudit is refused with that time.
TEST_F(PurgeLateTest, PhasesComeDueInTurn) {
  Time purged = std::chrono::floor<seconds>(Now()) - days(1);
  std::string t = Tombstone(purged);
  std::string purging = Tombstone(std::nullopt);
  std::string purging_left = Left(purging);

  auto verified = VerifyAudit(core, ctx, ParsedOrg(t));
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(*verified, 2);

  struct Step {
    Time now;
    std::vector<LatePurge> want;
  };
  const Time at12m = purged + days(365);
  std::vector<Step> steps = {
      {purged + seconds(60), {{kTombstoneCounts, t, "tombstone"}}},
      {purged + seconds(120), {}},
      {at12m - seconds(1), {}},
      {at12m, {{k12mCounts, t, "12m"}}},
      {purged + days(2192) - seconds(1), {}},
      {purged + days(2192), {{k6yCounts, t, "6y"}}},
      {purged + days(4000), {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(FormatRFC3339(s.now));
    std::vector<LatePurge> done;
    Status st = Pass(s.now, &done);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(Of(done, {t, purging}), s.want);
    if (s.now == purged + seconds(60)) {
      EXPECT_EQ(Left(t),
                "reap_plans=0 nat_allocations=0 owner_credentials=0 signer_audit=1 "
                "issued_certs_archive=1 acceptances=1 audit=2 ");
      auto still = VerifyAudit(core, ctx, ParsedOrg(t));
      EXPECT_TRUE(still) << "the chain stays until 12 months";
    }
  }
  EXPECT_EQ(Left(t),
            "reap_plans=0 nat_allocations=0 owner_credentials=0 signer_audit=0 "
            "issued_certs_archive=0 acceptances=0 audit=0 ");
  EXPECT_EQ(Left(purging), purging_left);
  EXPECT_EQ(Recorded(purging), "{}");

  // One member per phase, each with the time of its own pass.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(k || '@' || (late_purges -> k ->> 'at'), ' ' "
                              "ORDER BY late_purges -> k ->> 'at') FROM org_deletions, "
                              "jsonb_object_keys(late_purges) k WHERE org_id = '{}'",
                              t)),
            fmt::format("tombstone@{} 12m@{} 6y@{}", FormatRFC3339(purged + seconds(60)),
                        FormatRFC3339(at12m), FormatRFC3339(purged + days(2192))));
  for (const auto& [phase, counts] : std::vector<std::pair<std::string, LateCounts>>{
           {"tombstone", kTombstoneCounts}, {"12m", k12mCounts}, {"6y", k6yCounts}})
    EXPECT_EQ(Value(fmt::format("SELECT late_purges -> '{}' -> 'counts' = '{}'::jsonb FROM "
                                "org_deletions WHERE org_id = '{}'",
                                phase, json::Marshal(counts), t)),
              "true")
        << phase;

  auto dropped = VerifyAudit(core, ctx, ParsedOrg(t));
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(Is(dropped.error(), kErrAuditDropped)) << dropped.error().text();
  EXPECT_NE(dropped.error().text().find("dropped at " + FormatRFC3339(at12m) + ", 12 months"),
            std::string::npos)
      << dropped.error().text();
  // The people: the plain removed one at 12 months, the one an acceptance
  // named only after the acceptances went.
  EXPECT_EQ(Count(fmt::format("FROM users WHERE home_org = '{}' AND display_name = 'removed "
                              "person' AND email IS NULL AND ident = 'removed:' || id",
                              t)),
            2);
}

// A run 2192 days after the purge, with none in between, does the three
// phases in one pass, in order; owner_credentials counts in the first two.
TEST_F(PurgeLateTest, LateRunDoesEveryPhaseInOnePass) {
  Time now = std::chrono::floor<seconds>(Now());
  std::string t = Tombstone(now - days(2192));
  std::vector<LatePurge> done;
  Status st = Pass(now, &done);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Of(done, {t}),
            (std::vector<LatePurge>{
                {kTombstoneCounts, t, "tombstone"}, {k12mCounts, t, "12m"}, {k6yCounts, t, "6y"}}));
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(k, ',' ORDER BY k) FROM org_deletions, "
                              "jsonb_object_keys(late_purges) k WHERE org_id = '{}'",
                              t)),
            "12m,6y,tombstone");
  EXPECT_EQ(Value(fmt::format(
                "SELECT (late_purges #>> '{{tombstone,counts,owner_credentials}}') || ',' || "
                "(late_purges #>> '{{12m,counts,owner_credentials}}') FROM org_deletions WHERE "
                "org_id = '{}'",
                t)),
            "1,0");
}

// The first org that fails ends the pass: what came before it stands, its
// own phases of the pass are rolled back with their record, and the orgs
// after it wait. The next run takes it up again.
TEST_F(PurgeLateTest, AFailingOrgEndsThePass) {
  Time now = std::chrono::floor<seconds>(Now());
  std::string a = Tombstone(now - days(2192));
  std::string b = Tombstone(now - days(2192));
  std::string c = Tombstone(now - days(1));
  std::string b_left = Left(b);
  // The last phase of b fails after its first two ran.
  Sql(
      fmt::format("CREATE FUNCTION lp_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "RAISE EXCEPTION 'acceptances of % are held', OLD.org_id; END $$;"
                  "CREATE TRIGGER lp_refuse BEFORE DELETE ON acceptances FOR EACH ROW "
                  "WHEN (OLD.org_id = '{}') EXECUTE FUNCTION lp_refuse()",
                  b));
  std::vector<LatePurge> done;
  Status st = Pass(now, &done);
  Sql("DROP TRIGGER lp_refuse ON acceptances; DROP FUNCTION lp_refuse()");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(b + ": late purge 6y acceptances: "))
      << st.error().text();
  EXPECT_NE(st.error().text().find("acceptances of " + b + " are held"), std::string::npos)
      << st.error().text();
  std::vector<LatePurge> mine = Of(done, {a, b, c});
  ASSERT_EQ(mine.size(), 3u);
  for (const LatePurge& p : mine) EXPECT_EQ(p.org, a);
  EXPECT_EQ(Left(b), b_left);
  EXPECT_EQ(Recorded(b), "{}");
  EXPECT_EQ(Recorded(c), "{}");

  done.clear();
  st = Pass(now, &done);
  ASSERT_TRUE(st) << st.error().text();
  mine = Of(done, {a, b, c});
  std::vector<std::string> got;
  for (const LatePurge& p : mine) got.push_back(p.org + " " + p.phase);
  EXPECT_EQ(got,
            (std::vector<std::string>{b + " tombstone", b + " 12m", b + " 6y", c + " tombstone"}));
}

// Two runs at once do a phase once: a run that finds the deletion row
// locked waits, then reads the phase the other run recorded and skips it.
TEST_F(PurgeLateTest, ConcurrentRunsDoAPhaseOnce) {
  Time now = std::chrono::floor<seconds>(Now());
  std::string t = Tombstone(now - days(1));
  std::string before = Left(t);
  auto other = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE((*other)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT 1 FROM org_deletions WHERE org_id = '{}' FOR UPDATE", t)));
  std::vector<LatePurge> done;
  Status st;
  std::thread run([&] { st = Pass(now, &done); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Status committed = (*other)->ExecSimple(
      ctx, fmt::format("UPDATE org_deletions SET late_purges = '{{\"tombstone\": {{\"at\": "
                       "\"{}\", \"counts\": {{}}}}}}' WHERE org_id = '{}'; COMMIT",
                       FormatRFC3339(now), t));
  run.join();
  ASSERT_TRUE(committed) << committed.error().text();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Of(done, {t}), std::vector<LatePurge>{});
  EXPECT_EQ(Left(t), before);
}

// The trim answers only orgs with something trimmed, live and deleted
// alike, with the database function's counts.
TEST_F(PurgeLateTest, RetentionTrim) {
  OrgID live = SeedOrg();
  std::string dead = Tombstone(Now() - days(10));
  OrgID idle = SeedOrg();
  for (const OrgID& org : {live, ParsedOrg(dead)})
    Sql(fmt::format(
        "INSERT INTO signer_audit (org_id, ts, op, key_ref, purpose, subject, request_id) VALUES "
        "('{0}', now() - interval '40 days', 'IssueProbeCert', 'sk', 'probe', 'dev', 'r1'),"
        "('{0}', now() - interval '400 days', 'IssueCert', 'sk', 'cert', 'dev', 'r2'),"
        "('{0}', now() - interval '10 days', 'IssueProbeCert', 'sk', 'probe', 'dev', 'r3')",
        org));
  std::vector<Retention> trimmed;
  Status st = Trim(*purge_, &trimmed);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<Retention> mine;
  for (const Retention& r : trimmed)
    if (r.org == live.Text() || r.org == dead || r.org == idle.Text()) mine.push_back(r);
  const LateCounts want{{"signer_audit_probe", 1},
                        {"issued_certs_archive_probe", 0},
                        {"issued_certs_archive", 0},
                        {"signer_audit", 1},
                        {"devices_archive", 0}};
  std::vector<Retention> expected{{want, dead}, {want, live.Text()}};
  std::ranges::sort(expected, {}, &Retention::org);
  EXPECT_EQ(mine, expected);
  EXPECT_EQ(Count(fmt::format("FROM signer_audit WHERE org_id = '{}'", live)), 1);
}

}  // namespace
}  // namespace korvel::core
