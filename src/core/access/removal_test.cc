/*
 * Tests the people page, the admin-device list, the removal of a person and the session lookup
 * against a real database. The fixture's helpers insert rows with plain SQL and read the state
 * back the same way, so the checks don't depend on the code under test. Interrupted removals are
 * produced by a database trigger that fails one chosen update once; the test then runs the same
 * removal again and compares what each run reports with what the tables hold.
 */
#include "core/access/removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/identity/test_people_fixture.h"
#include "core/people/session_length.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using testing::PeopleFixture;

// Adds the rows a removal has to clean up and the queries that show whether it did. Live, Bindings
// and Gone look at the person across all orgs, while TechStatus looks at one org.
class RemovalTest : public PeopleFixture {
 protected:
  // The credential id is random, so the cases of a table-driven test insert different passkeys.
  void Passkey(const std::string& user) {
    Sql(
        fmt::format("INSERT INTO passkeys (user_id, credential_id, public_key, name) VALUES "
                    "('{}', '\\x{}', '\\x01', 'key')",
                    user, HexEncode(RandomBytes(16))));
  }
  void Identity(const std::string& user) {
    Sql(
        fmt::format("INSERT INTO user_identities (user_id, issuer, subject) VALUES ('{}', "
                    "'https://idp.example', '{}')",
                    user, NewID("sub")));
  }
  // An invite is open while used_at is NULL. Creating one of each kind shows that a removal
  // deletes only the open one. The expiry lies a day ahead, so neither has run out.
  void AddDeviceInvite(std::string_view org, const std::string& user, bool used) {
    Sql(fmt::format(
        "INSERT INTO user_invites (org_id, hash, user_id, created_by, expires_at, used_at) "
        "VALUES ('{}', '\\x{}', '{}', 'user:x', now() + interval '1 day', {})",
        org, HexEncode(RandomBytes(32)), user, used ? "now()" : "NULL"));
  }
  // Inserted as approved, so the removal finds it as a live tech device.
  std::string TechDevice(std::string_view org, const std::string& user) {
    std::string kid = NewKey();
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES ('{}', '{}', '{}', "
        "'approved')",
        org, kid, user));
    return kid;
  }
  std::string Device(std::string_view org, const std::string& user, std::string_view status) {
    std::string kid = NewKey();
    AdminDevice(ParsedOrg(org), ParsedKey(kid), ParsedPerson(user), status);
    return kid;
  }
  // The status of the person's tech-device row of kid in org.
  std::string TechStatus(std::string_view org, const std::string& kid, const std::string& user) {
    return Value(fmt::format(
        "SELECT status FROM tech_devices WHERE org_id = '{}' AND kid = '{}' AND user_id = '{}'",
        org, kid, user));
  }
  int64_t Live(const std::string& user) {
    return Count(fmt::format("FROM sessions WHERE user_id = '{}' AND revoked_at IS NULL", user));
  }
  int64_t Bindings(const std::string& user) {
    return Count(fmt::format("FROM role_bindings WHERE user_id = '{}'", user));
  }
  // Makes the next update of a row of the table that meets the condition
  // fail, once (a sequence is outside the transaction); answers the
  // trigger's name for DropFailure.
  std::string FailOnce(std::string_view table, std::string_view cond) {
    std::string tag = fmt::format("fail_{}", Serial());
    // The sequence keeps its value when the exception rolls the transaction back. The first
    // matching update draws 1 and fails, the next draws 2 and passes. The two conditions are
    // nested rather than joined by AND so that rows that don't match draw no number. The grant is
    // needed because the trigger function runs with the rights of the role doing the update.
    Sql(fmt::format(
        "CREATE SEQUENCE {0}; GRANT USAGE ON SEQUENCE {0} TO korvel_control; "
        "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF {2} THEN IF nextval('{0}') = 1 THEN RAISE EXCEPTION 'injected failure'; END IF; "
        "END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER {0} BEFORE UPDATE ON {1} FOR EACH ROW EXECUTE FUNCTION {0}()",
        tag, table, cond));
    return tag;
  }
  void DropFailure(std::string_view tag, std::string_view table) {
    // The trigger goes first, because the function can't be dropped while a trigger still uses it.
    Sql(fmt::format("DROP TRIGGER {0} ON {1}; DROP FUNCTION {0}(); DROP SEQUENCE {0}", tag, table));
  }
  bool Gone(const std::string& user) {
    return Value(fmt::format("SELECT removed_at IS NOT NULL FROM users WHERE id = '{}'", user)) ==
           "true";
  }
};

// Covers the ways a person can relate to a rule: member with a direct role too, visitor on two
// rules, visitor on one, visitor with a direct role, and a person without a home.
TEST_F(RemovalTest, ThePeoplePageCountsOutsidePeopleOnTheirRulesOnly) {
  OrgID org = SeedOrg(), other = SeedOrg(), third = SeedOrg();
  Sql(fmt::format(
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
      "('{0}', 'r1', 'https://a', 'c', 'g1', 'viewer'), ('{0}', 'r2', 'https://a', 'c', 'g2', "
      "'tech'), ('{0}', 'r3', 'https://b', 'c', 'g3', 'viewer')",
      org));
  std::string own = SeedUser(org).Text();
  Bind(org, ParsedPerson(own), "admin");
  // A member who also holds a rule's role counts under that rule's people, not its outside people.
  Bind(org, ParsedPerson(own), "viewer", "oidc-rule:r1");
  // Held only by two rules, from another org: counted once on each, listed nowhere.
  std::string visitor = SeedUser(other).Text();
  Bind(org, ParsedPerson(visitor), "viewer", "oidc-rule:r1");
  Bind(org, ParsedPerson(visitor), "tech", "oidc-rule:r2");
  std::string visitor2 = SeedUser(third).Text();
  Bind(org, ParsedPerson(visitor2), "viewer", "oidc-rule:r1");
  // The same kind of person with one direct role is a person of the page.
  std::string mixed = SeedUser(other).Text();
  Bind(org, ParsedPerson(mixed), "requester");
  Bind(org, ParsedPerson(mixed), "tech", "oidc-rule:r2");
  // A person with no home org is not an outside person.
  std::string homeless = SeedUser(std::nullopt).Text();
  Bind(org, ParsedPerson(homeless), "viewer", "oidc-rule:r3");

  Result<People> page = ListPeopleView(core, ctx, org);
  ASSERT_TRUE(page) << page.error().text();
  std::set<std::string> listed;
  for (const PersonLine& p : page->people) listed.insert(p.id);
  // The two visitors held only by rules are missing here, although they hold roles in the org.
  EXPECT_EQ(listed, (std::set<std::string>{own, mixed, homeless}));
  ASSERT_EQ(page->rules.size(), 3u);
  struct want {
    std::string id;
    int64_t people, outside;
    std::vector<RulePartner> partners;
  };
  std::vector<RulePartner> both = {{.org = other.Text()}, {.org = third.Text()}};
  // Partners come sorted by org id, and the ids are generated, so which of the two is first
  // differs between runs.
  if (third < other) std::swap(both[0], both[1]);
  // On r1, own is the one person and the two visitors are outside. On r2, mixed is the person and
  // visitor is outside, and only visitor's home is a partner, although mixed has the same one. On
  // r3 there is just homeless, who has no org to list.
  std::vector<want> wants = {
      {"r1", 1, 2, both}, {"r2", 1, 1, {{.org = other.Text()}}}, {"r3", 1, 0, {}}};
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(page->rules[i].id, wants[i].id);
    EXPECT_EQ(page->rules[i].people, wants[i].people);
    EXPECT_EQ(page->rules[i].outside_people, wants[i].outside);
    EXPECT_EQ(page->rules[i].partners, wants[i].partners);
  }
  // The list of people keeps everyone, each with their roles in binding order.
  Result<std::vector<Person>> all = ListPeople(core, ctx, org);
  ASSERT_TRUE(all) << all.error().text();
  // The five are own, visitor, visitor2, mixed and homeless: unlike the page, this list doesn't
  // leave out outside people.
  EXPECT_EQ(all->size(), 5u);
  for (const Person& p : *all) {
    if (p.id == own) {
      EXPECT_EQ(p.roles, (std::vector<PersonRole>{{Role::kAdmin, "direct"},
                                                  {Role::kViewer, "oidc-rule:r1"}}));
    }
  }
}

// One pending request ends exactly now, one a second later, and an approved device has a stored
// end as well. Together they pin the boundary and the rule that only pending rows show their end.
TEST_F(RemovalTest, AdminDevicesShowExpiryOnlyWhilePending) {
  OrgID org = SeedOrg();
  std::string who = SeedUser(org).Text();
  std::string due = Device(org, who, "pending"), later = Device(org, who, "pending"),
              done = Device(org, who, "approved");
  Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid = '{}'", TS(now), due));
  Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid IN ('{}', '{}')",
                  TS(now + std::chrono::seconds(1)), later, done));
  Result<std::vector<AdminDeviceView>> list = ListAdminDevices(core, ctx, org);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  for (const AdminDeviceView& d : *list) {
    SCOPED_TRACE(d.kid);
    // Shows that the person was looked up for each device, since the device row itself holds only
    // the user id.
    EXPECT_EQ(d.person_ident, who + "@example.com");
    if (d.kid == due) {
      EXPECT_EQ(d.status, "expired");
      // A request shown as expired still carries its end, so the reader can see when it ran out.
      EXPECT_EQ(d.expires_at, now);
    } else if (d.kid == later) {
      EXPECT_EQ(d.status, "pending");
      EXPECT_TRUE(d.expires_at.has_value());
    } else {
      EXPECT_EQ(d.status, "approved");
      // The row does have an expires_at, set above; the view leaves it out because the device is
      // no longer pending.
      EXPECT_FALSE(d.expires_at.has_value());
    }
  }
  // The row itself is not changed.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", due)),
            "pending");
}

// The person is an admin in a and an Owner in b, with a device and a session that must both
// survive the refusal.
TEST_F(RemovalTest, AnOwnerAnywhereChangesNothingAnywhere) {
  OrgID a = SeedOrg(), b = SeedOrg();
  std::string who = SeedUser(a).Text();
  Bind(a, ParsedPerson(who), "admin");
  Bind(b, ParsedPerson(who), "owner");
  std::string kid = Device(a, who, "approved");
  SeedSession(ParsedPerson(who), a);
  // Counted after the setup, so an equal count at the end means the refused removals wrote no
  // audit line in a.
  int64_t lines = AuditLines(a);

  // The order {a, b} is the telling one: without a separate first pass, a would already be changed
  // by the time the Owner binding in b is met.
  for (std::vector<OrgID> orgs : {std::vector{a, b}, std::vector{b, a}}) {
    RemoveOutcome out = RemovePerson(core, ctx, orgs, ParsedPerson(who), "user:boss");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(),
              fmt::format("refused by policy: {} is an Owner of {}: an Owner is removed first by "
                          "korvel owner unbind (another Owner approves), then user remove",
                          who, b));
    EXPECT_TRUE(out.result.from.empty());
  }
  EXPECT_EQ(Bindings(who), 2);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", kid)),
            "approved");
  EXPECT_EQ(Live(who), 1);
  EXPECT_EQ(AuditLines(a), lines);
}

// Two refusals share the error kind but not the text: a person without a user row, and one who
// exists but holds nothing in the orgs given.
TEST_F(RemovalTest, NotFoundTexts) {
  OrgID a = SeedOrg();
  // Has the form of a person id, so it gets as far as the lookup and fails there.
  const std::string nobody = "usr_" + std::string(26, 'N');
  RemoveOutcome missing = RemovePerson(core, ctx, {a}, ParsedPerson(nobody), "user:boss");
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(Is(missing.status.error(), kErrNotFound));
  EXPECT_EQ(missing.status.error().text(), "not found: person " + nobody);
  EXPECT_TRUE(missing.result.from.empty());

  OrgID elsewhere = SeedOrg();
  std::string who = SeedUser(elsewhere).Text();
  Bind(elsewhere, ParsedPerson(who), "viewer");
  // The only role is in an org not given, and that org is also the home. The run therefore finds
  // roles left, no home to leave and nothing unfinished.
  RemoveOutcome none = RemovePerson(core, ctx, {a}, ParsedPerson(who), "user:boss");
  ASSERT_FALSE(none.status);
  EXPECT_TRUE(Is(none.status.error(), kErrNotFound));
  EXPECT_EQ(none.status.error().text(),
            "not found: " + who + " holds no role in an org you administer");
  EXPECT_FALSE(Gone(who));
}

// Which sessions end and when a person is gone, by the orgs removed from.
TEST_F(RemovalTest, SessionsEndOnlyWhenGoneOrLeavingHome) {
  struct tc {
    std::string name;
    bool from_home;
    bool keeps_other;
    bool gone;
    bool sessions_end;
  };
  // Sessions end in three of the four cases. They survive only where the person leaves an org that
  // isn't home and still has a role.
  for (const tc& t : std::vector<tc>{
           {"home, keeps a role elsewhere", true, true, false, true},
           {"not home, keeps a role elsewhere", false, true, false, false},
           {"home, last role", true, false, true, true},
           {"not home, last role", false, false, true, true},
       }) {
    SCOPED_TRACE(t.name);
    OrgID home = SeedOrg(), other = SeedOrg(), third = SeedOrg();
    std::string who = SeedUser(home).Text();
    // The person's roles: the org removed from and, maybe, one more.
    std::string target = (t.from_home ? home : other).Text();
    Bind(ParsedOrg(target), ParsedPerson(who), "admin");
    if (t.keeps_other) Bind(third, ParsedPerson(who), "viewer");
    std::string kid = Device(target, who, "approved");
    SeedSession(ParsedPerson(who), ParsedOrg(target));
    // A second session in another org shows that ending sessions isn't limited to the org removed
    // from: the live count goes from 2 to 0, not to 1.
    SeedSession(ParsedPerson(who), third);
    Passkey(who);
    Identity(who);
    AddDeviceInvite(home, who, false);
    AddDeviceInvite(home, who, true);
    std::vector<std::string> notices;
    // Collects the notices as text, so their number, org, kind and wording are all checked by one
    // comparison below.
    ports::testing::FakeIntegrations(core).Notify =
        [&](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          notices.push_back(fmt::format("{} {} {}", org, kind, msg));
        };

    RemoveOutcome out =
        RemovePerson(core, ctx, {ParsedOrg(target)}, ParsedPerson(who), "user:boss");
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(out.result.gone, t.gone);
    ASSERT_EQ(out.result.from.size(), 1u);
    EXPECT_EQ(out.result.from[0].org, target);
    EXPECT_EQ(out.result.from[0].roles, std::vector<Role>{Role::kAdmin});
    EXPECT_EQ(out.result.from[0].admin_devices, 1);
    EXPECT_EQ(Live(who), t.sessions_end ? 0 : 2);
    EXPECT_EQ(Gone(who), t.gone);
    // Being gone marks the user row but doesn't delete it.
    EXPECT_EQ(Count(fmt::format("FROM users WHERE id = '{}'", who)), 1);
    EXPECT_EQ(Count(fmt::format("FROM passkeys WHERE user_id = '{}'", who)), t.gone ? 0 : 1);
    EXPECT_EQ(Count(fmt::format("FROM user_identities WHERE user_id = '{}'", who)), t.gone ? 0 : 1);
    // When the person is gone, the open invite is deleted and the used one stays, which leaves 1.
    // Otherwise both stay.
    EXPECT_EQ(Count(fmt::format("FROM user_invites WHERE user_id = '{}'", who)), t.gone ? 1 : 2);
    EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", kid)),
              "revoked");
    // The detail has no note key, because an empty note is omitted. The keys stand in the order
    // the database prints them, not in the order of the struct.
    EXPECT_EQ(LastAudit(ParsedOrg(target), "verb || ' ' || subject || ' ' || detail::text"),
              "user.remove " + who + R"( {"roles": ["admin"], "tech_devices": 0, )" +
                  R"("admin_devices": 1})");
    // Read after the removal, which works because the row keeps its name and identifier. The "; "
    // between them matches the notice's format.
    std::string name =
        Value(fmt::format("SELECT display_name || '; ' || ident FROM users WHERE id = '{}'", who));
    EXPECT_EQ(notices, std::vector<std::string>{fmt::format(
                           "{} user-removed user:boss removed {} ({})", target, who, name)});
  }
}

// Covers both sources of kids: in a the person has a tech-device row, in b only an outside row
// whose home is a. Each org must report one device.
TEST_F(RemovalTest, TechDevicesGoThroughTheTechRevocation) {
  OrgID a = SeedOrg(), b = SeedOrg();
  std::string who = SeedUser(a).Text();
  Bind(a, ParsedPerson(who), "tech");
  Bind(b, ParsedPerson(who), "tech");
  std::string t1 = TechDevice(a, who);
  std::string outside = NewKey();
  Sql(fmt::format(
      "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES ('{}', '{}', "
      "'{}', '{}')",
      b, outside, who, a));

  RemoveOutcome out = RemovePerson(core, ctx, {a, b}, ParsedPerson(who), "user:boss");
  ASSERT_TRUE(out.status) << out.status.error().text();
  ASSERT_EQ(out.result.from.size(), 2u);
  EXPECT_EQ(out.result.from[0].tech_devices, 1);
  EXPECT_EQ(out.result.from[1].tech_devices, 1);
  // The own device is revoked; the outside one gets the revoked row that
  // stops its home's approval counting here.
  EXPECT_EQ(TechStatus(a, t1, who), "revoked");
  EXPECT_EQ(TechStatus(b, outside, who), "revoked");
  // Both orgs with a role were given, so none is left and the person is marked.
  EXPECT_TRUE(out.result.gone);
}

// A removal that stops part-way is finished by running it again, whichever
// step failed; each failure is injected once.
TEST_F(RemovalTest, ARerunFinishesAnInterruptedRemoval) {
  // The stage at which the first run stops, in the order a removal reaches them.
  enum class step { kSecondOrg, kTechRevoke, kFinal };
  struct tc {
    std::string name;
    step fails;
    size_t first_lines;   // orgs finished by the failed run
    size_t rerun_lines;   // orgs the rerun reports
    bool first_org_note;  // the rerun's line for the first org says it finishes
  };
  // If b's transaction fails, only a is finished. If the tech revocation fails, both orgs are
  // finished but their tech devices are live, so the rerun reports both again. If the final
  // transaction fails, no org has anything left, so the rerun reports none and just marks the
  // person gone.
  for (const tc& t : std::vector<tc>{
           {"second org's transaction", step::kSecondOrg, 1, 2, true},
           {"tech revocation", step::kTechRevoke, 2, 2, true},
           {"final transaction", step::kFinal, 2, 0, false},
       }) {
    SCOPED_TRACE(t.name);
    OrgID a = SeedOrg(), b = SeedOrg();
    std::string who = SeedUser(a).Text();
    Bind(a, ParsedPerson(who), "admin");
    Bind(b, ParsedPerson(who), "tech");
    Device(a, who, "approved");
    Device(b, who, "pending");
    TechDevice(a, who);
    // The tech devices in both orgs are what lets a rerun recognise an org whose roles and admin
    // devices were already dealt with.
    TechDevice(b, who);
    SeedSession(ParsedPerson(who), a);
    Passkey(who);
    const std::string table = t.fails == step::kSecondOrg    ? "admin_devices"
                              : t.fails == step::kTechRevoke ? "tech_devices"
                                                             : "users";
    // For the second org the condition names b, because the run also updates an admin device in a,
    // and a failure there would stop it one org too early.
    const std::string tag =
        FailOnce(table, t.fails == step::kSecondOrg    ? fmt::format("NEW.org_id = '{}'", b)
                        : t.fails == step::kTechRevoke ? fmt::format("NEW.user_id = '{}'", who)
                                                       : fmt::format("NEW.id = '{}'", who));

    RemoveOutcome first = RemovePerson(core, ctx, {a, b}, ParsedPerson(who), "user:boss");
    ASSERT_FALSE(first.status);
    // The error doesn't hide the orgs already finished: the failed run still reports them.
    EXPECT_EQ(first.result.from.size(), t.first_lines);
    EXPECT_FALSE(first.result.gone);
    // Holds in the final case too, where the failing update is the very one that sets the mark.
    EXPECT_FALSE(Gone(who));

    RemoveOutcome again = RemovePerson(core, ctx, {a, b}, ParsedPerson(who), "user:boss");
    ASSERT_TRUE(again.status) << again.status.error().text();
    EXPECT_TRUE(again.result.gone);
    EXPECT_EQ(again.result.from.size(), t.rerun_lines);
    if (t.first_org_note) {
      // The bindings in a were deleted by the failed run, so the rerun has no roles to name there
      // and writes the note instead.
      EXPECT_EQ(again.result.from[0].roles, std::vector<Role>{});
      EXPECT_NE(Value(fmt::format("SELECT detail->>'note' FROM audit WHERE org_id = '{}' AND "
                                  "verb = 'user.remove' ORDER BY id DESC LIMIT 1",
                                  a)),
                "<null>");
    }
    // Everything the person had is gone or revoked.
    EXPECT_EQ(Bindings(who), 0);
    // Includes the pending request in b: a removal revokes requests still waiting as well as
    // approved devices.
    EXPECT_EQ(
        Count(fmt::format("FROM admin_devices WHERE user_id = '{}' AND status <> 'revoked'", who)),
        0);
    EXPECT_EQ(
        Count(fmt::format("FROM tech_devices WHERE user_id = '{}' AND status <> 'revoked'", who)),
        0);
    EXPECT_EQ(Live(who), 0);
    EXPECT_TRUE(Gone(who));
    EXPECT_EQ(Count(fmt::format("FROM passkeys WHERE user_id = '{}'", who)), 0);

    // Once finished, a third run has nothing left to do.
    RemoveOutcome third = RemovePerson(core, ctx, {a, b}, ParsedPerson(who), "user:boss");
    // With removed_at set and no session live, the run has nothing to finish and answers "not
    // found" instead of repeating a success.
    ASSERT_FALSE(third.status);
    EXPECT_TRUE(Is(third.status.error(), kErrNotFound));
    // Each case installs its own trigger, so this one is taken away before the next case starts.
    DropFailure(tag, table);
  }
}

// A removal from the home org whose session step failed, while the person
// keeps a role in another org: the rerun finds no role to remove but still
// ends the sessions, and tells the home's change; then nothing is left.
TEST_F(RemovalTest, ARerunEndsTheSessionsOfARemovalFromHome) {
  OrgID home = SeedOrg(), other = SeedOrg();
  std::string who = SeedUser(home).Text();
  Bind(home, ParsedPerson(who), "admin");
  Bind(other, ParsedPerson(who), "viewer");
  SeedSession(ParsedPerson(who), home);
  SeedSession(ParsedPerson(who), other);
  // Fails the session revocation in the final transaction, after the role in home has been deleted
  // and committed.
  std::string tag = FailOnce("sessions", fmt::format("NEW.user_id = '{}'", who));

  RemoveOutcome first = RemovePerson(core, ctx, {home}, ParsedPerson(who), "user:boss");
  ASSERT_FALSE(first.status);
  EXPECT_EQ(first.result.from.size(), 1u);
  // Both sessions are still live, because the failed transaction was rolled back as a whole.
  EXPECT_EQ(Live(who), 2);

  RemoveOutcome again = RemovePerson(core, ctx, {home}, ParsedPerson(who), "user:boss");
  ASSERT_TRUE(again.status) << again.status.error().text();
  // No role or device is left in home. What lets this run go on is that home is among the orgs
  // given and two sessions are still unrevoked.
  EXPECT_TRUE(again.result.from.empty());
  EXPECT_FALSE(again.result.gone);
  // The session in the other org ends too, although the role there stays.
  EXPECT_EQ(Live(who), 0);
  EXPECT_FALSE(Gone(who));
  EXPECT_EQ(Bindings(who), 1);

  // Now no session is unrevoked and the role in the other org remains, so neither sign of
  // unfinished work is left.
  RemoveOutcome third = RemovePerson(core, ctx, {home}, ParsedPerson(who), "user:boss");
  ASSERT_FALSE(third.status);
  EXPECT_EQ(third.status.error().text(),
            "not found: " + who + " holds no role in an org you administer");
  DropFailure(tag, "sessions");
}

TEST_F(RemovalTest, SessionOrgsReadsTheTokensSession) {
  OrgID a = SeedOrg();
  std::string who = SeedUser(a).Text();
  std::string token = SeedSession(ParsedPerson(who), a);
  EXPECT_EQ(SessionOrgs(core, ctx, token), std::vector<std::string>{a.Text()});
  // A text that names no session gives an empty list rather than an error.
  EXPECT_TRUE(SessionOrgs(core, ctx, "not-a-token").empty());
}

}  // namespace
}  // namespace korvel::core
