// The org upkeep and small periodic jobs on a real database, the runner's
// clock moved by the test and alarms recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/service/audit.h"
#include "jobs/runner.h"
#include "jobs/test_jobs_fixture.h"

namespace korvel::jobs {
namespace upkeep_test {

using std::chrono::days;
using std::chrono::hours;
using testing::Raise;

// Seeds rows straight through SQL and reads them back after a run of the named job. The tests
// share one database and a job visits other tests' orgs too, so checks are narrowed to the ids a
// test made itself.
class Upkeep : public testing::WallClockFixture {
 protected:
  std::string StatusOf(const std::string& dev) {
    return Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev));
  }
  // Inserts a certificate and returns its random fingerprint, which keeps rows of different tests
  // apart. not_after goes into the statement unquoted, so it must be an SQL expression or a
  // literal that brings its own quotes, as Ago returns.
  std::string Cert(std::string_view org, const std::string& ca, std::string_view kind,
                   std::string not_after) {
    std::string fp = HexEncode(RandomBytes(32));
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', '{}', "
        "'\\x01', '{{fd00::1/128}}', now() - interval '90 days', {}, 'test', 'expired', 'pem')",
        fp, org, ca, kind, not_after));
    return fp;
  }
};

// Five devices, each with one reason to turn or to stay: too old, young enough, seen lately, a
// longer limit of its own, or not active at all. The 61 and 59 day rows bracket the default limit,
// so a change of that default beyond them breaks the test.
TEST_F(Upkeep, DormancyByTheOrgSettingOrTheDevicesOwnLimit) {
  OrgID org = SeedOrg();
  std::string old = SeedDevice(org, "old"), young = SeedDevice(org, "young");
  std::string seen = SeedDevice(org, "seen"), own = SeedDevice(org, "own");
  std::string revoked = SeedDevice(org, "revoked");
  Sql(fmt::format("UPDATE devices SET created_at = {} WHERE id IN ('{}', '{}')", Ago(days(61)), old,
                  revoked));
  Sql(fmt::format("UPDATE devices SET created_at = {} WHERE id = '{}'", Ago(days(59)), young));
  // Seen 59 days ago after being made 90 days ago: the sighting counts.
  Sql(fmt::format("UPDATE devices SET created_at = {}, last_seen = {} WHERE id = '{}'",
                  Ago(days(90)), Ago(days(59)), seen));
  // Its own limit of 100 days keeps it active (check-in honours it too).
  Sql(fmt::format(
      "UPDATE devices SET created_at = {}, dormant_after = interval '100 days' WHERE id = '{}'",
      Ago(days(90)), own));
  // Has the same age as the device that turns, so only its status can spare it.
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", revoked));
  // Taken after all the seeding, so that a later rise can come only from the run.
  int64_t gen = Gen(org);
  ASSERT_TRUE(runner->RunOnce(ctx, "dormancy"));
  EXPECT_EQ(StatusOf(old), "dormant");
  EXPECT_EQ(StatusOf(young), "active");
  EXPECT_EQ(StatusOf(seen), "active");
  EXPECT_EQ(StatusOf(own), "active");
  EXPECT_EQ(StatusOf(revoked), "revoked");
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject"),
            "system:dormancy device.dormant " + old);
  EXPECT_GT(Gen(org), gen);

  // Nothing turned: the generation stays.
  gen = Gen(org);
  // The old device is dormant by now and is passed over as not active, so the second run finds
  // nothing to turn.
  ASSERT_TRUE(runner->RunOnce(ctx, "dormancy"));
  EXPECT_EQ(Gen(org), gen);

  // "720h": unseen for 31 days is dormant; the device's own limit still wins.
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'dormant_after', '\"720h\"')",
      org));
  // 720 hours are 30 days, so 31 days unseen is over the org's new limit. The device with its own
  // limit was made 90 days ago and stays under its 100. The one seen 59 days ago turns in this run
  // too, though that isn't checked.
  Sql(fmt::format("UPDATE devices SET last_seen = {} WHERE id = '{}'", Ago(days(31)), young));
  ASSERT_TRUE(runner->RunOnce(ctx, "dormancy"));
  EXPECT_EQ(StatusOf(young), "dormant");
  EXPECT_EQ(StatusOf(own), "active");
}

// Puts rows on both sides of each cut-off. The certificates' and the blocklist's ends are crossed
// on purpose: the certificate that goes has a blocklist row that stays, and the one that stays has
// a row that goes.
TEST_F(Upkeep, LedgerCompactArchivesDeletesAndBumpsOnlyWhenSomethingWent) {
  OrgID org = SeedOrg();
  std::string ca = SeedCA(org, "active", "fd00::/48");
  // The pair at 31 days differs only in kind, to show which kinds reach the archive; the one at 29
  // days is inside the 30 days kept.
  std::string probe = Cert(org, ca, "probe", Ago(days(31)));
  std::string endpoint = Cert(org, ca, "endpoint", Ago(days(31)));
  std::string recent = Cert(org, ca, "endpoint", Ago(days(29)));
  Sql(fmt::format(
      "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{0}', '{1}', 'x', {2}),"
      " ('{0}', '{3}', 'x', now() + interval '1 day')",
      org, recent, Ago(days(0), hours(1)), endpoint));
  // The events lie at 31 and 29 days, so exactly one outlives the first run.
  Sql(
      fmt::format("INSERT INTO events (org_id, device_id, t, code) VALUES ('{0}', 'd', {1}, 'a'), "
                  "('{0}', 'd', {2}, 'b')",
                  org, Ago(days(31)), Ago(days(29))));
  int64_t gen = Gen(org);
  ASSERT_TRUE(runner->RunOnce(ctx, "ledger-compact"));
  auto where = [&](std::string_view table, const std::string& fp) {
    return Count(fmt::format("FROM {} WHERE org_id = '{}' AND fp = '{}'", table, org, fp));
  };
  EXPECT_EQ(where("issued_certs", probe), 0);
  // A probe certificate is deleted without leaving an archive row, unlike the endpoint's below.
  EXPECT_EQ(where("issued_certs_archive", probe), 0);
  EXPECT_EQ(where("issued_certs", endpoint), 0);
  EXPECT_EQ(where("issued_certs_archive", endpoint), 1);
  EXPECT_EQ(where("issued_certs", recent), 1);
  // This row's own end passed an hour ago, which is enough: the blocklist has no 30 days of grace.
  // The certificate it names is still in the ledger.
  EXPECT_EQ(where("blocklist", recent), 0);
  EXPECT_EQ(where("blocklist", endpoint), 1);
  EXPECT_EQ(Count(fmt::format("FROM events WHERE org_id = '{}'", org)), 1);
  EXPECT_GT(Gen(org), gen);

  // Nothing expired and no blocklist row went: the generation stays, old
  // events still go.
  Sql(fmt::format("INSERT INTO events (org_id, device_id, t, code) VALUES ('{}', 'd', {}, 'c')",
                  org, Ago(days(40))));
  // Read again after the first run's bump, so that equality below speaks for the second run alone.
  gen = Gen(org);
  ASSERT_TRUE(runner->RunOnce(ctx, "ledger-compact"));
  EXPECT_EQ(Gen(org), gen);
  // The one left is the 29-day event; the 40-day one was deleted although the generation didn't
  // move.
  EXPECT_EQ(Count(fmt::format("FROM events WHERE org_id = '{}'", org)), 1);
}

// Compares the anchor with the head as SQL reads it, then rebuilds the hashed text from the stored
// detail. An org without audit rows must be missing from the map.
TEST_F(Upkeep, AuditAnchorMapsEachOrgsHeadAndHashesTheText) {
  OrgID with = SeedOrg(), without = SeedOrg();
  // Two rows, so that the head has to be the newest; with one row, picking the oldest would pass
  // as well.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(core.DB->InOrg(ctx, with, [&](store::Tx& tx) -> korvel::Status {
      core::Audit(ctx, tx, "system:test", "org.test", "s");
      return Ok();
    }));
  ASSERT_TRUE(runner->RunOnce(ctx, "audit-anchor"));
  // Takes the newest anchor, since the job writes one instance row per run and earlier ones may be
  // there.
  std::string detail = Value(
      "SELECT detail::text FROM audit WHERE org_id IS NULL AND verb = 'audit.anchor' ORDER BY id "
      "DESC LIMIT 1");
  auto parsed = json::Parse(detail);
  ASSERT_TRUE(parsed && parsed->is_object()) << detail;
  const auto& o = parsed->as_object();
  // Builds the same "id:hex" form in SQL, independent of the job's own formatting.
  std::string head = Value(fmt::format(
      "SELECT id || ':' || encode(hash, 'hex') FROM audit WHERE org_id = '{}' ORDER BY id DESC "
      "LIMIT 1",
      with));
  ASSERT_TRUE(o.contains(with.Text()));
  EXPECT_EQ(o.at(with.Text()).as_string(), head);
  EXPECT_FALSE(o.contains(without.Text()));
  // The hash is over the encoded text: every org, sorted, no white space.
  std::map<std::string, std::string> heads;
  // The text is rebuilt from the parsed members because the database may print stored JSON with
  // other spacing than the job hashed. The sorted map restores the member order.
  for (const auto& [k, v] : o) heads[std::string(k)] = std::string(v.as_string());
  std::string text = json::Marshal(heads);
  EXPECT_EQ(text.find(' '), std::string::npos);
  Digest sum = Sha256(text);
  EXPECT_EQ(Value("SELECT encode(hash, 'hex') || ' ' || actor || ' ' || subject FROM audit WHERE "
                  "org_id IS NULL AND verb = 'audit.anchor' ORDER BY id DESC LIMIT 1"),
            HexEncode(sum) + " system:audit-anchor instance");
}

// Covers the org list and the pass over it together. One org's write is made to fail, which shows
// that the error is reported, that the next org still gets its turn, and that a deleted org isn't
// visited.
TEST_F(Upkeep, LiveOrgsDropOnlyDeletedOnesAndOutsideLocalRunsOnEach) {
  OrgID live = SeedOrg(), deleted = SeedOrg("", "deleted"), pending = SeedOrg("", "pending");
  auto ids = jobs::liveOrgs(runner->env(), ctx);
  ASSERT_TRUE(ids);
  auto has = [&](const std::string& o) {
    return std::find(ids->begin(), ids->end(), ParsedOrg(o)) != ids->end();
  };
  EXPECT_TRUE(has(live.Text()));
  EXPECT_TRUE(has(pending.Text()));
  EXPECT_FALSE(has(deleted.Text()));

  // Each org's switch is on with an end that doesn't read: the step turns
  // it off where it runs. The live org's settings writes fail.
  for (const OrgID& org : {live, deleted, pending})
    Sql(fmt::format(
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'outside_local_approval', "
        "'\"4h\"'), ('{0}', 'outside_local_until', '\"soon\"')",
        org));
  // The operator takes the JSON string out as plain text, so a stored "4h" with its quotes reads
  // back as 4h.
  auto switchOf = [&](const std::string& org) {
    return Value(
        fmt::format("SELECT value #>> '{{}}' FROM org_settings WHERE org_id = '{}' AND key = "
                    "'outside_local_approval'",
                    org));
  };
  // A serial in the name keeps the function and trigger from clashing with others in the shared
  // database.
  const std::string tag = fmt::format("fail_{}", Serial());
  // The trigger sits on the whole settings table but raises only for the live org, so writes for
  // other orgs pass through.
  Sql(fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.org_id = '{1}' THEN RAISE EXCEPTION 'boom'; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER {0} BEFORE INSERT OR UPDATE ON org_settings FOR EACH ROW EXECUTE FUNCTION "
      "{0}()",
      tag, live));
  Status st = runner->RunOnce(ctx, "outside-local-off");
  // Dropped before the first assertion: a failed ASSERT leaves the test at once, and the trigger
  // would stay behind in the shared database.
  Sql(fmt::format("DROP TRIGGER {0} ON org_settings; DROP FUNCTION {0}()", tag));
  ASSERT_FALSE(st);
  // The failing org's name leads the text, and the database's own message has to come through
  // behind it.
  EXPECT_TRUE(st.error().text().starts_with("org " + live.Text() + ": ")) << st.error().text();
  EXPECT_NE(st.error().text().find("boom"), std::string::npos) << st.error().text();
  // The failed write leaves the live org's value as it was. The pending org's "off" shows the pass
  // went on, and the deleted org's "4h" that it was never reached.
  EXPECT_EQ(switchOf(live.Text()), "4h");
  EXPECT_EQ(switchOf(pending.Text()), "off");
  EXPECT_EQ(switchOf(deleted.Text()), "4h");
}

// The grants engine's refresh and the TLS issuer's reconcile as the test answers them.
class FuncGrants final : public GrantRefresher {
 public:
  explicit FuncGrants(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Refresh(const Context&, const OrgID& org) const override { return fn_(org); }

 private:
  std::function<Status(std::string_view)> fn_;
};
// Answers in either of two ways: an error for the org as a whole, or a map from name to failure
// text, where an empty map means that nothing failed.
class FuncTLS final : public TLSRenewer {
 public:
  using Fn = std::function<Result<std::map<std::string, std::string>>(std::string_view,
                                                                      const TLSReconcile&)>;
  // The function is kept for the object's life, so whatever it captures by reference must outlive
  // the runner that holds this object.
  explicit FuncTLS(Fn fn) : fn_(std::move(fn)) {}
  Result<std::map<std::string, std::string>> Reconcile(const Context&, const OrgID& org,
                                                       const TLSReconcile& how) const override {
    return fn_(org, how);
  }

 private:
  Fn fn_;
};

// Two orgs fail in each job, and both must show in the joined error. For TLS they fail
// differently: one with two names in the result map, the other with an error for the whole org,
// which makes three alarms in all.
TEST_F(Upkeep, GrantAndTLSJobsJoinEveryFailingOrg) {
  // Without the engine or the issuer: nothing to do.
  EXPECT_TRUE(runner->RunOnce(ctx, "grant-refresh"));
  // The runner from SetUp has neither part, and a missing part must count as a good run, not as a
  // failure.
  EXPECT_TRUE(runner->RunOnce(ctx, "tls-renew"));
  EXPECT_TRUE(runner->RunOnce(ctx, "registry-sync"));

  OrgID a = SeedOrg(), b = SeedOrg();
  std::vector<TLSReconcile> asked;
  Deps d = TestDeps();
  d.Grants = std::make_shared<FuncGrants>([&](std::string_view org) -> korvel::Status {
    // Orgs left by other tests get Ok, so that just these two can put their text into the error.
    if (org == a || org == b) return Fail("down " + std::string(org));
    return Ok();
  });
  d.TLS = std::make_shared<FuncTLS>(
      [&](std::string_view org,
          const TLSReconcile& how) -> Result<std::map<std::string, std::string>> {
        // Recorded for one org only, so a size of 1 below means one call for that org, however
        // many orgs the database holds.
        if (org == a) asked.push_back(how);
        if (org == a)
          return std::map<std::string, std::string>{{"api", "acme 500"}, {"www", "dns"}};
        if (org == b) return Fail("issuer offline");
        return std::map<std::string, std::string>{};
      });
  runner = MakeRunner(std::move(d));
  Status st = runner->RunOnce(ctx, "grant-refresh");
  ASSERT_FALSE(st);
  // Searches for each part instead of comparing the whole text, so the order in which the orgs are
  // visited doesn't matter.
  EXPECT_NE(st.error().text().find(a.Text() + ": down " + a.Text()), std::string::npos);
  EXPECT_NE(st.error().text().find(b.Text() + ": down " + b.Text()), std::string::npos);

  // Drops what the earlier runs raised; only the TLS job's alarms are to be looked at below.
  rec->Reset();
  st = runner->RunOnce(ctx, "tls-renew");
  ASSERT_FALSE(st);
  std::string text = st.error().text();
  for (std::string want :
       {a.Text() + " api: acme 500", a.Text() + " www: dns", b.Text() + ": issuer offline"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  ASSERT_EQ(asked.size(), 1u);
  // Pins the options the job passes on: its own actor name, the window flag set, no force and no
  // single device.
  EXPECT_EQ(asked[0].actor, "system:tls-renew");
  EXPECT_TRUE(asked[0].window);
  EXPECT_FALSE(asked[0].force);
  EXPECT_EQ(asked[0].device, "");
  std::vector<Raise> raised = rec->Of("tls-renew-failed");
  std::vector<std::string> msgs;
  // The org travels beside the message, not in it. Joining the two gives "<org> api: acme 500" for
  // a name and "<org> issuer offline" for a whole org, without the colon that the job's error has.
  for (const Raise& r : raised)
    if (r.org == a || r.org == b) msgs.push_back(fmt::format("{} {}", r.org, r.msg));
  EXPECT_EQ(msgs.size(), 3u);
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), a.Text() + " api: acme 500"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), a.Text() + " www: dns"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), b.Text() + " issuer offline"), msgs.end());
  runner = MakeRunner();  // the parts above hold this test's locals
}

// Follows one org through five runs: a new text, the same text, a changed text, no text, and the
// first text again. Alarms are expected after the first, third and fifth, so the count goes 1, 1,
// 2, 2, 3.
TEST_F(Upkeep, WedgeRaisesEachTextOnceUntilItChangesOrReturns) {
  OrgID org = SeedOrg();
  std::string a = SeedDevice(org, "alpha"), b = SeedDevice(org, "beta");
  // The other health fields all report well, which leaves the flap count as the thing to alarm on.
  // The doubled braces are fmt's escape for the JSON's own.
  auto flaps = [&](const std::string& dev, int n) {
    Sql(
        fmt::format("UPDATE devices SET last_seen = now(), health = '{{\"tunnel_up\": true, "
                    "\"service_running\": true, \"lighthouse_ok\": true, \"tunnel_flaps\": {}}}' "
                    "WHERE id = '{}'",
                    n, dev));
  };
  auto raised = [&] {
    std::vector<std::string> out;
    for (const Raise& r : rec->Of("device.tunnel-flap"))
      if (r.org == org) out.push_back(r.msg);
    return out;
  };
  flaps(a, 5);
  ASSERT_TRUE(runner->RunOnce(ctx, "wedge"));
  ASSERT_EQ(raised().size(), 1u);
  // Kept whole, because the last step expects the very same text and not merely one that names the
  // device.
  std::string first = raised()[0];
  EXPECT_NE(first.find("alpha"), std::string::npos) << first;
  // The same text again, past the alarm state's hour: nothing.
  Advance(hours(2));
  ASSERT_TRUE(runner->RunOnce(ctx, "wedge"));
  EXPECT_EQ(raised().size(), 1u);
  // A changed text: a new alarm.
  flaps(b, 5);
  // The first device still flaps, so what changes the org's text is the second one joining it.
  ASSERT_TRUE(runner->RunOnce(ctx, "wedge"));
  ASSERT_EQ(raised().size(), 2u);
  EXPECT_NE(raised()[1].find("beta"), std::string::npos);
  // Gone, then back with the first text: raised again.
  flaps(a, 0);
  flaps(b, 0);
  // A run with nothing to report raises nothing, but it clears the remembered text; without it the
  // next run would take the first text for a repeat.
  ASSERT_TRUE(runner->RunOnce(ctx, "wedge"));
  EXPECT_EQ(raised().size(), 2u);
  flaps(a, 5);
  ASSERT_TRUE(runner->RunOnce(ctx, "wedge"));
  ASSERT_EQ(raised().size(), 3u);
  EXPECT_EQ(raised()[2], first);
}

// The held CA can't be parsed, so each run refuses it again. The generation has to rise on every
// run, while the alarm follows the hourly limit: three runs give three bumps and two alarms.
TEST_F(Upkeep, ARefusedPartnerCAAlarmsHourlyAndBumpsEveryPass) {
  OrgID org = SeedOrg();
  // A random digest keeps this CA apart from those of other tests and makes the expected message
  // unique.
  std::string sha = HexEncode(RandomBytes(32));
  Sql(
      fmt::format("INSERT INTO partner_cas (org_id, foreign_org, ca_sha, pem, networks, "
                  "admitted_at, verdict) VALUES ('{}', 'org_far', '{}', 'not a pem', "
                  "'{{fd00:9::/48}}', now(), '{{}}')",
                  org, sha));
  // A registry without a URL: no pull, the held copy (empty here) folded.
  core.Registry = std::make_shared<core::RegistryConfig>();
  auto refused = [&] {
    std::vector<Raise> out;
    for (const Raise& r : rec->Of("partner-ca-refused"))
      if (r.org == org) out.push_back(r);
    return out;
  };
  int64_t gen = Gen(org);
  ASSERT_TRUE(runner->RunOnce(ctx, "registry-sync"));
  ASSERT_EQ(refused().size(), 1u);
  std::string msg = refused()[0].msg;
  // The reasons follow in square brackets. Only the start and the end are pinned, so the wording
  // of a reason may change.
  std::string head = "partner CA " + sha + " of org_far now fails admission: [";
  EXPECT_TRUE(msg.starts_with(head) && msg.ends_with("]")) << msg;
  // No comma means the bracketed list holds a single reason.
  EXPECT_EQ(msg.find(','), std::string::npos) << msg;
  int64_t after = Gen(org);
  EXPECT_GT(after, gen);
  // Still refused: bumped again, the alarm held within its hour.
  ASSERT_TRUE(runner->RunOnce(ctx, "registry-sync"));
  EXPECT_EQ(refused().size(), 1u);
  EXPECT_GT(Gen(org), after);
  // Past the hour the unchanged text is sent again as a reminder, unlike the tunnel alarm, whose
  // job holds back a repeated text itself.
  Advance(hours(2));
  ASSERT_TRUE(runner->RunOnce(ctx, "registry-sync"));
  EXPECT_EQ(refused().size(), 2u);
  core.Registry = core::NoRegistry();
}

// One CA near its end and one far from it, in separate orgs: the run must alarm for the first and
// keep quiet about the second.
TEST_F(Upkeep, CertWatchRaisesProblemsOnly) {
  OrgID soon = SeedOrg(), later = SeedOrg();
  std::string ca = SeedCA(soon, "active", "fd00:1::/48");  // expires in a day: a problem
  std::string warned = SeedCA(later, "active", "fd00:2::/48");
  // Moves the second CA's end to 200 days from now, so that only the first one is left as a
  // problem.
  Sql(fmt::format("UPDATE cas SET not_after = now() + interval '200 days' WHERE id = '{}'",
                  warned));
  ASSERT_TRUE(runner->RunOnce(ctx, "cert-watch"));
  std::vector<Raise> got;
  // Keeps just these two orgs' alarms, as the job also sees CAs seeded by other tests.
  for (const Raise& r : rec->Of("ca_expiring"))
    if (r.org == soon || r.org == later) got.push_back(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].org, soon);
  EXPECT_TRUE(got[0].msg.starts_with("the org CA " + ca + " expires ")) << got[0].msg;
}

// Four runs at moving times check how the window follows the last good run: no mark yet, a mark 30
// minutes old, one 2 hours old and one 3 days old. The start of the window is read from the
// "since" in each message.
TEST_F(Upkeep, EventRollupWindowMarkAndIdentityPages) {
  OrgID org = SeedOrg(), few = SeedOrg();
  std::vector<std::string> devs;
  for (const char* n : {"d1", "d2", "d3"}) devs.push_back(SeedDevice(org, n));
  // Adds one event per device and writes the same time to t and created_at, so the result doesn't
  // hang on which of the two a query reads.
  auto events = [&](const std::string& o, const std::vector<std::string>& ds, std::string_view code,
                    Time at) {
    for (const std::string& d : ds)
      Sql(
          fmt::format("INSERT INTO events (org_id, device_id, t, code, created_at) VALUES ('{}', "
                      "'{}', '{}', '{}', '{}')",
                      o, d, FormatRFC3339(at), code, FormatRFC3339(at)));
  };
  auto raised = [&](const std::string& o) {
    std::vector<std::string> out;
    for (const Raise& r : rec->Of("device-events"))
      if (ids::TextIs(o, r.org)) out.push_back(r.msg);
    return out;
  };
  Time t0 = Clock();
  events(org.Text(), devs, "doc_refused", t0 - std::chrono::minutes(10));
  // Two devices are under the default line of three, so this org must stay quiet although the code
  // is the same.
  events(few.Text(), {"x1", "x2"}, "doc_refused", t0 - std::chrono::minutes(10));
  // 5 replays in the window's hour page once; 2 only log.
  Time hour = std::chrono::floor<hours>(t0 - hours(1));
  // Against the default replay line of 3, the first device's 5 are over it and the second's 2 are
  // under it.
  Sql(
      fmt::format("INSERT INTO identity_activity (org_id, device_id, hour, replays, checkins) "
                  "VALUES ('{0}', '{1}', '{3}', 5, 7), ('{0}', '{2}', '{3}', 2, 1)",
                  org, devs[0], devs[1], FormatRFC3339(hour)));
  testing::LogLines logs;
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  // With no mark yet, the window is the plain last hour.
  std::string since = FormatRFC3339(t0 - hours(1));
  EXPECT_EQ(raised(org.Text()),
            std::vector<std::string>{"3 devices reported doc_refused (3 events) since " + since});
  EXPECT_TRUE(raised(few.Text()).empty());
  std::vector<std::string> id_pages;
  for (const Raise& r : rec->Of("identity-anomaly"))
    if (r.org == org) id_pages.push_back(r.msg);
  ASSERT_EQ(id_pages.size(), 1u);
  EXPECT_TRUE(id_pages[0].starts_with("device d1 (" + devs[0] + ") in the hour from " +
                                      FormatRFC3339(hour) +
                                      ": 5 signed replay refusals, 7 check-ins: two boxes"))
      << id_pages[0];
  EXPECT_EQ(logs.With("identity: org " + org.Text()).size(), 1u);

  // 30 minutes later the window is the last hour, but nothing is newer than
  // the good run: nothing raised; the same identity hour isn't paged again.
  Advance(std::chrono::minutes(30));
  // The window now begins 30 minutes before the first run, so the events from 10 minutes before
  // that run are still inside it. Only the comparison with the mark holds them back.
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  EXPECT_EQ(raised(org.Text()).size(), 1u);
  size_t pages = 0;
  // Each comparison adds 0 or 1, which counts this org's pages.
  for (const Raise& r : rec->Of("identity-anomaly")) pages += r.org == org;
  EXPECT_EQ(pages, 1u);

  // Two hours after the last good run: the window reaches back to it.
  Time mark = Clock();
  // Two hours is longer than the plain window but under the 24-hour limit, so the window starts at
  // the mark.
  Advance(hours(2));
  // At the run these events are 1 h 40 min old. A window of one hour would miss them, so the alarm
  // proves that it was stretched.
  events(org.Text(), devs, "ca_refused", mark + std::chrono::minutes(20));
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  ASSERT_EQ(raised(org.Text()).size(), 2u);
  EXPECT_EQ(raised(org.Text())[1],
            "3 devices reported ca_refused (3 events) since " + FormatRFC3339(mark));
  // Three days later only the last hour counts.
  Advance(days(3));
  Time late = Clock();
  // The mark is three days old, beyond the 24-hour limit, and the expected "since" is one hour
  // back instead of the mark.
  events(org.Text(), devs, "tls_refused", late - std::chrono::minutes(5));
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  ASSERT_EQ(raised(org.Text()).size(), 3u);
  EXPECT_EQ(raised(org.Text())[2],
            "3 devices reported tls_refused (3 events) since " + FormatRFC3339(late - hours(1)));
}

// A page needs a hold, a check-in more than an hour or so after it, and lighthouse_ok still false.
// The roll-up remembers which hold it paged for, and the steps try each way that memory can end: a
// newer hold, or a good report.
TEST_F(Upkeep, LighthouseHeldPagesOncePerHoldAndResetsOnLighthouseOk) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "held");
  // Sets when the device was last seen and what it then said of its lighthouse; tunnel and service
  // stay good throughout.
  auto state = [&](Time seen, bool ok) {
    Sql(
        fmt::format("UPDATE devices SET last_seen = '{}', health = '{{\"tunnel_up\": true, "
                    "\"service_running\": true, \"lighthouse_ok\": {}}}' WHERE id = '{}'",
                    FormatRFC3339(seen), ok ? "true" : "false", dev));
  };
  auto hold = [&](Time at) {
    Sql(
        fmt::format("INSERT INTO events (org_id, device_id, t, code, created_at) VALUES ('{}', "
                    "'{}', '{}', 'apply_held_without_lighthouse', '{}')",
                    org, dev, FormatRFC3339(at), FormatRFC3339(at)));
  };
  auto pages = [&] {
    std::vector<std::string> out;
    for (const Raise& r : rec->Of("lighthouse-held"))
      if (r.org == org) out.push_back(r.msg);
    return out;
  };
  // Whole seconds, so the time stored with the hold and the one printed in the alarm read alike.
  Time t = std::chrono::floor<std::chrono::seconds>(Clock());
  // 100 minutes back leaves room for both check-ins in the past: 30 minutes after the hold is 70
  // minutes ago, and 65 minutes after it is 35 minutes ago.
  Time held = t - std::chrono::minutes(100);
  hold(held);
  // Seen 30 minutes after the hold: too soon to tell.
  state(held + std::chrono::minutes(30), false);
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  EXPECT_TRUE(pages().empty());
  // Seen 65 minutes after it and within 2 hours of now: pages once.
  state(held + std::chrono::minutes(65), false);
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  ASSERT_EQ(pages().size(), 1u);
  EXPECT_EQ(pages()[0], "device held (" + dev +
                            ") applied a config with no lighthouse answering at " +
                            FormatRFC3339(held) +
                            " and still reports lighthouse_ok=false: check that config keeps a "
                            "lighthouse reachable (decision 233)");
  Advance(hours(2));  // past the alarm state's hour: only the roll-up's memory holds it back
  // A fresh check-in keeps the device eligible after the clock has moved, so silence can't be put
  // down to an old sighting.
  state(Clock() - std::chrono::minutes(5), false);
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  EXPECT_EQ(pages().size(), 1u);
  // A newer hold pages again.
  Time newer = Clock() - std::chrono::minutes(70);
  // This hold is 70 minutes old and the last check-in 5, so the device was seen 65 minutes after
  // it, the same distance that paged before.
  hold(newer);
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  ASSERT_EQ(pages().size(), 2u);
  // lighthouse_ok forgets it: the same hold pages again once it's lost.
  state(Clock() - std::chrono::minutes(5), true);
  // The good report must be seen by a run; writing it to the database alone wouldn't clear what
  // the roll-up remembers.
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  Advance(hours(2));
  state(Clock() - std::chrono::minutes(5), false);
  ASSERT_TRUE(runner->RunOnce(ctx, "event-rollup"));
  // The third page is for the newer hold, by now 190 minutes old; no further hold was added.
  EXPECT_EQ(pages().size(), 3u);
}

// Two live mints that differ in their end, one hour on either side of the runner's clock, so a
// single run has to tell them apart by time alone.
TEST_F(Upkeep, TechExpireEndsOnlyLiveMintsPastTheirTime) {
  OrgID org = SeedOrg();
  auto mint = [&](std::string_view fp_char, Time not_after) {
    // Repeats the first character 64 times to fill a fingerprint, so fp_char must not be empty and
    // the mints need different letters to be told apart.
    std::string fp(64, fp_char[0]);
    Sql(
        fmt::format("INSERT INTO tech_mints (org_id, user_id, kid, cert_fp, issued_at, not_after, "
                    "reason, state) VALUES ('{}', 'u1', 'k1', '{}', now(), '{}', 'fix', 'live')",
                    org, fp, FormatRFC3339(not_after)));
    return fp;
  };
  std::string past = mint("a", Clock() - hours(1)), ahead = mint("b", Clock() + hours(1));
  ASSERT_TRUE(runner->RunOnce(ctx, "tech-expire"));
  auto state = [&](const std::string& fp) {
    return Value(fmt::format("SELECT state FROM tech_mints WHERE org_id = '{}' AND cert_fp = '{}'",
                             org, fp));
  };
  // The mint past its end keeps its row and changes state, which is why the test reads the state
  // and not a row count.
  EXPECT_EQ(state(past), "expired");
  EXPECT_EQ(state(ahead), "live");
}

}  // namespace upkeep_test
}  // namespace korvel::jobs
