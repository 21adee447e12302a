/*
 * Runs PurgeOrg and RetireDeviceTLS against real rows, with the outside world replaced by hooks
 * that record each call and can fail on a chosen one. The fixture's builders insert rows directly
 * with SQL and its clock stands in for the purge's time, so a test decides which windows have
 * passed. A typical test seeds an org, installs hooks, runs one pass, then compares the returned
 * plan, the plan stored with the deletion, the tombstone and the hook calls. Many tests then run a
 * second pass over the same org, since a retry has to continue from whatever the first one left
 * behind.
 */
#include "core/org/orgpurge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/org/devicetls.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/testing/home_federation.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "store/db/query_testing.h"

namespace korvel::core {
namespace {

using store::db::qtest::Text;
using testing::OrgFixture;

constexpr auto kDay = std::chrono::hours(24);

// Outside hooks that record their calls, can fail on a chosen call, and
// note whether the watched org still had its rows when they were called.
struct PurgeHooks {
  // The hook name, a space and its arguments, in one list for all hooks, so that a comparison
  // checks the order between different hooks as well as what they were given.
  std::vector<std::string> calls;
  std::map<std::string, int> fail_at;  // hook name -> which call (1-based) fails once
  std::map<std::string, int> seen;
  std::function<int64_t()> rows;  // the watched org's rows at a call
  std::vector<int64_t> rows_at_call;

  // Records the call and decides its result. The call is logged and the rows are counted before
  // the failure is chosen, so a call that fails still shows up in both lists.
  Status call(const std::string& name, const std::string& what) {
    calls.push_back(name + " " + what);
    // Undelegate is left out because it runs after the tombstone, when the org's rows are gone.
    // The other hooks must still find them all.
    if (rows && name != "Undelegate") rows_at_call.push_back(rows());
    // The count goes on over passes and the entry in fail_at is erased once used. With RevokeTLS
    // set to 2, the second call fails and the third, made by the next pass, succeeds.
    int n = ++seen[name];
    auto f = fail_at.find(name);
    if (f != fail_at.end() && f->second == n) {
      fail_at.erase(f);
      return Fail(name + " is down");
    }
    return Ok();
  }
  // Puts this object's hooks into the core, replacing those of an earlier Install. The lambdas
  // capture this, so the object must stay where it is for as long as a purge may call them.
  void Install(Core& c) {
    ports::testing::FakeIntegrations(c).RevokeTLS =
        [this](const Context&, std::string_view org, std::string_view pem, bool key_compromise) {
          return call("RevokeTLS",
                      fmt::format("{} {}{}", org, pem, key_compromise ? " compromised" : ""));
        };
    ports::testing::FakeIntegrations(c).RemoveBugIssue =
        [this](const Context&, std::string_view bug, int64_t issue) {
          return call("RemoveBugIssue", fmt::format("{} #{}", bug, issue));
        };
    core::ports::testing::FakeHome(c).PurgeNotices = [this](const Context&, std::string_view org) {
      return call("PurgeNotices", std::string(org));
    };
    ports::testing::FakeIntegrations(c).Undelegate =
        [this](const Context&, std::string_view zone, std::string_view handle) -> Result<bool> {
      // A failure is returned from here as the hook's own error; otherwise the hook answers true,
      // which the purge reports as the NS and DS having been removed.
      KORVEL_TRY(call("Undelegate", fmt::format("{} {}", zone, handle)));
      return true;
    };
  }
};

// An org whose deletion window has passed, with rows that every step of
// the purge touches.
struct PurgeSeed {
  // Ids are kept as text because they go straight into SQL and into the expected messages;
  // ParsedOrg turns them back where a call needs the typed id.
  std::string org, handle, zone, deletion;
  std::vector<std::string> devices;  // in id order
  // home has this org as its home, only_here has no home org but is bound here alone, and
  // elsewhere is bound both here and in other_org. The purge must remove the first two and keep
  // the third.
  std::string home, only_here, elsewhere, other_org;
  std::string filed_bug, queued_bug;
  std::string splash_fp;
};

// Fixture with a movable clock, row builders for what a purge touches, and readers that fold the
// outcome into one string, so that a failed comparison shows the whole state at once.
class PurgeTest : public OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before the core is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // Whole seconds survive the trip through the database and through the messages that print
    // times to the second. With a finer clock, the equality check on handle_release_after and the
    // expected texts could miss by a fraction.
    clock = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Reads the member at each call, so a test that assigns clock moves the purge's time as well.
    // The now() in the SQL below is still the database's own time.
    core.Now = [this] { return clock; };
  }

  // 32 random bytes give 64 hex digits, the length of a SHA-256 in hex, and a fresh value per row
  // keeps seeded rows from colliding.
  static std::string Hex64() { return HexEncode(RandomBytes(32)); }
  // The quotes are part of the result, so it is placed in SQL without any around it.
  static std::string At(Time t) { return "'" + FormatRFC3339Nano(t) + "'"; }

  // The certificate text is "pem-" plus the fingerprint, which is how a test tells from a
  // RevokeTLS call which bundle was revoked: fp "early" appears as "pem-early".
  void Bundle(std::string_view org, const std::string& device, const std::string& fp,
              const std::string& zone, Time not_after) {
    Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
        "spki_sha256) VALUES ('{0}', '{1}', 'pem-{1}', {2}, '{3}', '{4}', 'www', '{5}')",
        org, fp, At(not_after), zone, device, Hex64()));
  }
  void Csr(std::string_view org, const std::string& device, const std::string& zone) {
    Sql(fmt::format(
        "INSERT INTO tls_csrs (org_id, device_id, zone, csr, spki_sha256) VALUES ('{}', '{}', "
        "'{}', '\\x01', '{}')",
        org, device, zone, Hex64()));
  }
  // Marks the org as leaving and opens its deletion together, with a start 14 days before
  // purge_after. grants_until goes in as raw SQL, so pass either NULL or a literal already quoted
  // by At.
  std::string Deletion(std::string_view org, Time purge_after, const std::string& zone,
                       std::string_view grants_until = "NULL") {
    std::string id = NewID("odl");
    Sql(fmt::format(
        "UPDATE orgs SET status = 'leaving' WHERE id = '{1}';"
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
        "started_at, purge_after, zone, grants_until) VALUES ('{0}', '{1}', 'operator', "
        "'operator:local', 'active', 'leaving', {2}, {3}, '{4}', {5})",
        id, org, At(purge_after - 14 * kDay), At(purge_after), zone, grants_until));
    return id;
  }
  void Bind(const std::string& org, const std::string& user, std::string_view role = "admin") {
    Sql(fmt::format("INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{}', '{}', '{}')",
                    org, user, role));
  }
  // orgs is a comma-separated list without spaces or braces; the format string adds the braces of
  // an array literal, so "a,b" becomes '{a,b}'.
  std::string Session(const std::string& user, const std::string& orgs) {
    std::string id = Hex64();
    Sql(fmt::format(
        "INSERT INTO sessions (id, user_id, org_ids, kid, expires_at) VALUES ('{}', '{}', "
        "'{{{}}}', '{}', now() + interval '1 day')",
        id, user, orgs, NewKey()));
    return id;
  }
  // issue is raw SQL, a number or NULL. The status decides the other columns: a queued report has
  // its content, a filed one has a title but no report, and a withdrawn one has neither and
  // carries 'in_flight' in last_error, which makes the purge wait for the filing job.
  std::string Bug(const std::string& org, std::string_view status, std::string_view issue) {
    std::string id = NewID("bug");
    bool gone = status == "withdrawn";
    Sql(fmt::format(
        "INSERT INTO bug_reports (org_id, id, status, issue_number, report, title, reporter, "
        "device_id, fingerprint, xorg_fingerprint, last_error) VALUES ('{0}', '{1}', '{2}', {3}, "
        "{4}, {5})",
        org, id, status, issue, status == "queued" ? "'{}'" : "NULL",
        gone ? "NULL, NULL, NULL, NULL, NULL, 'in_flight'"
             : fmt::format("'t', 'usr_1', 'dev_1', '{}', '{}', NULL", Hex64(), Hex64())));
    return id;
  }
  // Writes one offer document per grant, so a purge that deletes two grants must also count two
  // grant_docs. The org is the grantor; state and delivery together decide whether the record is
  // held.
  void Grant(std::string_view org, const std::string& id, std::string_view state,
             std::string_view delivery) {
    Sql(fmt::format(
        "INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, not_after, seq, "
        "state, offer, delivery) VALUES ('{0}', '{1}', '{1}', 'org_peer', '[]', now() + interval "
        "'60 days', 1, '{2}', '\\x01', '{3}');"
        "INSERT INTO grant_docs (org_id, grant_id, seq, hash, author_org, kind, envelope) VALUES "
        "('{1}', '{0}', 1, '\\x01', '{1}', 'offer', '\\x01')",
        id, org, state, delivery));
  }

  // The whole org: two devices with a live and an expired certificate and
  // a request each, a splash certificate for its zone, three people (home
  // here, only here, also elsewhere), a filed and a queued bug report, a
  // grant, a trust document, the zone's DNS rows and delegation, step-up
  // rows, and a row only the late purge deletes.
  PurgeSeed Seed() {
    PurgeSeed s;
    s.org = SeedOrg();
    s.handle = HandleOf(ParsedOrg(s.org));
    s.zone = s.handle + ".zone.test";
    // One second in the past is enough for the window to count as over. No grants_until is given,
    // so the deletion holds no grants.
    s.deletion = Deletion(s.org, clock - std::chrono::seconds(1), s.zone);
    Sql(fmt::format("INSERT INTO zones (org_id, zone) VALUES ('{}', '{}')", s.org, s.zone));
    for (int i = 0; i < 2; ++i) {
      std::string d = SeedDevice(ParsedOrg(s.org), fmt::format("d{}", i));
      // An expired certificate beside the live one shows that only the live one is revoked. The
      // fingerprints contain the device id, which lets the expected calls be built from s.devices.
      s.devices.push_back(d);
      Bundle(s.org, d, fmt::format("{}-live", d), s.zone, clock + 30 * kDay);
      Bundle(s.org, d, fmt::format("{}-old", d), s.zone, clock - kDay);
      Csr(s.org, d, s.zone);
    }
    // The purge goes through devices in id order, which need not be the order of creation. Without
    // the sort, devices[0] might not be the first one revoked.
    std::ranges::sort(s.devices);

    // The core has one splash org, shared by all seeds of a test. It and its device are made by
    // the first Seed; later ones just add bundles for their own zone.
    if (core.SplashOrg.empty()) {
      core.SplashOrg = SeedOrg();
      splash_device = SeedDevice(ParsedOrg(core.SplashOrg), "splash", "splash");
    }
    // Built from the handle so that several seeds can put bundles in the same splash org. The
    // "-other" bundle belongs to a different zone and must survive the purge.
    s.splash_fp = "splash-" + s.handle;
    Bundle(core.SplashOrg, splash_device, s.splash_fp, s.zone, clock + 30 * kDay);
    Bundle(core.SplashOrg, splash_device, s.splash_fp + "-other", "other.zone.test",
           clock + 30 * kDay);

    s.other_org = SeedOrg();
    s.home = NewUser(s.org);
    s.only_here = NewUser();
    s.elsewhere = NewUser();
    for (const std::string& p : {s.home, s.only_here, s.elsewhere}) {
      Bind(s.org, p);
      Sql(fmt::format(
          "INSERT INTO passkeys (user_id, credential_id, public_key) VALUES ('{0}', "
          "'\\x{1}', '\\x01');"
          "INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{0}', 'idp', '{0}')",
          p, Hex64()));
    }
    // A second role for the same person. The org then has four bindings for three people, so
    // counting people by bindings would give the wrong number.
    Bind(s.org, s.elsewhere, "viewer");
    Bind(s.other_org, s.elsewhere);
    // only_here gets no session. The other two cover both outcomes: the removed person's session
    // ends, while the kept person's session just loses this org.
    Session(s.home, s.org);
    Session(s.elsewhere, s.org + "," + s.other_org);

    s.filed_bug = Bug(s.org, "filed", "7");
    s.queued_bug = Bug(s.org, "queued", "NULL");
    Grant(s.org, "gr_" + s.handle, "active", "delivered");
    // The reap_plans row is for the late purge: the pass must leave it in place and report it
    // under later, not under purged.
    Sql(fmt::format(
        "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES ('{0}', 0, "
        "'\\x00', 'ctl', 'current');"
        "INSERT INTO dns_records (zone, label, type, value, owner, tag) VALUES ('{1}', 'www', "
        "'A', '192.0.2.1', 'ctl', 't');"
        "INSERT INTO dns_gens (zone, label, type, owner, published_gen) VALUES ('{1}', 'www', "
        "'A', 'ctl', 1);"
        "INSERT INTO dns_delegations (zone, handle, state) VALUES ('{1}', '{2}', 'delegated');"
        "INSERT INTO stepup_tickets (id, nonce, session_id, kid, org_id, verb, args_hash, "
        "expires_at) VALUES ('{3}', '\\x{4}', 's', 'k', '{0}', 'v', 'h', now());"
        "INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until) VALUES "
        "('{3}', 's', 'k', '{0}', now());"
        "INSERT INTO reap_plans (org_id, run_id, plan, state) VALUES ('{0}', 'r1', '{{}}', "
        "'planned')",
        s.org, s.zone, s.handle, NewID("stp"), Hex64()));
    return s;
  }

  // What the seeded org's purge deletes, with every outside hook installed.
  static std::map<std::string, int64_t> PurgedWithHooks() {
    // role_bindings is 4 because one person has two roles. tls_bundles and tls_csrs are missing on
    // purpose: with RevokeTLS installed the device step has already removed them before the rows
    // are counted. Without it they are counted here instead, as WithoutHooks checks.
    return {{"bug_reports", 2},   {"bugs issues", 1},        {"devices", 2},    {"dns_gens", 1},
            {"dns_records", 1},   {"generations", 1},        {"grant_docs", 1}, {"grants", 1},
            {"role_bindings", 4}, {"splash tls_bundles", 1}, {"trust_docs", 1}, {"zones", 1}};
  }

  int64_t OrgRows(const PurgeSeed& s) {
    // For a seeded org this is 2 devices and 4 bindings, so 6. The same number after a failed pass
    // stands for the org's rows being untouched.
    return Count(fmt::format("FROM devices WHERE org_id = '{}'", s.org)) +
           Count(fmt::format("FROM role_bindings WHERE org_id = '{}'", s.org));
  }
  // Reads back the plan saved in the deletion's counts column, which can differ from the plan a
  // pass returns: notes added after the tombstone are in the answer only.
  OrgDeletionPlan Stored(std::string_view org) {
    OrgDeletionPlan plan;
    std::string text =
        Value(fmt::format("SELECT counts FROM org_deletions WHERE org_id = '{}'", org));
    Status st = json::Unmarshal(text, &plan);
    EXPECT_TRUE(st) << Text(st) << " " << text;
    return plan;
  }
  // The tombstone as the rows show it.
  std::string Tombstone(const PurgeSeed& s) {
    // Joining with || gives NULL if one part is NULL, so a missing handle_release_after spoils the
    // whole string instead of passing unnoticed.
    return Value(fmt::format(
        "SELECT o.status || ' ' || o.display_name || '|' || o.handle || ' ' || o.v6_prefix || ' "
        "' || (o.handle_release_after = {1}) || ' ' || d.state || ' ' || (d.purged_at IS NOT "
        "NULL) FROM orgs o JOIN org_deletions d ON d.org_id = o.id WHERE o.id = '{0}'",
        s.org, At(clock + 90 * kDay)));
  }
  // Display name cleared, handle and /48 kept, the handle held 90 days
  // from the pass, the deletion finished.
  std::string WantTombstone(const PurgeSeed& s) {
    return "deleted |" + s.handle + " " +
           Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", s.org)) +
           " true deleted true";
  }
  std::string Removed(const std::string& user) {
    // Reads as removed, passkeys, identities, unrevoked sessions. "true 0 0 0" is a person fully
    // removed; "false 1 1 1" is one who kept all three.
    return Value(fmt::format(
        "SELECT (removed_at IS NOT NULL) || ' ' || (SELECT count(*) FROM passkeys WHERE user_id "
        "= u.id) || ' ' || (SELECT count(*) FROM user_identities WHERE user_id = u.id) || ' ' || "
        "(SELECT count(*) FROM sessions WHERE user_id = u.id AND revoked_at IS NULL) FROM users u "
        "WHERE id = '{}'",
        user));
  }

  Time clock{};
  std::string splash_device;
};

// A whole purge: outside steps first, rows, people, the tombstone, then
// the keys and the delegation, whose notes only the answer carries.
TEST_F(PurgeTest, PurgesToTheTombstone) {
  PurgeSeed s = Seed();
  PurgeHooks hooks;
  hooks.Install(core);
  // Taken before the pass, as the number each hook has to see while it runs.
  const int64_t rows = OrgRows(s);
  hooks.rows = [&] { return OrgRows(s); };

  auto [plan, st] = PurgeOrg(core, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(st) << Text(st);

  // Two live device certificates, then the splash's one for this zone. The expired ones and the
  // splash's other zone cause no call, and Undelegate comes last, after the tombstone.
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{
                             "RevokeTLS " + s.org + " pem-" + s.devices[0] + "-live",
                             "RevokeTLS " + s.org + " pem-" + s.devices[1] + "-live",
                             "RevokeTLS " + core.SplashOrg + " pem-" + s.splash_fp,
                             "RemoveBugIssue " + s.filed_bug + " #7",
                             "PurgeNotices " + s.org,
                             "Undelegate " + s.zone + " " + s.handle,
                         }));
  // Three RevokeTLS calls, one RemoveBugIssue and one PurgeNotices make five, and each saw the
  // full count, so nothing had been deleted while outside work was still open.
  EXPECT_EQ(hooks.rows_at_call, std::vector<int64_t>(5, rows));

  EXPECT_EQ(plan.purged, PurgedWithHooks());
  EXPECT_EQ(plan.kept, orgPurgeKept());
  EXPECT_EQ(plan.later, (std::map<std::string, int64_t>{{"reap_plans", 1}}));
  EXPECT_EQ(plan.people, 2);
  EXPECT_EQ(plan.notes,
            (std::vector<std::string>{
                "keys: the signer holds no retire request: the keys are refused for "
                "signing (the org isn't active) but not destroyed",
                "dns: the NS and DS of " + s.zone + " were removed from the parent zone",
            }));
  // Both notes come from the key and delegation steps, which run after the plan is stored.
  // Clearing them should give the stored plan exactly, counts and people included.
  OrgDeletionPlan stored = plan;
  stored.notes.clear();
  EXPECT_EQ(json::Marshal(Stored(s.org)), json::Marshal(stored));

  EXPECT_EQ(Tombstone(s), WantTombstone(s));
  // The people: home here or only here are removed; the one also elsewhere
  // keeps everything but this org.
  EXPECT_EQ(Removed(s.home), "true 0 0 0");
  EXPECT_EQ(Removed(s.only_here), "true 0 0 0");
  EXPECT_EQ(Removed(s.elsewhere), "false 1 1 1");
  EXPECT_EQ(Value(fmt::format("SELECT org_ids FROM sessions WHERE user_id = '{}'", s.elsewhere)),
            "{" + s.other_org + "}");
  // Removing a person marks the users row and strips what hangs from it; the row itself stays.
  EXPECT_EQ(Count(fmt::format("FROM users WHERE id IN ('{}', '{}')", s.home, s.only_here)), 2);

  // What stays: the splash's other zone, the late purge's rows; what goes:
  // the instance-wide rows of the org.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(fp, ',') FROM tls_bundles WHERE org_id = '{}'",
                              core.SplashOrg)),
            s.splash_fp + "-other");
  EXPECT_EQ(Count(fmt::format("FROM reap_plans WHERE org_id = '{}'", s.org)), 1);
  EXPECT_EQ(Count(fmt::format("FROM stepup_tickets WHERE org_id = '{0}'", s.org)) +
                Count(fmt::format("FROM stepup_batch_open WHERE org_id = '{0}'", s.org)),
            0);

  // One string checks actors, verbs and order together. The splash's revoke isn't in it, because
  // that line goes to the splash org's audit, checked next.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(actor || ' ' || verb, ',' ORDER BY id) FROM "
                              "audit WHERE org_id = '{}'",
                              s.org)),
            "system:org-purge org.delete.purge.start,system:tls device.tls.revoke,system:tls "
            "device.tls.revoke,system:org-purge bug.withdrawn,system:org-purge "
            "bug.removed,system:org-purge org.delete.purge");
  EXPECT_EQ(LastAudit(ParsedOrg(core.SplashOrg), "subject || ' ' || detail::text"),
            s.zone + R"( {"fp": ")" + s.splash_fp + R"(", "zone": ")" + s.zone +
                R"(", "reason": "org deleted"})");
  // The org's own audit is dropped by the late purge, so the instance gets a line of its own, with
  // a NULL org_id and the org as its subject.
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM audit WHERE org_id IS NULL AND subject = "
                              "'{}' AND verb = 'org.delete.purge'",
                              s.org)),
            fmt::format(R"({{"class": "operator", "handle": "{}", "deletion": "{}"}})", s.handle,
                        s.deletion));

  // The next pass is a tombstone pass: nothing left, nothing stored.
  hooks.calls.clear();
  // The tombstone is written, so the outside steps that need rows aren't run again. The two notes
  // are again the ones about keys and DNS, and the stored counts must not be overwritten by this
  // pass's empty ones.
  auto [again, again_err] = PurgeOrg(core, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(again_err) << Text(again_err);
  EXPECT_TRUE(again.purged.empty());
  EXPECT_EQ(again.notes.size(), 2u);
  EXPECT_EQ(hooks.calls, (std::vector<std::string>{"Undelegate " + s.zone + " " + s.handle}));
  EXPECT_EQ(json::Marshal(Stored(s.org)), json::Marshal(stored));
}

// Each outside step that fails once ends the pass naming its step, before
// any of the org's rows went; the next pass ends with the tombstone a pass
// without failures leaves.
TEST_F(PurgeTest, EachFailingStepIsRetried) {
  PurgeHooks reference_hooks;
  reference_hooks.Install(core);
  PurgeSeed ref = Seed();
  ASSERT_TRUE(PurgeOrg(core, ctx, ParsedOrg(ref.org)).err);
  // The stored plan can be compared between orgs because it has counts and no ids: with the hooks
  // working, the steps before the tombstone leave no notes.
  const OrgDeletionPlan want = Stored(ref.org);

  struct Case {
    std::string hook;
    int call;
    std::function<std::string(const PurgeSeed&)> error;  // "" when the pass still ends
    // Counts of outside steps the failed pass finished, which the next
    // pass finds nothing left for.
    std::vector<std::string> done_before;
  };
  // The call numbers follow the order of a pass: RevokeTLS 1 and 2 are the two devices, 3 is the
  // splash. Counts under done_before grow down the list, as a later failure leaves more finished
  // work behind. Device certificates never need an entry, since they aren't counted when revoked.
  std::vector<Case> cases = {
      {"RevokeTLS", 2,
       [](const PurgeSeed& s) {
         return "revoke " + s.devices[1] + "'s TLS certs (retried on the next pass): cert " +
                s.devices[1] + "-live: RevokeTLS is down";
       }},
      {"RevokeTLS", 3,
       [](const PurgeSeed& s) {
         return "the splash's certs for " + s.zone + " (retried on the next pass): cert " +
                s.splash_fp + ": RevokeTLS is down";
       }},
      {"RemoveBugIssue",
       1,
       [](const PurgeSeed& s) {
         return "bug report issues (retried on the next pass): bug report " + s.filed_bug +
                " (issue #7): RemoveBugIssue is down";
       },
       {"splash tls_bundles"}},
      {"PurgeNotices",
       1,
       [](const PurgeSeed&) {
         return std::string(
             "the home's notices (retried on the next pass, before anything is dropped): "
             "PurgeNotices is down");
       },
       {"splash tls_bundles", "bugs issues"}},
      {"Undelegate", 1, [](const PurgeSeed&) { return std::string(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} call {}", k.hook, k.call));
    PurgeSeed s = Seed();
    PurgeHooks hooks;
    hooks.Install(core);
    hooks.fail_at[k.hook] = k.call;
    const int64_t rows = OrgRows(s);

    auto [plan, first] = PurgeOrg(core, ctx, ParsedOrg(s.org));
    std::string want_error = k.error(s);
    // Undelegate runs after the tombstone, so its failure can't undo the purge. The pass succeeds
    // and the failure is told in the last note.
    if (want_error.empty()) {
      ASSERT_TRUE(first) << Text(first);
      EXPECT_EQ(plan.notes.back(), "dns: the NS and DS of " + s.zone +
                                       " are still in the parent zone (retried on the next pass): "
                                       "Undelegate is down");
    } else {
      EXPECT_EQ(Text(first), want_error);
      EXPECT_EQ(OrgRows(s), rows);
      // The state is saved before the outside work starts, so a failed pass leaves the deletion in
      // purging and the next pass can pick it up from there.
      EXPECT_EQ(Value(fmt::format("SELECT state FROM org_deletions WHERE id = '{}'", s.deletion)),
                "purging");
    }

    auto [second, st] = PurgeOrg(core, ctx, ParsedOrg(s.org));
    ASSERT_TRUE(st) << Text(st);
    OrgDeletionPlan stored = want;
    // What the first pass finished is gone by the second, which therefore can't count it. If
    // PurgeNotices failed, the splash bundle and the bug issue are already removed, and the stored
    // plan lacks both keys.
    for (const std::string& key : k.done_before) stored.purged.erase(key);
    EXPECT_EQ(json::Marshal(Stored(s.org)), json::Marshal(stored));
    EXPECT_EQ(Tombstone(s), WantTombstone(s));
    EXPECT_EQ(second.notes.back(),
              "dns: the NS and DS of " + s.zone + " were removed from the parent zone");
    EXPECT_EQ(Removed(s.home), "true 0 0 0");
  }
}

// The key step fails after the tombstone: the plan comes with the error,
// and the next pass, a tombstone pass, finds the keys destroyed.
TEST_F(PurgeTest, KeysRetriedOnTheTombstone) {
  PurgeHooks hooks;
  hooks.Install(core);
  PurgeSeed s = Seed();
  // An open retire request gives the key step something to do. No signer is configured, so that
  // step fails; without the row it would just add a note, as in the test above.
  Sql(fmt::format(
      "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
      "VALUES ('{}', '{}', 'operator', 'p', 'requested', now())",
      s.org, s.deletion));
  auto [plan, st] = PurgeOrg(core, ctx, ParsedOrg(s.org));
  EXPECT_EQ(Text(st),
            "the keys (retried on the next pass): refused by policy: no signer is configured here");
  EXPECT_EQ(plan.purged, PurgedWithHooks());
  EXPECT_EQ(Stored(s.org).purged, PurgedWithHooks());

  // Plays the signer's part by marking the request done, so the second pass has nothing to ask of
  // it and reports the result.
  Sql(fmt::format("UPDATE signer_org_retire SET state = 'destroyed' WHERE org_id = '{}'", s.org));
  auto [again, again_err] = PurgeOrg(core, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(again_err) << Text(again_err);
  EXPECT_EQ(again.notes.front(), "keys: destroyed");
  EXPECT_EQ(Stored(s.org).purged, PurgedWithHooks());
}

// Without hooks: the devices' certificates are left to expire and go with
// the rows, the delegation is left for the operator; the stored counts keep
// the device notes but not the keys and DNS notes of the answer.
TEST_F(PurgeTest, WithoutHooks) {
  PurgeSeed s = Seed();
  // A filed issue stops the pass when no intake hook is installed, so it has to go for this test
  // to reach the tombstone. The queued report stays, as withdrawing it needs no hook.
  Sql(fmt::format("DELETE FROM bug_reports WHERE id = '{}'", s.filed_bug));
  auto [plan, st] = PurgeOrg(core, ctx, ParsedOrg(s.org));
  ASSERT_TRUE(st) << Text(st);
  std::vector<std::string> device_notes;
  for (const std::string& d : s.devices)
    device_notes.push_back("device " + d +
                           ": ACME isn't configured here, so its TLS certs weren't revoked (they "
                           "expire)");
  std::vector<std::string> notes = device_notes;
  notes.push_back(
      "keys: the signer holds no retire request: the keys are refused for signing (the org isn't "
      "active) but not destroyed");
  notes.push_back("dns: the NS and DS of " + s.zone +
                  " are still in the parent zone: remove them by hand (RUNBOOK §19)");
  EXPECT_EQ(plan.notes, notes);
  // Two devices with a live and an expired bundle each: 2 x 2 = 4, all deleted as plain rows since
  // none could be revoked.
  EXPECT_EQ(plan.purged["tls_bundles"], 4);
  EXPECT_EQ(plan.purged["tls_csrs"], 2);
  EXPECT_EQ(plan.purged["splash tls_bundles"], 1);
  EXPECT_EQ(plan.purged.count("bugs issues"), 0u);
  // The device notes are made before the tombstone and so are stored with the counts; the other
  // two come later.
  EXPECT_EQ(Stored(s.org).notes, device_notes);
  // Without RevokeTLS the splash's bundle still goes, audited.
  EXPECT_EQ(LastAudit(ParsedOrg(core.SplashOrg), "verb"), "device.tls.revoke");
}

// Refusals before anything is done: too early, and no open deletion.
TEST_F(PurgeTest, RefusedBeforeTheWindowEnds) {
  OrgID org = SeedOrg();
  // One second short of the end. HeldGrants covers the other side of the boundary, where
  // purge_after equals the clock and the purge goes ahead.
  Deletion(org, clock + std::chrono::seconds(1), "");
  EXPECT_EQ(Text(PurgeOrg(core, ctx, org).err), "refused by policy: " + HandleOf(org) +
                                                    " is purged after " +
                                                    FormatRFC3339(clock + std::chrono::seconds(1)));
  // The refusal must come before any write: the deletion doesn't move to purging and the org's
  // audit gets no line.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM org_deletions WHERE org_id = '{}'", org)),
            "leaving");
  EXPECT_EQ(AuditLines(org), 0);

  OrgID active = SeedOrg();
  Status none = PurgeOrg(core, ctx, active).err;
  EXPECT_EQ(Text(none), "not found: no deletion of this org is in progress");
  EXPECT_TRUE(!none && Is(none.error(), kErrNotFound));
}

// Filed issues need the intake hook; a report withdrawn while being filed
// waits for the filing job. Either stops the pass before any row went, and
// the queued report is withdrawn with its content cleared.
TEST_F(PurgeTest, BugReportsStopThePass) {
  struct Case {
    std::string name;
    bool in_flight;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no intake hook", false,
       "bug report issues (retried on the next pass): 1 bug report issues are on GitHub and no "
       "intake App is configured here (bug_github)"},
      {"being filed", true,
       "bug report issues (retried on the next pass): 1 bug reports were withdrawn while being "
       "filed and the filing job hasn't settled them yet"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PurgeSeed s = Seed();
    PurgeHooks hooks;
    hooks.Install(core);
    if (k.in_flight) {
      // The filed report is replaced, so the withdrawn one still being filed is the only thing
      // that can stop this pass. In the other case just the one hook is cleared and the rest keep
      // working.
      Sql(fmt::format("DELETE FROM bug_reports WHERE id = '{}'", s.filed_bug));
      Bug(s.org, "withdrawn", "NULL");
    } else {
      ports::testing::FakeIntegrations(core).RemoveBugIssue = nullptr;
    }
    const int64_t rows = OrgRows(s);
    EXPECT_EQ(Text(PurgeOrg(core, ctx, ParsedOrg(s.org)).err), k.want);
    EXPECT_EQ(OrgRows(s), rows);
    // The withdrawal stays although the pass failed, so the queued report can't be filed between
    // this pass and the next.
    EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || (report IS NULL) || ' ' || (title IS "
                                "NULL) FROM bug_reports WHERE id = '{}'",
                                s.queued_bug)),
              "withdrawn true true");
  }
}

// Grants whose revoke no peer acknowledged are held, with their documents
// and the trust documents, until grants_until; a tombstone pass after it
// deletes them.
TEST_F(PurgeTest, HeldGrants) {
  PurgeHooks hooks;
  hooks.Install(core);
  OrgID org = SeedOrg();
  Time until = clock + 10 * kDay;
  Deletion(org, clock, "", At(until));
  // Held is the one that is revoked with its delivery still pending. A revoke the peer has
  // confirmed and a grant that was never revoked are both deleted at once.
  Grant(org, "gr_unacked", "revoked", "pending");
  Grant(org, "gr_acked", "revoked", "peer revoked");
  Grant(org, "gr_active", "active", "delivered");
  Sql(fmt::format(
      "INSERT INTO trust_docs (org_id, epoch, envelope, controller_id, state) VALUES ('{}', 0, "
      "'\\x00', 'ctl', 'current')",
      org));

  auto [plan, st] = PurgeOrg(core, ctx, org);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(plan.purged["grants"], 2);
  EXPECT_EQ(plan.purged["grant_docs"], 2);
  // Uses count because operator[] would insert a zero entry, and plan.purged is compared as a
  // whole at the end of this test.
  EXPECT_EQ(plan.purged.count("trust_docs"), 0u);
  EXPECT_EQ(plan.notes.front(), "grant records held until " + FormatRFC3339(until) +
                                    ": 1 revokes not yet acknowledged by the peer (re-sent daily)");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(id, ',') FROM grants WHERE org_id = '{}'", org)),
            "gr_unacked");
  EXPECT_EQ(Count(fmt::format("FROM trust_docs WHERE org_id = '{}'", org)), 1);

  // Exactly grants_until, which already ends the hold: the records are kept strictly before that
  // time.
  clock = until;
  auto [late, late_err] = PurgeOrg(core, ctx, org);
  ASSERT_TRUE(late_err) << Text(late_err);
  EXPECT_EQ(late.purged,
            (std::map<std::string, int64_t>{{"grant_docs", 1}, {"grants", 1}, {"trust_docs", 1}}));
  EXPECT_EQ(Count(fmt::format("FROM grants WHERE org_id = '{}'", org)), 0);
  // The late pass returns its own counts but leaves the stored ones as the first pass wrote them.
  EXPECT_EQ(Stored(org).purged, plan.purged);
}

// One device's certificates: each live one revoked and removed earliest
// first; a failure keeps that bundle and the device's request; all gone,
// the request and the expired bundles go too.
TEST_F(PurgeTest, RetireDeviceTLS) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "d");
  std::string other = SeedDevice(org, "o");
  Bundle(org, dev, "late", "z", clock + 20 * kDay);
  Bundle(org, dev, "early", "z", clock + 10 * kDay);
  Bundle(org, dev, "old", "z", clock - kDay);
  Bundle(org, other, "keep", "z", clock + 10 * kDay);
  Csr(org, dev, "z");
  // Lists the org's remaining bundles and then its number of requests. The other device's "keep"
  // bundle shows that the work stays within one device, and it also keeps string_agg from
  // returning NULL when the rest is gone.
  auto left = [&] {
    return Value(fmt::format(
        "SELECT string_agg(fp, ',' ORDER BY fp) || ' ' || (SELECT count(*) FROM tls_csrs WHERE "
        "org_id = '{0}') FROM tls_bundles WHERE org_id = '{0}'",
        org));
  };

  // Both live certificates are reported, one per line, so a failure on the first doesn't stop the
  // second from being tried. The expired one isn't mentioned, yet it stays while live ones remain.
  EXPECT_EQ(Text(RetireDeviceTLS(core, ctx, org, ParsedDevice(dev), true)),
            "cert early: ACME isn't configured here, so it can't be revoked\n"
            "cert late: ACME isn't configured here, so it can't be revoked");
  EXPECT_EQ(left(), "early,keep,late,old 1");

  PurgeHooks hooks;
  hooks.Install(core);
  hooks.fail_at["RevokeTLS"] = 2;
  EXPECT_EQ(Text(RetireDeviceTLS(core, ctx, org, ParsedDevice(dev), true)),
            "cert late: RevokeTLS is down");
  EXPECT_EQ(left(), "keep,late,old 1");
  // The last audit line is still the one for "early": the failed revoke of "late" wrote none.
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
            "system:tls device.tls.revoke " + dev +
                R"( {"fp": "early", "zone": "z", "key_compromise": true})");

  Status st = RetireDeviceTLS(core, ctx, org, ParsedDevice(dev), true);
  ASSERT_TRUE(st) << Text(st);
  EXPECT_EQ(left(), "keep 0");
  // The calls without a hook left no trace here. "early" was done by the pass that failed and
  // isn't revoked twice; "late" appears once for the failure and once for the retry.
  EXPECT_EQ(hooks.calls,
            (std::vector<std::string>{"RevokeTLS " + org.Text() + " pem-early compromised",
                                      "RevokeTLS " + org.Text() + " pem-late compromised",
                                      "RevokeTLS " + org.Text() + " pem-late compromised"}));
}

}  // namespace
}  // namespace korvel::core
