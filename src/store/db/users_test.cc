// The users query file against the migrated schema, run through the
// store's unscoped runner as korvel_control.
#include "store/db/users.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ids.h"
#include "store/db/access_testing.h"
#include "store/db/models_people.h"

namespace korvel::store::db {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::At;
using testing::ErrText;
using testing::SqlState;

// Runs the people, session, ticket and passkey queries against a real database and checks both the
// rows they return and the SQLSTATE of the constraints they hit. Run carries steps that must
// succeed, while a direct Unscoped call is used where an error is the expected answer. Results are
// copied into variables outside the lambda and checked once the call has returned. Sql and Value
// go around the typed queries to arrange times or to read what was stored.
class UsersTest : public testing::QueryTest {
 protected:
  // The suite shares one database: every test starts without people.
  void SetUp() override {
    QueryTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // test the TRUNCATE would still be attempted.
    if (IsSkipped() || HasFatalFailure()) return;
    // CASCADE also empties the tables whose foreign keys point at these, which the TRUNCATE would
    // otherwise refuse to leave behind.
    Sql("TRUNCATE users, user_identities, sessions, stepup_tickets, passkeys CASCADE");
  }
  // Runs fn unscoped and fails the test on its error.
  void Run(const testing::QueryFunc& fn) {
    // EXPECT records the failure and lets the test go on. ASSERT would gain little, as it returns
    // from this helper and not from the test that called it.
    Status st = Unscoped(fn);
    EXPECT_TRUE(st) << ErrText(st);
  }
};

// Sets up a live person, a removed one and a visitor, then probes the identifier check, the
// table's constraints and the visitor lookup against the same three rows.
TEST_F(UsersTest, IdentifiersAreUniquePerHomeAmongPeopleNotRemoved) {
  std::string home = NewOrg();
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_ann", "Ann", "ann@example.com", home, "Ann"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_rita", "Rita", {}, home, "rita"}));
    // "org_far" is not created here, which is what a visitor's home needs: the table below shows a
    // visitor with a local home being refused.
    KORVEL_TRY(InsertVisitor(ctx, tx, {"usr_vis", "Vic", {}, "org_far", "vic", "sub-1"}));
    // The removal frees "rita" in this home, both for IdentTaken and for the insert of "RITA"
    // further down.
    return MarkUserRemoved(ctx, tx, {"usr_rita", At("2030-01-01T00:00:00Z")});
  });
  // The rows vary one thing at a time: letter case, an absent home, a removed holder, an unused
  // name, and a visitor's identifier in a foreign home.
  struct Taken {
    std::optional<NamedOrg> home;
    const char* ident;
    bool want;
  } taken[] = {
      {NamedOrg(home), "ann", true},  {NamedOrg(home), "ANN", true},
      {std::nullopt, "ann", false},   {NamedOrg(home), "rita", false},
      {NamedOrg(home), "zed", false}, {NamedOrg("org_far"), "VIC", true},
  };
  for (const Taken& t : taken) {
    // Starts as the opposite of the wanted answer, so a query that fails before assigning cannot
    // pass by chance. For "ann" in the home, got begins as false and has to become true.
    bool got = !t.want;
    Run([&](DBTX& tx) -> Status {
      got = KORVEL_TRY(IdentTaken(ctx, tx, {t.home, t.ident}));
      return Ok();
    });
    EXPECT_EQ(got, t.want) << (t.home ? t.home->Text() : "<absent>") << " " << t.ident;
  }

  // The expected codes are PostgreSQL's: 23505 for a unique violation, 23503 for a foreign key and
  // 23514 for a check constraint. An empty code means the insert must succeed.
  struct Insert {
    const char* name;
    std::function<Status(DBTX&)> insert;
    const char* sqlstate;
  } inserts[] = {
      {"identifier taken, other letter case",
       [&](DBTX& tx) {
         // "aNN" and the stored "Ann" both lower to "ann", so the database itself enforces what
         // IdentTaken reports.
         return InsertUser(ctx, tx, {"usr_x1", "X", {}, home, "aNN"});
       },
       "23505"},
      {"identifier of a removed person",
       [&](DBTX& tx) {
         return InsertUser(ctx, tx, {"usr_x2", "X", {}, home, "RITA"});
       },
       ""},
      {"home org not on this instance",
       [&](DBTX& tx) {
         return InsertUser(ctx, tx, {"usr_x3", "X", {}, "org_nowhere", "x"});
       },
       "23503"},
      {"visiting account whose home is here",
       [&](DBTX& tx) {
         return InsertVisitor(ctx, tx, {"usr_x4", "X", {}, home, "x", "s"});
       },
       "23514"},
      {"second live visiting account",
       [&](DBTX& tx) {
         // Takes a new id and the new identifier "other", so the repeated pair of home and subject
         // is what collides.
         return InsertVisitor(ctx, tx, {"usr_x5", "X", {}, "org_far", "other", "sub-1"});
       },
       "23505"},
      {"empty home subject",
       [&](DBTX& tx) {
         return InsertVisitor(ctx, tx, {"usr_x6", "X", {}, "org_far", "y", ""});
       },
       "23514"},
      {"id used already",
       [&](DBTX& tx) {
         // The identifier is one not in use in this home, which leaves the id as the cause of the
         // violation.
         return InsertUser(ctx, tx, {"usr_ann", "A", {}, home, "other"});
       },
       "23505"},
  };
  for (const Insert& i : inserts) {
    // Each insert gets its own Unscoped call, because a failed statement would abort a PostgreSQL
    // transaction shared with the next ones.
    Status st = Unscoped(i.insert);
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }

  struct Visitor {
    std::optional<std::string> home, sub;
    const char* want;  // "" for no row
  } visitors[] = {
      {"org_far", "sub-1", "usr_vis"},
      {std::nullopt, "sub-1", ""},
      {"org_far", std::nullopt, ""},
      {"org_far", "sub-2", ""},
  };
  for (const Visitor& v : visitors) {
    // Starts as a failure, so a case that wants a row cannot pass on a default User.
    Result<User> got = Fail("");
    Run([&](DBTX& tx) -> Status {
      // The Result is stored whole instead of being unwrapped, so a missing row becomes something
      // to check and does not make Run fail.
      got = GetVisitorByHomeSub(ctx, tx, {v.home, v.sub});
      return Ok();
    });
    // Tests the first character: an empty want begins with the terminating zero and takes the
    // no-row branch.
    if (*v.want) {
      ASSERT_TRUE(got) << ErrText(got);
      EXPECT_EQ(got->id, v.want);
      EXPECT_EQ(got->home_sub, v.sub);
    } else {
      EXPECT_TRUE(!got && Is(got.error(), kErrNoRows)) << ErrText(got);
    }
  }
}

// Follows one person through removal, a second identity, deletion of the identities and
// restoration, to show that removal hides neither the person nor the identities.
TEST_F(UsersTest, RemovedPeopleAreStillReadAndIdentitiesBindOnce) {
  std::string home = NewOrg();
  User rita;
  Result<User> by_identity = Fail("");
  std::vector<ListUserIdentitiesRow> identities, after;
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_rita", "Rita", "r@example.com", home, "rita"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_bob", "Bob", {}, home, "bob"}));
    KORVEL_TRY(InsertUserIdentity(ctx, tx, {"usr_rita", "https://idp", "sub-r"}));
    KORVEL_TRY(MarkUserRemoved(ctx, tx, {"usr_rita", At("2030-01-01T00:00:00Z")}));
    // No such person exists. The update must still succeed, and the count at the end shows that it
    // created no row.
    KORVEL_TRY(MarkUserRemoved(ctx, tx, {"usr_nobody", At("2030-01-01T00:00:00Z")}));
    return Ok();
  });
  Run([&](DBTX& tx) -> Status {
    // Added in a second Run, after the first identity was stored, because the oldest-first check
    // below needs two different creation times. It also shows that a removed person can still gain
    // an identity.
    KORVEL_TRY(InsertUserIdentity(ctx, tx, {"usr_rita", "https://other", "sub-r2"}));
    rita = KORVEL_TRY(GetUser(ctx, tx, NamedPerson("usr_rita")));
    by_identity = GetUserByIdentity(ctx, tx, {"https://idp", "sub-r"});
    identities = KORVEL_TRY(ListUserIdentities(ctx, tx, NamedPerson("usr_rita")));
    return Ok();
  });
  EXPECT_EQ(rita.removed_at, At("2030-01-01T00:00:00Z"));
  EXPECT_EQ(rita.email, "r@example.com");
  ASSERT_TRUE(by_identity) << ErrText(by_identity);
  // Compares the whole struct, so the two lookups must agree on every field of the user and not
  // just on the id.
  EXPECT_EQ(*by_identity, rita);
  ASSERT_EQ(identities.size(), 2u);
  EXPECT_EQ(identities[0].issuer, "https://idp");  // oldest first
  EXPECT_EQ(identities[1].subject, "sub-r2");
  // The pair already belongs to usr_rita, so binding it to usr_bob must hit the unique constraint.
  Status taken = Unscoped([&](DBTX& tx) {
    return InsertUserIdentity(ctx, tx, {"usr_bob", "https://idp", "sub-r"});
  });
  EXPECT_EQ(SqlState(taken), "23505") << ErrText(taken);

  Result<User> unknown = Fail("");
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(DeleteUserIdentities(ctx, tx, "usr_rita"));
    // usr_bob has no identity, since the insert above was refused. Deleting nothing counts as
    // success.
    KORVEL_TRY(DeleteUserIdentities(ctx, tx, "usr_bob"));
    after = KORVEL_TRY(ListUserIdentities(ctx, tx, NamedPerson("usr_rita")));
    // Passing no time clears the removal, which the "<null>" check below confirms.
    KORVEL_TRY(MarkUserRemoved(ctx, tx, {"usr_rita", std::nullopt}));
    // The user row still exists, but with the identity rows deleted the join has nothing to match.
    unknown = GetUserByIdentity(ctx, tx, {"https://idp", "sub-r"});
    return Ok();
  });
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(!unknown && Is(unknown.error(), kErrNoRows)) << ErrText(unknown);
  EXPECT_EQ(Value("SELECT removed_at FROM users WHERE id = 'usr_rita'"), "<null>");
  EXPECT_EQ(Value("SELECT count(*) FROM users WHERE id = 'usr_nobody'"), "0");
}

// Feeds the list queries rows in the wrong order and with duplicates, so that neither insertion
// order nor repeated source rows can produce the expected lists by accident.
TEST_F(UsersTest, PeopleAndIndexListsAreOrdered) {
  std::string a = NewOrg(), b = NewOrg(), kid = NewKey(), other_kid = NewKey();
  // b's id sorts after a's only when both have the same number of digits.
  std::vector<std::string> orgs = {a, b};
  // The queries order ids as text, where 10 comes before 9. The expected list is therefore sorted
  // the same way instead of assuming that a comes first.
  std::sort(orgs.begin(), orgs.end());
  Run([&](DBTX& tx) -> Status {
    // sam2 goes in before sam1, under the same display name, so the identifier has to break the
    // tie.
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_s2", "Sam", {}, {}, "sam2"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_s1", "Sam", {}, {}, "sam1"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_al", "Al", {}, a, "al"}));
    return Ok();
  });
  // {0} is a, {1} is b and {2} is the key. The rows of b come first, and org a appears twice for
  // usr_al's roles and twice for the key's devices, yet each org is expected once per list.
  Sql(fmt::format(
      "INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{1}', 'usr_al', 'admin'), "
      "('{0}', 'usr_al', 'viewer'), ('{0}', 'usr_al', 'admin');"
      "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
      "('{1}', 'r1', 'https://idp', 'c', 'g', 'admin'), ('{0}', 'r1', 'https://idp', 'c', 'g', "
      "'admin');"
      "INSERT INTO outside_tech_devices (org_id, kid, user_id, home_org) VALUES "
      "('{1}', '{2}', 'usr_al', 'org_far'), ('{0}', '{2}', 'usr_al', 'org_far'), "
      "('{0}', '{2}', 'usr_s1', 'org_far')",
      a, b, kid));
  std::vector<ListPeopleRow> people, none;
  std::vector<std::string> person_orgs, issuer_orgs, tech_orgs, no_orgs, no_issuer, no_kid;
  Run([&](DBTX& tx) -> Status {
    // Five ids go in and three people come out: usr_s2 is given twice and usr_gone does not exist.
    people = KORVEL_TRY(ListPeople(ctx, tx, {"usr_s2", "usr_al", "usr_s1", "usr_s2", "usr_gone"}));
    none = KORVEL_TRY(ListPeople(ctx, tx, {}));
    person_orgs = KORVEL_TRY(ListPersonOrgs(ctx, tx, NamedPerson("usr_al")));
    issuer_orgs = KORVEL_TRY(ListIssuerOrgs(ctx, tx, "https://idp"));
    tech_orgs = KORVEL_TRY(OutsideTechOrgs(ctx, tx, ParsedKey(kid)));
    // usr_s1 has a device row but no role binding, and the device alone must not make org a one of
    // that person's orgs.
    no_orgs = KORVEL_TRY(ListPersonOrgs(ctx, tx, NamedPerson("usr_s1")));
    no_issuer = KORVEL_TRY(ListIssuerOrgs(ctx, tx, "https://none"));
    // This key was created but has no device row, so the answer is an empty list and not an error.
    no_kid = KORVEL_TRY(OutsideTechOrgs(ctx, tx, ParsedKey(other_kid)));
    return Ok();
  });
  std::vector<std::string> ids;
  for (const auto& p : people) ids.push_back(p.id);
  // By display name, then identifier; a repeated id once; unknown ids left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"usr_al", "usr_s1", "usr_s2"}));
  // usr_al sorts first, as "Al" comes before "Sam", and is the one person here inserted with a
  // home.
  EXPECT_EQ(people[0].home_org, a);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(person_orgs, orgs);
  EXPECT_EQ(issuer_orgs, orgs);
  EXPECT_EQ(tech_orgs, orgs);
  EXPECT_TRUE(no_orgs.empty());
  EXPECT_TRUE(no_issuer.empty());
  EXPECT_TRUE(no_kid.empty());
}

// Checks which sessions each passkey reset reaches, using four sessions that differ in user, key,
// orgs, credential and revocation.
TEST_F(UsersTest, SessionWriteWindowResets) {
  std::string a = NewOrg(), b = NewOrg();
  const Bytes c1 = {1}, c2 = {2};
  const Time t = At("2030-01-01T00:00:00Z");
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_ann", "Ann", {}, {}, "ann"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_bob", "Bob", {}, {}, "bob"}));
    return Ok();
  });
  // Fills the parameters by position: expiry is eight hours after t, amr and the three sso fields
  // stay empty, and both last_seen and passkey_at are t.
  auto session = [&](std::string id, std::string user, std::string kid,
                     std::vector<std::string> orgs, Bytes cred) {
    return InsertSessionParams{id, user, orgs, kid, {}, t + hours(8), {}, {}, {}, t, t, cred};
  };
  Run([&](DBTX& tx) -> Status {
    // Each filter needs a session that falls just outside it. s4 shares key, org and credential
    // with s2 but belongs to usr_bob, s3 has another key and credential, and s2 is revoked at the
    // end.
    KORVEL_TRY(InsertSession(ctx, tx, session("s1", "usr_ann", "k1", {a, b}, c1)));
    KORVEL_TRY(InsertSession(ctx, tx, session("s2", "usr_ann", "k1", {a}, c1)));
    KORVEL_TRY(InsertSession(ctx, tx, session("s3", "usr_ann", "k2", {b}, c2)));
    KORVEL_TRY(InsertSession(ctx, tx, session("s4", "usr_bob", "k1", {a}, c1)));
    return RevokeSession(ctx, tx, "s2");
  });
  // The id alone collides here: the user, key, orgs and credential all differ from those of s1.
  Status dup = Unscoped(
      [&](DBTX& tx) { return InsertSession(ctx, tx, session("s1", "usr_bob", "k", {}, {})); });
  EXPECT_EQ(SqlState(dup), "23505") << ErrText(dup);

  struct Case {
    const char* name;
    std::function<Status(DBTX&)> reset;
    const char* reset_ids;  // the sessions whose window closed
  } cases[] = {
      {"lock one session", [&](DBTX& tx) { return ResetSessionPasskey(ctx, tx, "s2"); }, "s2"},
      {"credential removed, revoked sessions too",
       [&](DBTX& tx) {
         // s1, s2 and s4 carry c1, but s4 is usr_bob's and stays open. The revoked s2 is reset
         // because this statement does not test revoked_at.
         return ResetCredSessionPasskeys(ctx, tx, {"usr_ann", c1});
       },
       "s1,s2"},
      {"admin device revoked in an org",
       [&](DBTX& tx) {
         // Key k1 in org a fits s1, s2 and s4 across two users; s2 drops out as revoked.
         return ResetKidSessionPasskeys(ctx, tx, {NamedKey("k1"), ParsedOrg(a)});
       },
       "s1,s4"},
      {"roles changed in an org",
       [&](DBTX& tx) {
         // s1 covers both orgs and s3 covers b, so both match although their keys differ.
         return ResetOrgSessionPasskeys(ctx, tx, {"usr_ann", ParsedOrg(b)});
       },
       "s1,s3"},
      {"an org no session covers",
       [&](DBTX& tx) {
         return ResetOrgSessionPasskeys(ctx, tx, {"usr_ann", ParsedOrg("org_none")});
       },
       ""},
      {"ids that match nothing", [&](DBTX& tx) { return ResetSessionPasskey(ctx, tx, "s9"); }, ""},
  };
  for (const Case& c : cases) {
    // Reopens all windows before each case. Without it, sessions reset by an earlier case would
    // still be at the epoch and show up in the next list.
    Sql("UPDATE sessions SET passkey_at = '2030-01-01'");
    Run(c.reset);
    // string_agg gives NULL over no rows, so coalesce turns that into the empty string the
    // no-match cases expect.
    EXPECT_EQ(Value("SELECT coalesce(string_agg(id, ',' ORDER BY id), '') FROM sessions WHERE "
                    "passkey_at = 'epoch'"),
              c.reset_ids)
        << c.name;
  }

  Session s1, s2;
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(SetSessionPasskey(ctx, tx, {"s1", t + hours(1), Bytes{9}}));
    // s2 is revoked, so this succeeds without changing it, and its credential is still c1 when
    // read back.
    KORVEL_TRY(SetSessionPasskey(ctx, tx, {"s2", t + hours(1), Bytes{9}}));
    KORVEL_TRY(TouchSession(ctx, tx, {"s1", t - hours(1)}));
    // The reset does reach the revoked s2, unlike the set two steps before.
    KORVEL_TRY(ResetSessionPasskey(ctx, tx, "s2"));
    s1 = KORVEL_TRY(GetSession(ctx, tx, "s1"));
    s2 = KORVEL_TRY(GetSession(ctx, tx, "s2"));
    return Ok();
  });
  EXPECT_EQ(s1.passkey_at, t + hours(1));
  EXPECT_EQ(s1.passkey_cred, Bytes{9});
  EXPECT_EQ(s1.last_seen, t - hours(1));  // whatever time the caller gives
  EXPECT_EQ(s1.org_ids, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(s1.amr.empty());
  EXPECT_EQ(s1.revoked_at, std::nullopt);
  // A revoked session keeps its credential; a reset reads back as the epoch.
  EXPECT_EQ(s2.passkey_cred, c1);
  EXPECT_EQ(s2.passkey_at, Time{});
}

// Contrasts the two ways of revoking: the person-wide one skips sessions already ended, while the
// single one writes a new time. It also checks which user a key's newest session names.
TEST_F(UsersTest, SessionRevocationAndTheLatestSessionOfAKey) {
  const Time t = At("2030-01-01T00:00:00Z");
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_ann", "Ann", {}, {}, "ann"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_bob", "Bob", {}, {}, "bob"}));
    const char* sessions[][2] = {{"s1", "usr_ann"}, {"s2", "usr_ann"}, {"s3", "usr_bob"}};
    for (auto [id, user] : sessions)
      KORVEL_TRY(InsertSession(
          ctx, tx, {id, user, {}, "k1", {"hwk"}, t, "https://idp", "sub", t, t, Time{}, {}}));
    return RevokeSession(ctx, tx, "s2");
  });
  // Puts s1 in June and s3 in January 2029, so usr_ann's session outranks usr_bob's whatever
  // creation times the inserts gave them.
  Sql("UPDATE sessions SET created_at = '2029-01-01' WHERE id = 's3';"
      "UPDATE sessions SET created_at = '2029-06-01' WHERE id = 's1'");
  std::string first_revoked = Value("SELECT revoked_at FROM sessions WHERE id = 's2'");
  // A row count cannot be -1, so these values expose a call that did not run.
  int64_t revoked = -1, again = -1;
  Result<std::string> latest = Fail(""), none = Fail("");
  Run([&](DBTX& tx) -> Status {
    // usr_ann has s1 and s2, and s2 is revoked already, so one row changes. The repeat on the next
    // line finds none left.
    revoked = KORVEL_TRY(RevokeUserSessions(ctx, tx, "usr_ann"));
    again = KORVEL_TRY(RevokeUserSessions(ctx, tx, "usr_ann"));
    latest = LatestSessionUserByKid(ctx, tx, "k1");
    // No session uses k9, and the stored Result keeps the missing row from failing Run.
    none = LatestSessionUserByKid(ctx, tx, "k9");
    return Ok();
  });
  EXPECT_EQ(revoked, 1);
  EXPECT_EQ(again, 0);
  // The person-wide revoke kept the first time of the session ended before.
  EXPECT_EQ(Value("SELECT revoked_at FROM sessions WHERE id = 's2'"), first_revoked);
  // Revoked sessions count: s2 is the newest of the key.
  ASSERT_TRUE(latest) << ErrText(latest);
  EXPECT_EQ(*latest, "usr_ann");
  EXPECT_TRUE(!none && Is(none.error(), kErrNoRows)) << ErrText(none);
  // Moving s3 to 2031 makes usr_bob's session the newest, so the answer has to change from usr_ann
  // to usr_bob.
  Sql("UPDATE sessions SET created_at = '2031-01-01' WHERE id = 's3'");
  Run([&](DBTX& tx) -> Status {
    latest = LatestSessionUserByKid(ctx, tx, "k1");
    KORVEL_TRY(RevokeSession(ctx, tx, "s2"));  // a later transaction: a later time
    return Ok();
  });
  EXPECT_EQ(latest.value_or(""), "usr_bob");
  EXPECT_GT(Value("SELECT revoked_at FROM sessions WHERE id = 's2'"), first_revoked);
  Session s1;
  Run([&](DBTX& tx) -> Status {
    s1 = KORVEL_TRY(GetSession(ctx, tx, "s1"));
    return Ok();
  });
  EXPECT_EQ(s1.amr, std::vector<std::string>{"hwk"});
  EXPECT_EQ(s1.sso_issuer, "https://idp");
  // s1 was ended by the person-wide revoke, not by a call of its own.
  EXPECT_TRUE(s1.revoked_at.has_value());
}

// Covers a ticket's life: refused inserts, a burn that works once even after expiry, and a purge
// with its boundary at exactly t.
TEST_F(UsersTest, StepUpTicketsBurnOnceAndPurgeStrictlyBefore) {
  const Time t = At("2030-01-01T00:00:00Z");
  // Callers choose the expiry and, for the constraint case, the nonce length. The round brackets
  // in Bytes(nonce, 7) give that many bytes of value 7, where braces would give two bytes.
  auto ticket = [&](std::string id, Time expires, size_t nonce = 32) {
    return InsertStepUpTicketParams{
        id, Bytes(nonce, 7), "sess", "k1", ParsedOrg("org_x"), "device approve", "hash", expires};
  };
  Run([&](DBTX& tx) -> Status {
    // The three expiries are an hour before t, t itself and a second before t, so the purge at t
    // has a ticket on either side of its limit.
    KORVEL_TRY(InsertStepUpTicket(ctx, tx, ticket("stu_1", t - hours(1))));
    KORVEL_TRY(InsertStepUpTicket(ctx, tx, ticket("stu_2", t)));
    KORVEL_TRY(InsertStepUpTicket(ctx, tx, ticket("stu_3", t - seconds(1))));
    return Ok();
  });
  // The second case takes a new id, which leaves the 31-byte nonce as the reason for the refusal.
  struct Insert {
    const char* name;
    InsertStepUpTicketParams p;
    const char* sqlstate;
  } inserts[] = {
      {"id used already", ticket("stu_1", t), "23505"},
      {"nonce of 31 bytes", ticket("stu_4", t, 31), "23514"},
  };
  for (const Insert& i : inserts) {
    Status st = Unscoped([&](DBTX& tx) { return InsertStepUpTicket(ctx, tx, i.p); });
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }
  Result<StepupTicket> burnt = Fail(""), twice = Fail(""), never = Fail("");
  Run([&](DBTX& tx) -> Status {
    burnt = BurnStepUpTicket(ctx, tx, "stu_1");  // expired, still returned
    // Runs in the same transaction as the first burn, so the delete is visible to the next
    // statement before any commit.
    twice = BurnStepUpTicket(ctx, tx, "stu_1");
    never = BurnStepUpTicket(ctx, tx, "stu_9");
    // stu_1 is gone already, stu_3 at t minus one second is deleted, and stu_2 at t remains.
    return PurgeStepUpTickets(ctx, tx, t);
  });
  ASSERT_TRUE(burnt) << ErrText(burnt);
  EXPECT_EQ(burnt->nonce, Bytes(32, 7));
  EXPECT_EQ(burnt->verb, "device approve");
  EXPECT_EQ(burnt->expires_at, t - hours(1));
  EXPECT_TRUE(!twice && Is(twice.error(), kErrNoRows)) << ErrText(twice);
  EXPECT_TRUE(!never && Is(never.error(), kErrNoRows)) << ErrText(never);
  // The ticket expiring exactly at the purge time stays.
  EXPECT_EQ(Value("SELECT string_agg(id, ',' ORDER BY id) FROM stepup_tickets"), "stu_2");
}

// Of two burns of one ticket, the one waiting on the other's row lock finds
// no row once the first commits.
TEST_F(UsersTest, ConcurrentBurnsReturnTheTicketOnce) {
  // Stored through Run before the two connections start, so both of them can see the ticket.
  Run([&](DBTX& tx) {
    return InsertStepUpTicket(
        ctx, tx,
        {"stu_c", Bytes(32, 1), "sess", "k1", ParsedOrg("org_x"), "batch", "h", Now() + hours(1)});
  });
  // Row locks work between transactions, so the two burns need a connection each.
  std::unique_ptr<Conn> c1 = ControlConn(), c2 = ControlConn();
  ASSERT_TRUE(c1 && c2);
  // The explicit BEGIN keeps the first delete uncommitted and its row lock held until the COMMIT
  // below.
  ASSERT_TRUE(c1->ExecSimple(ctx, "BEGIN"));
  Result<StepupTicket> first = BurnStepUpTicket(ctx, *c1, "stu_c");
  ASSERT_TRUE(first) << ErrText(first);
  // The placeholder error is not kErrNoRows, so the last check proves that the second burn really
  // ran.
  Result<StepupTicket> second = Fail("not run");
  // The burn blocks while the first connection holds the lock. On this thread it would wait for a
  // COMMIT that could not be reached.
  std::thread waiter([&] { second = BurnStepUpTicket(ctx, *c2, "stu_c"); });
  // Gives the second burn time to reach the lock. If it starts later than that, it finds the row
  // already deleted and the expected result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The status is kept for checking after the join, because an ASSERT here could return while the
  // thread is running, and destroying a joinable std::thread ends the process.
  Status commit = c1->ExecSimple(ctx, "COMMIT");
  waiter.join();  // before any assertion may leave the test
  ASSERT_TRUE(commit) << ErrText(commit);
  EXPECT_EQ(first->id, "stu_c");
  EXPECT_TRUE(!second && Is(second.error(), kErrNoRows)) << ErrText(second);
}

// Checks that counters and flags are stored without judgement, while the table's constraints still
// refuse a reused credential and a user handle of the wrong size.
TEST_F(UsersTest, PasskeysStoreWhatTheyAreGiven) {
  Run([&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_ann", "Ann", {}, {}, "ann"}));
    KORVEL_TRY(InsertUser(ctx, tx, {"usr_bob", "Bob", {}, {}, "bob"}));
    return Ok();
  });
  // Each passkey starts with a sign count of 10, backup_eligible true and backup_state false, so
  // the later updates have known values to change.
  auto passkey = [](std::string user, Bytes cred, std::optional<Bytes> handle) {
    return InsertPasskeyParams{user,         cred, Bytes{0xa5}, 10,       {},   "laptop",
                               Bytes(16, 1), true, false,       "packed", true, handle};
  };
  // The handle cases mark the limits: two bytes or no handle pass, while zero bytes and 65 bytes
  // are refused. Credential 1 is refused for usr_bob because it is unique across people, not per
  // person.
  struct Insert {
    const char* name;
    InsertPasskeyParams p;
    const char* sqlstate;
  } inserts[] = {
      {"first credential", passkey("usr_ann", {1}, Bytes{1, 2}), ""},
      {"second credential, no handle", passkey("usr_ann", {2}, std::nullopt), ""},
      {"credential registered to another person", passkey("usr_bob", {1}, std::nullopt), "23505"},
      {"empty user handle", passkey("usr_bob", {3}, Bytes{}), "23514"},
      {"user handle of 65 bytes", passkey("usr_bob", {4}, Bytes(65, 1)), "23514"},
  };
  for (const Insert& i : inserts) {
    Status st = Unscoped([&](DBTX& tx) { return InsertPasskey(ctx, tx, i.p); });
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }
  // Makes credential 2 the older one although it was inserted second, so the list order has to
  // come from created_at.
  Sql("UPDATE passkeys SET created_at = '2020-01-01' WHERE credential_id = '\\x02'");
  Passkey p1;
  Result<Passkey> unknown = Fail("");
  std::vector<ListUserPasskeysRow> list, none;
  Run([&](DBTX& tx) -> Status {
    // Lowers the count from 10 to 3 and replaces both known flags with no value, all of which must
    // be stored as given.
    KORVEL_TRY(SetPasskeyState(ctx, tx, {{1}, 3, std::nullopt, std::nullopt}));
    KORVEL_TRY(SetPasskeyCount(ctx, tx, {{2}, 1}));
    // No credential 9 exists; this update and the next must succeed without creating it, as the
    // lookup below confirms.
    KORVEL_TRY(SetPasskeyState(ctx, tx, {{9}, 3, true, true}));
    KORVEL_TRY(SetPasskeyCount(ctx, tx, {{9}, 1}));
    p1 = KORVEL_TRY(GetPasskey(ctx, tx, {1}));
    unknown = GetPasskey(ctx, tx, {9});
    list = KORVEL_TRY(ListUserPasskeys(ctx, tx, NamedPerson("usr_ann")));
    KORVEL_TRY(DeleteUserPasskeys(ctx, tx, "usr_ann"));
    KORVEL_TRY(DeleteUserPasskeys(ctx, tx, "usr_nobody"));
    // The deletion was by user, so it must have taken both credentials.
    none = KORVEL_TRY(ListUserPasskeys(ctx, tx, NamedPerson("usr_ann")));
    return Ok();
  });
  EXPECT_EQ(p1.sign_count, 3);  // lower than registered: stored as given
  EXPECT_EQ(p1.backup_eligible, std::nullopt);
  EXPECT_EQ(p1.backup_state, std::nullopt);
  EXPECT_EQ(p1.user_handle, (Bytes{1, 2}));
  EXPECT_EQ(p1.aaguid, Bytes(16, 1));
  EXPECT_TRUE(p1.transports.empty());
  EXPECT_EQ(p1.att_fmt, "packed");
  EXPECT_TRUE(!unknown && Is(unknown.error(), kErrNoRows)) << ErrText(unknown);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].credential_id, Bytes{2});  // oldest first
  EXPECT_EQ(list[0].sign_count, 1);
  EXPECT_EQ(list[1].name, "laptop");
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace korvel::store::db
