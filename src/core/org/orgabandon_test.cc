/*
 * Runs AbandonOrg and its helpers against a database seeded by the fixture and compares refusal
 * texts, rows and audit lines. A typical case seeds an org with Aged, which puts it past the
 * first-Owner window, builds a request with Req, and reads the org back with OrgState. The two
 * tests of locks and concurrent change hold locks elsewhere and run the abandon on a second
 * thread, so its progress shows in what it waits for. The last test plants failing triggers to
 * break the steps after the commit.
 */
#include "core/org/orgabandon.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/org/test_abandon_fixture.h"
#include "core/service/errors.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::AbandonFixture;

class AbandonTest : public AbandonFixture {
 protected:
  // A request that passes the reason, ticket and confirm checks, so a test changes just the field
  // it is about.
  AbandonOrgReq Req(const OrgID& org) {
    return AbandonOrgReq{.Org = org,
                         .Confirm = HandleOf(org),
                         .Reason = "never used",
                         .Ticket = "T-1",
                         .Actor = "operator:local",
                         .OperatorRequest = "REQ-1"};
  }
  std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }
  // Calls orgUses alone, without the guards of abandonable. The list leaves through got because
  // the lambda can return only a Status.
  Result<std::vector<std::string>> Uses(const OrgID& org) {
    std::vector<std::string> got;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto row = KORVEL_TRY(store::db::GetOrg(ctx, tx, org));
      got = KORVEL_TRY(orgUses(core, ctx, tx, row));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return got;
  }
  // status, display name, released flag and the directory's handle.
  std::string OrgState(const OrgID& org) {
    // After a release this reads deleted||true|-: the display name is blank, the released time is
    // set, and coalesce turns the directory's NULL handle into a dash. The join needs the
    // directory row to stay.
    return Value(fmt::format(
        "SELECT o.status || '|' || o.display_name || '|' || (o.handle_released_at IS NOT NULL) "
        "|| '|' || coalesce(h.handle, '-') FROM orgs o JOIN org_handles h ON h.org_id = o.id "
        "WHERE o.id = '{}'",
        org));
  }
  std::string Device(const OrgID& org, std::string_view kind) {
    return SeedDevice(org, fmt::format("d{}", Serial()), kind);
  }
  // The kind inside row_json decides the result: an archived lighthouse isn't a use, while a
  // mobile, or a row with no kind, is.
  void Archived(const OrgID& org, const std::string& id, std::string_view row_json) {
    Sql(fmt::format(
        "INSERT INTO devices_archive (id, org_id, row, reason) VALUES ('{}', '{}', '{}', "
        "'reaped')",
        id, org, row_json));
  }
  // A certificate in `table` for the device (SQL: NULL or a quoted id).
  void Cert(const OrgID& org, std::string_view table, std::string_view device_sql) {
    std::string ca = SeedCA(org, "retired", "fd00::/64");
    // The fingerprint hashes a serial number, so repeated calls don't collide. device_sql goes in
    // without added quotes, so NULL stays an SQL NULL.
    Sql(fmt::format(
        "INSERT INTO {} (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES (encode(sha256('c{}'), 'hex'), "
        "'{}', '{}', {}, 'edge', '\\x01', '{{}}', now(), now() + interval '1 day', 'test', "
        "'live', 'pem')",
        table, Serial(), org, ca, device_sql));
  }
  void JoinCode(const OrgID& org, std::string_view kind, int used) {
    // An infra code names what it is bound to; other kinds leave both columns NULL. One
    // placeholder fills the two columns.
    std::string bound = kind == "infra" ? "'gateway', 'gw1'" : "NULL, NULL";
    Sql(fmt::format(
        "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, used, expires_at, "
        "bound_kind, bound_name) VALUES (sha256('j{}'), '{}', '{}', 'operator:local', 1, {}, "
        "now() + interval '1 day', {})",
        Serial(), org, kind, used, bound));
  }
  // Both tables take the same columns. Approved and revoked count as a use, since a revoked device
  // was approved once; pending doesn't.
  void Approvable(const OrgID& org, std::string_view table, std::string_view status) {
    Sql(fmt::format("INSERT INTO {} (org_id, kid, user_id, status) VALUES ('{}', '{}', '{}', '{}')",
                    table, org, NewKey(), NewUser(), status));
  }
};

// Each use stops the abandon with its own text, in the fixed order and
// joined by "; "; the org is left as it was.
TEST_F(AbandonTest, EachUseHasItsText) {
  using Seed = std::function<void(const OrgID&)>;
  struct Case {
    std::string name;
    Seed seed;
    std::string want;
  };
  // Turns an SQL template into a seed. The inner lambda owns a copy of the text because it runs
  // after this call has returned, and vformat is needed as the template isn't a compile-time
  // constant. {0} can repeat the org id; doubled braces come out single.
  auto sql = [this](std::string_view f) {
    return [this, f = std::string(f)](const OrgID& org) {
      Sql(fmt::vformat(f, fmt::make_format_args(org)));
    };
  };
  std::vector<Case> cases = {
      {"registry", sql("UPDATE orgs SET registry_state = 'registered' WHERE id = '{}'"),
       "it is registered in the registry"},
      {"owner credentials",
       [&](const OrgID& org) {
         // Two credentials for one person, as the text carries a count. The first Owner's binding
         // adds no text of its own.
         const PersonID u = FirstOwner(org);
         OwnerCredential(org, u);
         OwnerCredential(org, u);
       },
       "it has 2 Owner credential(s)"},
      {"second binding",
       [&](const OrgID& org) {
         FirstOwner(org);
         Bind(org, ParsedPerson(NewUser()), "viewer");
       },
       "a person holds a role in it (other than the failed first Owner's)"},
      {"owner who redeemed no invite",
       [&](const OrgID& org) { Bind(org, ParsedPerson(NewUser(org)), "owner"); },
       "a person holds a role in it (other than the failed first Owner's)"},
      {"owner bound by a rule",
       [&](const OrgID& org) {
         // A redeemed Owner invite isn't enough to be exempt: this binding is seeded with "oidc"
         // and counts, whereas the one FirstOwner makes doesn't.
         const PersonID u = ParsedPerson(NewUser(org));
         Invite(org, "owner", u);
         Bind(org, u, "owner", "oidc");
       },
       "a person holds a role in it (other than the failed first Owner's)"},
      {"admin invite", [&](const OrgID& org) { Invite(org, "admin", ParsedPerson(NewUser())); },
       "an invite other than the first Owner's was redeemed"},
      {"person's own invite",
       [&](const OrgID& org) { Invite(org, "NULL", ParsedPerson(NewUser())); },
       "an invite other than the first Owner's was redeemed"},
      {"admin device", [&](const OrgID& org) { Approvable(org, "admin_devices", "approved"); },
       "an admin device was approved"},
      {"tech device", [&](const OrgID& org) { Approvable(org, "tech_devices", "revoked"); },
       "a tech device was approved"},
      {"device", [&](const OrgID& org) { Device(org, "endpoint"); }, "a device is enrolled"},
      {"archived device",
       [&](const OrgID& org) { Archived(org, NewID("dev"), R"({"kind": "mobile"})"); },
       "a device was enrolled (archived)"},
      {"archived device of no kind", [&](const OrgID& org) { Archived(org, NewID("dev"), "{}"); },
       "a device was enrolled (archived)"},
      {"cert of no device", [&](const OrgID& org) { Cert(org, "issued_certs", "NULL"); },
       "a cert was issued"},
      {"archived cert of a gone device",
       [&](const OrgID& org) { Cert(org, "issued_certs_archive", "'dev_gone'"); },
       "a cert was issued"},
      {"join code", [&](const OrgID& org) { JoinCode(org, "fleet", 1); },
       "a join code was redeemed"},
      {"reservation",
       sql("INSERT INTO reservations (org_id, hostname, v4_addr, zone, created_by) VALUES ('{}', "
           "'printer', '100.124.0.9', 'user', 'operator:local')"),
       "it has address reservations"},
      {"emergency key",
       [&](const OrgID& org) {
         Sql(fmt::format(
             "INSERT INTO owner_emergency_keys (org_id, user_id, set_id, public_key, made_by) "
             "VALUES ('{}', '{}', 'set1', sha256('k'), 'operator:local')",
             org, NewUser(org)));
       },
       "an Owner emergency key was made"},
      {"grant",
       sql("INSERT INTO grants (id, org_id, grantor_org, grantee_org, resources, not_after, seq, "
           "state, offer) VALUES ('grt_' || md5(random()::text), '{0}', '{0}', 'org_peer', '[]', "
           "now() + interval '1 day', 1, 'offered', '\\x00')"),
       "it has grants"},
      {"v0 rows (detached)",
       sql("INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, "
           "policy, catalogs, state) VALUES ('{}', 'old', 'sha', now(), 'tag', '{{}}', '{{}}', "
           "'{{}}', 'detached')"),
       "it has v0 bridge rows"},
      {"TLS bundle of a hosted lighthouse",
       [&](const OrgID& org) {
         // The lighthouse isn't a use by itself, so the bundle tied to it is the one reason
         // expected.
         std::string lh = Device(org, "lighthouse");
         Sql(fmt::format(
             "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
             "spki_sha256) VALUES ('{}', 'fp', 'pem', now() + interval '1 day', 'z.test', '{}', "
             "'lh', encode(sha256('s'), 'hex'))",
             org, lh));
       },
       "it holds TLS certs"},
      {"several, in order",
       [&](const OrgID& org) {
         // Seeded as join code, registry, device but expected as registry, device, join code: the
         // order is that of orgUses, not of the writes.
         JoinCode(org, "device", 1);
         Sql(fmt::format("UPDATE orgs SET registry_state = 'pending' WHERE id = '{}'", org));
         Device(org, "gateway");
       },
       "it is pending in the registry; a device is enrolled; a join code was redeemed"},
  };
  for (const Case& k : cases) {
    // A new org for each case, as a shared one would gather the uses of earlier cases.
    const OrgID org = Aged();
    k.seed(org);
    std::string before = OrgState(org);
    int64_t lines = AuditLines(org);
    Answered<OrgAbandon> r = AbandonOrg(core, ctx, Req(org));
    EXPECT_EQ(Err(r.err), "refused by policy: " + HandleOf(org) +
                              " was used, so it takes the 14-day deletion (org-delete): " + k.want)
        << k.name;
    EXPECT_EQ(r.answer.state, AbandonState::kWouldAbandon) << k.name;
    EXPECT_EQ(OrgState(org), before) << k.name;
    EXPECT_EQ(AuditLines(org), lines) << k.name;
  }
}

// What an org may hold and still count as never used: the first Owner's
// own binding, the lighthouses the instance hosts for it with their
// certificates, and requests nobody approved or redeemed.
TEST_F(AbandonTest, NeverUsedShapes) {
  using Seed = std::function<void(const OrgID&)>;
  struct Case {
    std::string name;
    Seed seed;
  };
  std::vector<Case> cases = {
      {"the first Owner's binding", [&](const OrgID& org) { FirstOwner(org); }},
      {"hosted lighthouses",
       [&](const OrgID& org) {
         // Neither lighthouse kind is a use, nor is a live certificate tied to one.
         std::string lh = Device(org, "lighthouse");
         Device(org, "fedlighthouse");
         Cert(org, "issued_certs", fmt::format("'{}'", lh));
         // The device is known just from its archived row, whose kind exempts the archived
         // certificate. The dev_gone certificate of the test above has no such row and so counts
         // as a use.
         std::string gone = NewID("dev");
         Archived(org, gone, R"({"kind": "lighthouse"})");
         Cert(org, "issued_certs_archive", fmt::format("'{}'", gone));
       }},
      {"unapproved and unredeemed",
       [&](const OrgID& org) {
         Approvable(org, "admin_devices", "pending");
         Approvable(org, "tech_devices", "pending");
         Invite(org, "admin", std::nullopt);
         JoinCode(org, "device", 0);
         // used is 1 here, yet an infra code isn't counted; a device or fleet code with used 1 is.
         JoinCode(org, "infra", 1);
       }},
  };
  for (const Case& k : cases) {
    const OrgID org = Aged();
    k.seed(org);
    auto uses = Uses(org);
    ASSERT_TRUE(uses) << k.name << ": " << uses.error().text();
    EXPECT_EQ(*uses, std::vector<std::string>{}) << k.name;
  }
}

// The guards before anything is written, each with its text. The first
// Owner's window is judged by the database's clock, not the service's.
TEST_F(AbandonTest, Guards) {
  // By this clock the org aged 19 minutes looks 79 minutes old, well past its 20-minute window.
  // The refusal expected below shows that this clock isn't asked.
  core.Now = [] { return Now() + std::chrono::hours(1); };
  struct Case {
    std::string name;
    OrgID org;
    std::function<void(AbandonOrgReq&)> edit;
    std::string want;
  };
  const OrgID plain = Aged();
  const OrgID suspended = Aged("", "suspended");
  const OrgID deleted = Aged("", "deleted");
  const OrgID owner_less = Aged();
  Sql(fmt::format("UPDATE orgs SET owner_less = true WHERE id = '{}'", owner_less));
  const OrgID fresh = SeedOrg();
  // One minute short of the 1200 seconds, which is the time the test has to reach this case before
  // the window really closes.
  Age(fresh, "19 minutes");
  // Derived from created_at in the database and printed in UTC to the whole second, as the refusal
  // prints it.
  std::string window_end =
      Value(fmt::format("SELECT to_char((created_at + interval '1200 seconds') AT TIME ZONE 'UTC', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM orgs WHERE id = '{}'",
                        fresh));
  const OrgID splash = Aged();
  core.SplashOrg = splash;
  const OrgID bridged = Aged();
  // The state is bridged, unlike the detached row of the use test. The guard for it comes before
  // the uses are gathered, so its own text is expected.
  Sql(fmt::format(
      "INSERT INTO v0_orgs (org_id, slug, export_sha, exported_at, backup_tag, org_row, policy, "
      "catalogs, state) VALUES ('{}', 'old', 'sha', now(), 'tag', '{{}}', '{{}}', '{{}}', "
      "'bridged')",
      bridged));
  const OrgID stated = Aged();
  // The org's registry_state stays unregistered, so it passes the use check and is stopped later,
  // by the check on its handle.
  Sql(
      fmt::format("INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES "
                  "(sha256('{0}'), '{0}', 'org', 1, '\\x00', '[]')",
                  stated));
  // Keeping the handle for 90 days must not get an org past the registry check.
  auto hold = [](AbandonOrgReq& r) { r.Hold = true; };
  auto none = [](AbandonOrgReq&) {};
  std::vector<Case> cases = {
      {"blank reason", plain, [](AbandonOrgReq& r) { r.Reason = " \t"; },
       "refused by policy: an abandon needs --reason and --ticket"},
      {"no ticket", plain, [](AbandonOrgReq& r) { r.Ticket = ""; },
       "refused by policy: an abandon needs --reason and --ticket"},
      {"unknown org", ParsedOrg("org_nosuch"), none, "not found: org org_nosuch"},
      {"wrong confirm", plain, [](AbandonOrgReq& r) { r.Confirm += "x"; },
       "refused by policy: --confirm must be the org's handle (" + HandleOf(plain) + ")"},
      {"suspended", suspended, none,
       "refused by policy: " + HandleOf(suspended) +
           " is suspended: only a pending, active or leaving org is abandoned"},
      {"deleted", deleted, none,
       "refused by policy: " + HandleOf(deleted) +
           " is deleted: only a pending, active or leaving org is abandoned"},
      {"owner-less", owner_less, none,
       "refused by policy: " + HandleOf(owner_less) +
           " is an org the operator runs with no Owner (made with no_owner_invite): it is never "
           "abandoned"},
      {"window open", fresh, none,
       "refused by policy: " + HandleOf(fresh) + "'s first Owner may still be bound until " +
           window_end + ": abandon it after that"},
      {"instance's own", splash, none,
       "refused by policy: " + HandleOf(splash) +
           " is one of the instance's own orgs and can't be deleted"},
      {"bridged", bridged, none,
       "refused by policy: " + HandleOf(bridged) + " is bridged to v0: detach it first"},
      {"registry statement, with a hold", stated, hold,
       "refused by policy: the registry holds 1 statement(s) for " + HandleOf(stated) +
           ": its handle stays held until the registry can free it (decision 386)"},
  };
  for (const Case& k : cases) {
    AbandonOrgReq req = Req(k.org);
    // The unknown org has no handle to confirm. The text doesn't matter, as the abandon ends at
    // ShowOrg before Confirm is compared.
    if (k.org.Text() == "org_nosuch") req.Confirm = "nosuch";
    k.edit(req);
    std::string before = k.org.Text() == "org_nosuch" ? "" : OrgState(k.org);
    Answered<OrgAbandon> r = AbandonOrg(core, ctx, req);
    EXPECT_EQ(Err(r.err), k.want) << k.name;
    EXPECT_EQ(r.answer.state, AbandonState::kWouldAbandon) << k.name;
    EXPECT_EQ(r.answer.org, k.org.Text()) << k.name;
    // An empty state marks the org without a row, which has nothing to compare in the database.
    if (before.empty()) continue;
    EXPECT_EQ(OrgState(k.org), before) << k.name;
    EXPECT_EQ(Count(fmt::format("FROM org_deletions WHERE org_id = '{}'", k.org)), 0) << k.name;
  }
}

// A never-used org: its rows go, the tombstone keeps id and handle text,
// the handle goes back to the directory, a deletion row born deleted
// records the plan, the first Owner is removed, and both audit trails say
// so.
TEST_F(AbandonTest, AbandonsANeverUsedOrg) {
  const OrgID org = Aged();
  std::string h = HandleOf(org);
  const PersonID owner = FirstOwner(org);
  Device(org, "lighthouse");
  // One table that the abandon empties and one that it only counts: org_settings shows under
  // purged, reap_plans under later.
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'reaper', 'true');"
      "INSERT INTO reap_plans (org_id, run_id, plan, state) VALUES ('{0}', 'run1', '{{}}', "
      "'planned')",
      org));

  Answered<OrgAbandon> r = AbandonOrg(core, ctx, Req(org));
  ASSERT_TRUE(r.err) << r.err.error().text();
  const OrgAbandon& a = r.answer;
  EXPECT_EQ(a.org, org.Text());
  EXPECT_EQ(a.handle, h);
  EXPECT_EQ(a.was, "active");
  EXPECT_EQ(a.state, AbandonState::kAbandoned);
  EXPECT_TRUE(a.deletion.starts_with("odl_")) << a.deletion;
  // The org was active, with no open deletion, so the keys text is the idle one.
  EXPECT_EQ(a.keys,
            "not retired: the anchor and CA sit idle under the dead org id (send org-delete "
            "before org-abandon to retire them)");
  EXPECT_TRUE(a.handle_released);
  EXPECT_FALSE(a.handle_release_after);
  ASSERT_TRUE(a.plan);
  // The lighthouse gives devices, the first Owner gives role_bindings and user_invites, and the
  // seeded org brings its generations row. Tables that had no rows aren't listed.
  std::map<std::string, int64_t> want_purged = {{"devices", 1},
                                                {"generations", 1},
                                                {"org_settings", 1},
                                                {"role_bindings", 1},
                                                {"user_invites", 1}};
  EXPECT_EQ(a.plan->purged, want_purged);
  EXPECT_EQ(a.plan->kept, orgPurgeKept());
  EXPECT_EQ(a.plan->later, (std::map<std::string, int64_t>{{"reap_plans", 1}}));
  // AbandonOrg sets no people count in the purged plan, so the 1 comes from the step after the
  // commit.
  EXPECT_EQ(a.plan->people, 1);

  EXPECT_EQ(OrgState(org), "deleted||true|-");
  for (std::string_view t : {"devices", "generations", "org_settings", "role_bindings"})
    EXPECT_EQ(Count(fmt::format("FROM {} WHERE org_id = '{}'", t, org)), 0) << t;
  EXPECT_EQ(Count(fmt::format("FROM reap_plans WHERE org_id = '{}'", org)), 1);
  EXPECT_EQ(Value(fmt::format("SELECT removed_at IS NOT NULL FROM users WHERE id = '{}'", owner)),
            "true");
  // The three times must be equal, as a row born deleted has no window between start and purge.
  // The counts are compared as jsonb, so key order doesn't matter.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT class || ' ' || state || ' ' || prev_status || ' ' || started_by || ' ' || "
          "reason || ' ' || ticket || ' ' || (started_at = purge_after AND purge_after = "
          "purged_at) || ' ' || (counts->'purged' = '{}'::jsonb) FROM org_deletions WHERE id = "
          "'{}'",
          json::Marshal(want_purged), a.deletion)),
      "abandon deleted active operator:local never used T-1 true true");
  EXPECT_EQ(
      Value(fmt::format("SELECT string_agg(verb || ' ' || actor, ',' ORDER BY id) FROM audit WHERE "
                        "org_id = '{}'",
                        org)),
      "org.abandon operator:local,org.handle.release operator:local");
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'deletion' || ' ' || (detail->>'was') || ' ' || "
                              "(detail->>'operator_request') || ' ' || (detail->'plan'->'purged' "
                              "= '{}'::jsonb) FROM audit WHERE org_id = '{}' AND verb = "
                              "'org.abandon'",
                              json::Marshal(want_purged), org)),
            a.deletion + " active REQ-1 true");
  // The detail is jsonb read back as text, which orders keys by length and then by bytes: was,
  // handle, ticket, deletion. handle_release_after is null because nothing was held.
  EXPECT_EQ(InstanceLines(org),
            fmt::format("org.abandon operator:local {{\"was\": \"active\", \"handle\": \"{}\", "
                        "\"ticket\": \"T-1\", \"deletion\": \"{}\", \"operator_request\": "
                        "\"REQ-1\", \"handle_release_after\": null}}\n"
                        "org.handle.release operator:local {{\"handle\": \"{}\", "
                        "\"operator_request\": \"REQ-1\"}}",
                        h, a.deletion, h));
}

// A dry run counts the plan and shows the hold's end, and changes nothing.
TEST_F(AbandonTest, DryRunWritesNothing) {
  // The fraction checks that the hold's end keeps microseconds. 90 days on is 2027-03-15: 16 days
  // left in December, 31 in January, 28 in February and 15 in March.
  Time now = *ParseRFC3339("2026-12-15T10:00:00.123456Z");
  core.Now = [now] { return now; };
  const OrgID org = Aged();
  FirstOwner(org);
  std::string before = OrgState(org);
  int64_t lines = AuditLines(org);
  AbandonOrgReq req = Req(org);
  req.Hold = true;
  Answered<OrgAbandon> r = AbandonOrg(core, store::WithDryRun(ctx), req);
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer.state, AbandonState::kWouldAbandon);
  EXPECT_EQ(r.answer.was, "active");
  EXPECT_EQ(r.answer.deletion, "");
  EXPECT_FALSE(r.answer.handle_released);
  EXPECT_EQ(r.answer.handle_release_after, now + std::chrono::hours(24 * 90));
  ASSERT_TRUE(r.answer.plan);
  EXPECT_EQ(r.answer.plan->purged,
            (std::map<std::string, int64_t>{
                {"generations", 1}, {"role_bindings", 1}, {"user_invites", 1}}));
  EXPECT_EQ(r.answer.plan->people, 1);
  // handle_released is written although false, while the empty deletion is left out, as only the
  // latter is listed in kJsonOmitEmpty.
  std::string wire = json::Marshal(r.answer);
  EXPECT_NE(
      wire.find(R"("handle_released":false,"handle_release_after":"2027-03-15T10:00:00.123456Z"})"),
      std::string::npos)
      << wire;
  EXPECT_EQ(wire.find("\"deletion\""), std::string::npos) << wire;
  EXPECT_EQ(OrgState(org), before);
  EXPECT_EQ(AuditLines(org), lines);
  EXPECT_EQ(Count(fmt::format("FROM role_bindings WHERE org_id = '{}'", org)), 1);
  EXPECT_EQ(Count(fmt::format("FROM org_deletions WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(InstanceLines(org), "");
}

// A leaving org's open deletion is closed by the abandon; one the purge
// has begun is left to the purge.
TEST_F(AbandonTest, LeavingOrg) {
  // Seeds a leaving org with a deletion row in the given state. The row's id is built from the
  // org's id, so the test knows it beforehand.
  auto leaving = [&](std::string_view state) {
    const OrgID org = Aged("", "leaving");
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
        "purge_after) VALUES ('odl_{0}', '{0}', 'operator', 'operator:local', 'active', '{1}', "
        "now() + interval '14 days')",
        org, state));
    return org;
  };
  const OrgID open = leaving("leaving");
  Answered<OrgAbandon> r = AbandonOrg(core, ctx, Req(open));
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer.was, "leaving");
  EXPECT_EQ(r.answer.deletion, "odl_" + open.Text());
  EXPECT_EQ(r.answer.keys,
            "the signer destroys them on its own clock if its retire was requested (the "
            "org-purge job asks)");
  // The class stays operator, which shows that the open row was closed and not replaced by one of
  // class abandon.
  EXPECT_EQ(Value(fmt::format("SELECT class || ' ' || state || ' ' || (purged_at IS NOT NULL) || "
                              "' ' || (counts->'purged' ? 'generations') FROM org_deletions "
                              "WHERE org_id = '{}'",
                              open)),
            "operator deleted true true");
  EXPECT_EQ(OrgState(open), "deleted||true|-");

  const OrgID purging = leaving("purging");
  std::string before = OrgState(purging);
  Answered<OrgAbandon> p = AbandonOrg(core, ctx, Req(purging));
  EXPECT_EQ(Err(p.err),
            "refused by policy: the purge of " + HandleOf(purging) + " has started already");
  EXPECT_EQ(p.answer.state, AbandonState::kWouldAbandon);
  EXPECT_EQ(OrgState(purging), before);
  // The refusal comes after the tables were emptied inside the transaction, so finding the row
  // here shows that the rollback restored it.
  EXPECT_EQ(Count(fmt::format("FROM generations WHERE org_id = '{}'", purging)), 1);
}

// The locks come in the order IPv4 range, owner-bind, org-handle, org row:
// with all four held elsewhere, the abandon waits for each in turn as the
// one before is let go.
TEST_F(AbandonTest, LockOrder) {
  // A range is needed, or the abandon would skip the first of the four locks.
  const OrgID org = Aged(FreshV4());
  // The range lock is taken here as a session lock, so it needs a connection that stays open and
  // an explicit unlock.
  auto v4 = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(v4);
  ASSERT_TRUE(
      (*v4)->ExecSimple(ctx, fmt::format("SELECT pg_advisory_lock({})", store::kIPv4RangeLockKey)));
  auto bind = HoldOwnerBind(org);
  // The text hashed must be the one LockOrgHandleName uses, or the abandon would pass without
  // waiting. Commit lets a transaction lock go.
  auto handle = HoldInTx(
      fmt::format("SELECT pg_advisory_xact_lock(hashtext('org-handle:' || '{}'))", HandleOf(org)));
  auto row = HoldInTx(fmt::format("SELECT 1 FROM orgs WHERE id = '{}' FOR UPDATE", org));

  AbandonOrgReq req = Req(org);
  Answered<OrgAbandon> r;
  // The thread writes r, so the test reads it only after the join.
  std::thread run([&] { r = AbandonOrg(core, ctx, req); });
  // The range lock is polled for, so nothing shows as waiting meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No wait shows yet, so the owner-bind lock isn't asked for while the range lock is held
  // elsewhere.
  EXPECT_EQ(Waiting(org), "");
  ASSERT_TRUE((*v4)->ExecSimple(
      ctx, fmt::format("SELECT pg_advisory_unlock({})", store::kIPv4RangeLockKey)));
  // Checked before the matching Commit, so a lock taken out of order would show another name here.
  EXPECT_TRUE(WaitFor(org, "owner-bind")) << Waiting(org);
  Commit(bind);
  EXPECT_TRUE(WaitFor(org, "org-handle")) << Waiting(org);
  Commit(handle);
  EXPECT_TRUE(WaitFor(org, "row")) << Waiting(org);
  Commit(row);
  run.join();
  ASSERT_TRUE(r.err) << r.err.error().text();
  EXPECT_EQ(r.answer.state, AbandonState::kAbandoned);
}

// A range added between the view and the locks stops the abandon.
TEST_F(AbandonTest, RangeChangedMeanwhile) {
  const OrgID org = Aged();
  // With no range to lock, this is the first lock the abandon meets. Once it waits here the view
  // has been read and the row isn't locked yet, which is the moment to change the range.
  auto bind = HoldOwnerBind(org);
  AbandonOrgReq req = Req(org);
  Answered<OrgAbandon> r;
  std::thread run([&] { r = AbandonOrg(core, ctx, req); });
  EXPECT_TRUE(WaitFor(org, "owner-bind")) << Waiting(org);
  Sql(fmt::format("UPDATE orgs SET v4_prefix = '{}' WHERE id = '{}'", FreshV4(), org));
  Commit(bind);
  run.join();
  EXPECT_EQ(Err(r.err),
            "conflict: " + HandleOf(org) + "'s IPv4 range changed while it was being abandoned");
  EXPECT_TRUE(Is(r.err.error(), kErrConflict));
  EXPECT_EQ(r.answer.state, AbandonState::kWouldAbandon);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
}

// After the commit, a failing people step or instance line is answered
// beside "abandoned"; the org stays abandoned.
TEST_F(AbandonTest, FailureAfterTheCommit) {
  struct Case {
    std::string name;
    std::string trigger;  // on the seeded org's first Owner ({0}) or org ({1})
    std::string want_prefix;
    std::string want_lines;
  };
  // The second trigger matches only lines with no org, so the org's own org.abandon line, written
  // inside the transaction, still goes through.
  std::vector<Case> cases = {
      {"people step",
       "CREATE TRIGGER test_fail BEFORE UPDATE ON users FOR EACH ROW WHEN (OLD.id = '{0}') "
       "EXECUTE FUNCTION test_fail()",
       "{2} is abandoned, but its people and sessions weren't cleared (rerun the abandon's "
       "instance step by hand): ",
       ""},
      {"instance line",
       "CREATE TRIGGER test_fail BEFORE INSERT ON audit FOR EACH ROW WHEN (NEW.org_id IS NULL "
       "AND NEW.verb = 'org.abandon') EXECUTE FUNCTION test_fail()",
       "the change is recorded in the org, but its instance audit line failed: ", ""},
  };
  // Raises whenever it is called; the WHEN clause of each trigger picks the write to break.
  Sql("CREATE FUNCTION test_fail() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'test: refused on purpose'; END $$");
  for (const Case& k : cases) {
    const OrgID org = Aged();
    const PersonID owner = FirstOwner(org);
    Sql(fmt::vformat(k.trigger, fmt::make_format_args(owner, org)));
    Answered<OrgAbandon> r = AbandonOrg(core, ctx, Req(org));
    // Dropped ahead of the checks, as a failed ASSERT leaves the test at once. IF EXISTS is needed
    // because a case creates just one of the two.
    Sql("DROP TRIGGER IF EXISTS test_fail ON users; DROP TRIGGER IF EXISTS test_fail ON audit");
    // Still found after the abandon, because the tombstone keeps the handle's text.
    std::string h = HandleOf(org);
    std::string prefix = fmt::vformat(k.want_prefix, fmt::make_format_args(owner, org, h));
    ASSERT_FALSE(r.err) << k.name;
    EXPECT_TRUE(r.err.error().text().starts_with(prefix)) << k.name << ": " << r.err.error().text();
    EXPECT_NE(r.err.error().text().find("test: refused on purpose"), std::string::npos) << k.name;
    EXPECT_EQ(r.answer.state, AbandonState::kAbandoned) << k.name;
    EXPECT_TRUE(r.answer.handle_released) << k.name;
    EXPECT_EQ(OrgState(org), "deleted||true|-") << k.name;
    // Empty in both cases: a failed people step returns before the first instance line, and a
    // failed abandon line returns before the release line.
    EXPECT_EQ(InstanceLines(org), k.want_lines) << k.name;
  }
}

}  // namespace
}  // namespace korvel::core
