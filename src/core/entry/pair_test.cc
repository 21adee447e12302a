/*
 * Tests the listing, approval and denial of a computer's two pending requests as a pair, against a
 * database. The fixture writes both requests as rows, so a test can choose their join ids, names
 * and ages, then calls Pairs, ApprovePair or DenyPair and reads the rows back with SQL. State
 * folds the three statuses and the org's audit count into one string: the refusal test compares it
 * whole, before and after, while the tests of decisions that hold cut the count off. Rows made in
 * a test stay until its end, so cases in a loop share the org but file a new person each time.
 */
#include "core/access/pair.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ids.h"
#include "core/entry/test_signup_fixture.h"
#include "core/identity/people.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;

// One person's computer as its two pending requests.
struct Computer {
  // Ids are kept as text, so a case can put in one that has no row, such as "apr_none" or
  // "k_none", before the decision is called.
  std::string user, admin_kid, tech_kid, approval;
};

// How a computer's requests are filed: the join id each side carries (""
// for none) and the computer name each key reported.
struct Filing {
  // The two empty values are stored differently: an empty admin_join leaves the key out of the
  // admin facts, an empty tech_join is written as "join":"" in the approval's subject. The listing
  // has to read both as no join id, or the match by name would never be tried.
  std::string admin_join, tech_join;
  // Equal by default, so a plain File() gives a pair that matches by name; a case changes one name
  // to bend or break the match.
  std::string admin_name = "Build Box", tech_name = "Build Box";
  // Moves created_at and expires_at together: with 25h the request ran out an hour ago, though its
  // status still reads pending.
  std::chrono::microseconds admin_age{0};  // how long ago the admin request was made
};

// The requests are inserted as rows and not made through sign-in or a join, so a test can reach
// states such as an expired request without waiting for them.
class PairTest : public testing::SignupFixture {
 protected:
  // The person's pending admin-device request as sign-in or a join files it.
  std::string AdminRequest(const std::string& user, std::string_view join, std::string_view name,
                           std::chrono::microseconds age) {
    // Each call makes a new device key, so one person can hold several admin requests, told apart
    // by the kid returned here.
    std::string kid = access.Device().kid;
    access.RecordKey(ParsedKey(kid), "");
    // The doubled braces are fmt's way to write literal ones: join "join_1" gives
    // {"att_fmt":"none","join":"join_1"}. The first form isn't formatted, so its braces stay
    // single.
    std::string facts = join.empty() ? R"({"att_fmt":"none"})"
                                     : fmt::format(R"({{"att_fmt":"none","join":"{}"}})", join);
    // The request lives 24 h from its creation: an age of 2h leaves 22 h to run, an age of 24h +
    // 1s ended one second ago.
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name, os, ip, passkey, "
        "created_at, expires_at) VALUES ('{}', '{}', '{}', 'pending', '{}', 'linux', "
        "'192.0.2.1', '{}', '{}', '{}')",
        org, kid, user, name, facts, TS(now - age), TS(now - age + 24h)));
    return kid;
  }
  // A person with a pending tech device and its approval, and an admin
  // request filed as f says.
  Computer File(const Filing& f = {}) {
    // Every call seeds a person of its own, so computers filed in one test can't pair across each
    // other. To give the same person a second request, call AdminRequest again with pc.user.
    Computer pc{.user = SeedUser(ParsedHome(org)).Text()};
    Bind(ParsedOrg(org), ParsedPerson(pc.user), "tech");
    pc.admin_kid = AdminRequest(pc.user, f.admin_join, f.admin_name, f.admin_age);
    pc.tech_kid = access.Device("ed25519").kid;
    access.RecordKey(ParsedKey(pc.tech_kid), "");
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name, tpm_proven) VALUES ('{}', "
        "'{}', '{}', 'pending', '{}', false)",
        org, pc.tech_kid, pc.user, f.tech_name));
    // The approval is tied to the tech device by the kid in its subject JSON. The join id of the
    // tech side is stored there alone, as the tech_devices row above has no such value, and the
    // person is named there too, which is why some cases edit the subject.
    pc.approval = NewID("apr");
    // created_at is left to the column's default; a test that depends on the order of two
    // approvals has to set it itself.
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at) VALUES ('{}', "
        "'{}', 'tech-device', '{}', 'user:{}', '{}')",
        pc.approval, org,
        fmt::format(R"({{"kid":"{}","user":"{}","name":"{}","join":"{}"}})", pc.tech_kid, pc.user,
                    f.tech_name, f.tech_join),
        pc.user, TS(now + 24h * 14)));
    return pc;
  }
  // Every row a pair decision may change, for a before/after comparison.
  std::string State(const Computer& pc) {
    // A row that is gone reads "-". The coalesce is needed because joining a NULL with || makes
    // the whole string NULL, which would hide the other parts. An approved pair reads
    // "approved,approved,approved,N" and a denied one "denied,-,-,N", with N the audit lines of
    // the whole org, so a stray line under another verb or subject shows as well.
    return Value(fmt::format(
        "SELECT coalesce((SELECT state FROM approvals WHERE id = '{0}'), '-') || ',' || "
        "coalesce((SELECT status FROM tech_devices WHERE kid = '{1}'), '-') || ',' || "
        "coalesce((SELECT status FROM admin_devices WHERE kid = '{2}'), '-') || ',' || (SELECT "
        "count(*) FROM audit WHERE org_id = '{3}')",
        pc.approval, pc.tech_kid, pc.admin_kid, org));
  }
  // Matching lines are joined with "; ", so a second line where one is expected fails the
  // comparison; no line gives "".
  std::string AuditOf(std::string_view verb, std::string_view subject) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(actor || ' ' || detail::text, '; '), '') FROM audit WHERE "
        "org_id = '{}' AND verb = '{}' AND subject = '{}'",
        org, verb, subject));
  }
  // The same text is expected in approved_by, in the audit's actor column and at the start of the
  // notices.
  std::string actor() const { return "user:" + admin; }
};

// The listing pairs a person's tech request with their newest matching
// pending admin request: by join id when either side has one, else by the
// computer name in any case and blanks; expired, decided and mismatched
// requests stay alone.
TEST_F(PairTest, PairsMatchByJoinIdElseByComputerName) {
  // Neither side has a join id, so the names decide: without the outer blanks and in lower case
  // both read "build box".
  Computer by_name = File({.admin_name = "  BUILD box ", .tech_name = "build Box"});
  // No join ids and two different names: nothing is left to match by.
  Computer other_names = File({.admin_name = "Box A", .tech_name = "Box B"});
  // The names "laptop" and "agent" differ, so only the shared join id can bring this pair about.
  Computer by_join = File({.admin_join = "join_1",
                           .tech_join = "join_1",
                           .admin_name = "laptop",
                           .tech_name = "agent",
                           .admin_age = 2h});
  // Now two pending requests carry join_1, made 2 h and 1 h ago. The listing has to take this one
  // and leave by_join.admin_kid alone.
  std::string newer = AdminRequest(by_join.user, "join_1", "laptop", 1h);
  // Both names are still "Build Box": a listing that fell back to names when one side has no join
  // id would wrongly pair these two.
  Computer one_side_join = File({.admin_join = "join_2"});
  // The names are equal here too, but two different join ids outweigh them.
  Computer two_joins = File({.admin_join = "join_3", .tech_join = "join_4"});
  // The request's 24 h ended an hour ago while its status still says pending, so the status by
  // itself can't tell that it's over.
  Computer expired_admin = File({.admin_age = 25h});
  Computer approved_tech = File();
  // Only the device row is decided; its approval is left as filed, so the listing has to look at
  // the device's status as well.
  Sql(fmt::format("UPDATE tech_devices SET status = 'approved' WHERE kid = '{}'",
                  approved_tech.tech_kid));
  Computer no_person = File();
  // The new subject keeps the kid but names no user, so there is no person whose admin requests
  // could be searched.
  Sql(fmt::format(R"(UPDATE approvals SET subject = '{{"kid":"{}"}}' WHERE id = '{}')",
                  no_person.tech_kid, no_person.approval));

  auto got = Pairs(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> pairs;
  for (const Pair& p : *got) pairs.push_back(p.user + " " + p.tech.kid + " " + p.admin.kid);
  // The comparison covers order as well: by_name was filed before by_join and has to come first. A
  // pair made from one of the other computers would show up as an extra entry.
  EXPECT_EQ(pairs, (std::vector<std::string>{
                       by_name.user + " " + by_name.tech_kid + " " + by_name.admin_kid,
                       by_join.user + " " + by_join.tech_kid + " " + newer,
                   }));
  // A failed EXPECT above doesn't stop the test, so this ASSERT keeps the index below from reading
  // an empty list.
  ASSERT_EQ(got->size(), 2u);
  const Pair& p = (*got)[0];
  EXPECT_EQ(p.person, personLabel(core, ctx, NamedPerson(by_name.user)));
  EXPECT_EQ(p.tech.approval, by_name.approval);
  // Names come back as they were filed; blanks and case are set aside for the match alone.
  EXPECT_EQ(p.tech.name, "build Box");
  EXPECT_EQ(p.admin.name, "  BUILD box ");
  // This request was filed with an age of 0, so its creation time is now itself.
  EXPECT_EQ(p.admin.at, now);
}

// Of one person's two tech requests (two computers named alike), each pairs
// with a different admin request: the oldest tech request takes the newest.
TEST_F(PairTest, AnAdminRequestPairsOnlyOnce) {
  // The admin request is 2 h old, so the one added further down at 1 h is the newer of the two.
  Computer first = File({.admin_age = 2h});
  std::string second_tech = access.Device("ed25519").kid;
  access.RecordKey(ParsedKey(second_tech), "");
  Sql(fmt::format(
      "INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES ('{}', '{}', '{}', "
      "'pending', 'Build Box')",
      org, second_tech, first.user));
  std::string second_approval = NewID("apr");
  // created_at is set one second past the database's clock, so this approval sorts after the first
  // however quickly the two inserts follow each other. The subject has no name or join id, so the
  // match has to come from the name in the tech_devices row.
  Sql(fmt::format(
      "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at, created_at) "
      "VALUES ('{}', '{}', 'tech-device', '{}', 'user:{}', '{}', now() + interval '1 second')",
      second_approval, org, fmt::format(R"({{"kid":"{}","user":"{}"}})", second_tech, first.user),
      first.user, TS(now + 24h)));
  std::string newer = AdminRequest(first.user, "", "Build Box", 1h);
  auto got = Pairs(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // Trace: the first tech request picks the admin request of 1 h ago; the second finds that one
  // taken and gets the one of 2 h ago. If used requests weren't remembered, both would name newer.
  EXPECT_EQ((*got)[0].tech.approval, first.approval);
  EXPECT_EQ((*got)[0].admin.kid, newer);
  EXPECT_EQ((*got)[1].tech.approval, second_approval);
  EXPECT_EQ((*got)[1].admin.kid, first.admin_kid);
}

// Approve and deny share their checks; the first that fails is the answer
// of both, and neither changes any row.
TEST_F(PairTest, ARefusedPairDecisionChangesNothing) {
  // Made once for the cases that need a second org or a second person. The lambdas hold them by
  // reference, so they have to outlive the loop.
  OrgID other_org = SeedOrg();
  std::string stranger = SeedUser(ParsedHome(org)).Text();
  // One way to spoil a pair that could otherwise be decided, with the exact error both decisions
  // must give.
  struct Case {
    std::string name;
    Filing filing;
    // Runs after File and may change rows or the ids in pc itself; a null function means the
    // filing alone spoils the pair.
    std::function<void(Computer&)> edit;
    std::string want;  // {a}: the approval id, {k}: the admin kid, {s}: a status
  };
  // Each case breaks one thing, so its message shows that check by itself. The order in which the
  // checks run isn't pinned down for a pair with two defects.
  std::vector<Case> cases{
      {"no approval",
       {},
       [](Computer& pc) { pc.approval = "apr_none"; },
       "not found: approval apr_none"},
      {"anchor-use approval",
       {},
       [&](Computer& pc) {
         // Points pc at a new approval of another kind. The tech device's own approval stays in
         // its table, and {a} in the wanted text becomes the new id.
         pc.approval = NewID("apr");
         Sql(fmt::format(
             "INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES ('{}', '{}', "
             "'anchor-use', '{{}}', 'user:{}')",
             pc.approval, org, admin));
       },
       "refused by policy: approval {a} is a anchor-use approval, not a tech device's"},
      {"approval decided",
       {},
       [&](Computer& pc) {
         Sql(fmt::format("UPDATE approvals SET state = 'denied' WHERE id = '{}'", pc.approval));
       },
       "refused by policy: approval {a} isn't pending"},
      {"approval expires now",
       {},
       [&](Computer& pc) {
         // The end is exclusive: an approval whose expires_at equals now already counts as no
         // longer pending.
         Sql(fmt::format("UPDATE approvals SET expires_at = '{}' WHERE id = '{}'", TS(now),
                         pc.approval));
       },
       "refused by policy: approval {a} isn't pending"},
      {"subject names no person",
       {},
       [&](Computer& pc) {
         // The kid stays in the subject, so the refusal comes from the missing user and not from a
         // tech device that can't be found.
         Sql(fmt::format(R"(UPDATE approvals SET subject = '{{"kid":"{}"}}' WHERE id = '{}')",
                         pc.tech_kid, pc.approval));
       },
       "refused by policy: approval {a} names no person"},
      {"tech device gone",
       {},
       [&](Computer& pc) {
         // The approval remains and names a kid without a row, so State reads "-" for the tech
         // device both before and after.
         Sql(fmt::format("DELETE FROM tech_devices WHERE kid = '{}'", pc.tech_kid));
       },
       "refused by policy: approval {a}'s tech device is gone: its person registers again"},
      {"tech device revoked",
       {},
       [&](Computer& pc) {
         Sql(fmt::format("UPDATE tech_devices SET status = 'revoked' WHERE kid = '{}'",
                         pc.tech_kid));
       },
       "refused by policy: approval {a}'s tech device is revoked, not pending: a revoked one "
       "comes back through tech release, then a new register and approval (decision 508)"},
      {"no admin device",
       {},
       [](Computer& pc) { pc.admin_kid = "k_none"; },
       "not found: admin device k_none"},
      {"tech device waits for local approval",
       {},
       [&](Computer& pc) {
         // Only the tech side is marked here. The message names both requests because one wording
         // serves whichever of them is waiting.
         Sql(fmt::format(
             "UPDATE tech_devices SET outside_local = 'home-unreachable', outside_home = '{}' "
             "WHERE kid = '{}'",
             other_org, pc.tech_kid));
       },
       "refused by policy: admin device {k} or tech device request {a} waits for this org's "
       "local approval while the person's home org can't answer: those are given one at a time "
       "(korvel admin-device approve, korvel tech approve), never as a pair"},
      {"admin device of another person",
       {},
       [&](Computer& pc) {
         // The names still match and both requests are still pending, so the different owner is
         // the one ground left to refuse.
         Sql(fmt::format("UPDATE admin_devices SET user_id = '{}' WHERE kid = '{}'", stranger,
                         pc.admin_kid));
       },
       "refused by policy: admin device {k} and tech device request {a} are two people's: "
       "approve each on its own"},
      {"admin request older than 24 h",
       {.admin_age = 24h + 1s},
       nullptr,
       "refused by policy: admin device {k} isn't a pending request (it is pending, or its 24 h "
       "passed)"},
      {"admin device approved on its own",
       {},
       [&](Computer& pc) {
         // The 24 h haven't passed here; the status is what rules the request out. The message is
         // the one an outdated request gets, with the status filled in, which is why it offers
         // both grounds.
         Sql(fmt::format("UPDATE admin_devices SET status = 'approved' WHERE kid = '{}'",
                         pc.admin_kid));
       },
       "refused by policy: admin device {k} isn't a pending request (it is approved, or its 24 h "
       "passed)"},
      {"two joins of one person",
       {.admin_join = "join_a", .tech_join = "join_b"},
       nullptr,
       "refused by policy: admin device {k} and tech device request {a} came from two joins: "
       "approve each on its own"},
      {"a join id on the admin side only",
       {.admin_join = "join_a"},
       nullptr,
       "refused by policy: admin device {k} and tech device request {a} came from two joins: "
       "approve each on its own"},
  };
  // Rows of earlier cases stay in the org. They don't disturb later ones, because File makes a new
  // person, new keys and a new approval each time.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Computer pc = File(tc.filing);
    if (tc.edit) tc.edit(pc);
    // Filled in after the edit, so {a} and {k} are the ids the decision will see. fmt::runtime is
    // needed because the text isn't known at compile time; texts without a placeholder pass
    // through as they are.
    std::string want =
        fmt::format(fmt::runtime(tc.want), fmt::arg("a", pc.approval), fmt::arg("k", pc.admin_kid));
    // Taken after the edit, so the edit's own changes don't count as changes made by the decision.
    std::string before = State(pc);
    auto approved = ApprovePair(core, ctx, ParsedOrg(org), pc.approval,
                                ids::Named<KeyID>(pc.admin_kid), actor(), {});
    // err is true when the decision held and carries the error when it didn't, so a refusal is the
    // false case.
    ASSERT_FALSE(approved.err);
    EXPECT_EQ(approved.err.error().text(), want);
    // The group id is answered even when the decision is refused.
    EXPECT_TRUE(approved.answer.starts_with("grp_")) << approved.answer;
    // Runs on the same rows as the approval just refused, so it meets the same defect only if that
    // call left them alone.
    auto denied =
        DenyPair(core, ctx, ParsedOrg(org), pc.approval, ids::Named<KeyID>(pc.admin_kid), actor());
    ASSERT_FALSE(denied.err);
    EXPECT_EQ(denied.err.error().text(), want);
    // One comparison covers both calls: it includes the audit count, so a refusal that wrote an
    // audit line would fail here.
    EXPECT_EQ(State(pc), before);
  }
  // Checked once after the loop, for the refusals of all cases together.
  EXPECT_TRUE(notices.empty());
}

// Approving a pair approves both rows in one go; the two audit lines carry
// the group id and the Admins hear of both after the commit. Names are a
// listing hint only: two different names don't stop the decision.
TEST_F(PairTest, ApprovePairApprovesBothUnderOneGroup) {
  Computer pc = File({.admin_name = "Box A", .tech_name = "Box B"});
  // The apostrophe would end a quoted SQL string, so the comparison further down also shows that
  // these bytes are stored as data.
  std::string envelope = R"({"sig":"the caller's request"})";
  auto got = ApprovePair(core, ctx, ParsedOrg(org), pc.approval, ids::Named<KeyID>(pc.admin_kid),
                         actor(), AsBytes(envelope));
  ASSERT_TRUE(got.err) << got.err.error().text();
  const std::string& group = got.answer;
  EXPECT_TRUE(group.starts_with("grp_")) << group;
  // rfind finds the comma before the audit count, so "approved,approved,approved,7" is cut to the
  // three statuses. The count depends on what the fixture logged while seeding, so it has no fixed
  // value to expect.
  EXPECT_EQ(State(pc).substr(0, State(pc).rfind(',')), "approved,approved,approved");
  EXPECT_EQ(
      Value(fmt::format("SELECT approved_by FROM tech_devices WHERE kid = '{}'", pc.tech_kid)),
      actor());
  // decision holds raw bytes; convert_from turns them into text for the comparison.
  EXPECT_EQ(
      Value(fmt::format("SELECT convert_from(decision, 'UTF8') FROM approvals WHERE id = '{}'",
                        pc.approval)),
      envelope);
  // The two audit lines have different subjects, the approval id here and the admin kid below. The
  // group id is what ties them together.
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'group' FROM audit WHERE verb = 'tech.approve' "
                              "AND subject = '{}'",
                              pc.approval)),
            group);
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'group' FROM audit WHERE verb = "
                              "'admin-device.approved' AND subject = '{}'",
                              pc.admin_kid)),
            group);
  // The order is part of the check: the tech device's notice comes before the admin device's.
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"tech-device-approved", "device-approved"}));
  std::lock_guard l(mu);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].msg, fmt::format("{} approved tech device {} of {}", actor(), pc.tech_kid,
                                        personLabel(core, ctx, NamedPerson(pc.user))));
  // Only the start of this message is fixed, unlike the first one, which is compared whole.
  EXPECT_TRUE(
      notices[1].msg.starts_with(fmt::format("{} approved device {} of {}", actor(), pc.admin_kid,
                                             personLabel(core, ctx, NamedPerson(pc.user)))))
      << notices[1].msg;
}

// Denying a pair denies the approval and removes both pending rows; the
// two audit lines carry the group id.
TEST_F(PairTest, DenyPairRemovesBothRequestsUnderOneGroup) {
  Computer pc = File({.admin_join = "join_x", .tech_join = "join_x"});
  auto got =
      DenyPair(core, ctx, ParsedOrg(org), pc.approval, ids::Named<KeyID>(pc.admin_kid), actor());
  ASSERT_TRUE(got.err) << got.err.error().text();
  const std::string& group = got.answer;
  // The approval row stays, as denied, while both device rows are deleted, which State shows as
  // "-".
  EXPECT_EQ(State(pc).substr(0, State(pc).rfind(',')), "denied,-,-");
  // The whole detail is compared as the database prints it, so key order, blanks and extra keys
  // count. AuditOf would also show a second line.
  EXPECT_EQ(AuditOf("admin-device.deny", pc.admin_kid),
            fmt::format(R"({} {{"user": "{}", "group": "{}"}})", actor(), pc.user, group));
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT detail->>'group' FROM audit WHERE verb = 'approval.deny' AND subject = '{}'",
          pc.approval)),
      group);
  // An approved pair sends two notices; a denied one sends none.
  EXPECT_TRUE(notices.empty());
}

// Two Admins deciding one pair at once: one decision holds whole, the other
// is refused and leaves no line of its own.
TEST_F(PairTest, OfTwoConcurrentPairDecisionsOneWins) {
  std::string second = SeedUser(ParsedHome(org)).Text();
  Bind(ParsedOrg(org), ParsedPerson(second), "admin");
  // A few rounds each: the losing interleavings are a matter of timing.
  for (int round = 0; round < 16; ++round) {
    // Even rounds set two approvals against each other and odd rounds an approval against a
    // denial, eight rounds of each.
    bool deny_second = round % 2 == 1;
    SCOPED_TRACE(fmt::format("{} #{}", deny_second ? "approve and deny" : "two approvals", round));
    // A new computer each round, since the last round's pair is already decided.
    Computer pc = File();
    // Each thread writes its own answer, and both are read only after the joins, so they need no
    // lock.
    Answered<std::string> a, b;
    // Holds each thread until the other has arrived, so that the time a thread takes to start
    // doesn't settle who goes first.
    std::barrier go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      a = ApprovePair(core, ctx, ParsedOrg(org), pc.approval, ids::Named<KeyID>(pc.admin_kid),
                      actor(), {});
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b = deny_second ? DenyPair(core, ctx, ParsedOrg(org), pc.approval,
                                 ids::Named<KeyID>(pc.admin_kid), "user:" + second)
                      : ApprovePair(core, ctx, ParsedOrg(org), pc.approval,
                                    ids::Named<KeyID>(pc.admin_kid), "user:" + second, {});
    });
    // Both joins come before the first ASSERT: it returns from the test when it fails, and
    // destroying a thread that is still joinable ends the program.
    ta.join();
    tb.join();
    // Exactly one of the two must hold; two successes or two failures both fail here.
    ASSERT_NE(a.err.has_value(), b.err.has_value())
        << (a.err ? "" : a.err.error().text()) << " / " << (b.err ? "" : b.err.error().text());
    const Error& lost = a.err ? b.err.error() : a.err.error();
    // The loser must get a proper refusal, not a bare database error from the two transactions
    // meeting.
    EXPECT_TRUE(Is(lost, kErrRefused)) << lost.text();
    // The pair ends denied only when b won with a denial. In round 3 with b winning, a.err is
    // false and deny_second is true, so approved is false and "denied,-,-" is expected.
    bool approved = a.err.has_value() || !deny_second;
    EXPECT_EQ(State(pc).substr(0, State(pc).rfind(',')),
              approved ? "approved,approved,approved" : "denied,-,-");
    // Counts both verbs together, so a line left by the loser is caught whichever decision it
    // tried.
    EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb IN ('tech.approve', "
                                "'approval.deny') AND subject = '{}'",
                                org, pc.approval)),
              1);
    // The pattern covers both admin-device.approved and admin-device.deny, so this count holds
    // whichever side won.
    EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb LIKE 'admin-device.%' "
                                "AND subject = '{}'",
                                org, pc.admin_kid)),
              1);
  }
}

}  // namespace
}  // namespace korvel::core
