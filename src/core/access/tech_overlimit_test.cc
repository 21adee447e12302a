/*
 * Exercises filing, the decision check, the handle guard and the sole-Admin rule, all but the
 * decision check against the fixture's PostgreSQL database. Open stands in for the mint: each
 * successful call commits its own org transaction, so the queries after it see the rows and audit
 * lines it left. Most tests walk a table of cases, and the race test uses two threads with one
 * transaction held open. Refusals are mostly compared word for word, so rewording a message in the
 * code under test means changing it here too.
 */
#include "core/access/tech_overlimit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/test_ids.h"
#include "core/access/tech_decide.h"
#include "core/identity/test_people_fixture.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"
#include "store/store.h"

namespace korvel::core {
namespace tech_overlimit_test {

using std::chrono::hours;
using std::chrono::seconds;

// Gives each test a fresh org, one person and one device key. They are held as text and parsed at
// each call, because the SQL and JSON strings need them as text too.
class TechOverLimitTest : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seeding below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    user = SeedUser(ParsedHome(org));
    kid = NewKey();
  }

  std::string Subject(Duration lifetime) const {
    // Doubled braces are fmt escapes for single ones. The insert is passed no separate lifetime,
    // so lifetime_s in this JSON is what a later request is measured against.
    return fmt::format(
        R"({{"kid":"{}","user":"{}","lifetime_s":{},"reason":"fix the printer","mints_24h":30,"why":"count"}})",
        kid, user, std::chrono::duration_cast<seconds>(lifetime).count());
  }
  // Files as the mint does, in its own org transaction, at time at.
  Result<OverLimitFiled> Open(Duration lifetime, Time at) {
    OverLimitFiled out;
    KORVEL_TRY(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // The callback can return only a Status, so the answer leaves through out; on an error the
      // outer KORVEL_TRY returns before out is used.
      out = KORVEL_TRY(openOverLimit(ctx, tx, ParsedOrg(org), ParsedKey(kid), ParsedPerson(user),
                                     lifetime, at, Subject(lifetime)));
      return Ok();
    }));
    return out;
  }
  std::string StateOf(const std::string& id) {
    return Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id));
  }
  int64_t Rows() {
    // Counts rows in every state, so an approval that was replaced still counts.
    return Count(
        fmt::format("FROM approvals WHERE org_id = '{}' AND kind = 'tech-mint-overlimit'", org));
  }

  std::string org, user, kid;
};

// A second request of the same device and person either waits for the
// pending approval or replaces it; a lapsed one is expired without being
// called replaced.
TEST_F(TechOverLimitTest, FilingKeepsOrReplacesThePendingApproval) {
  struct Case {
    const char* name;
    // Lifetime of the second request; the first is for 4 h in every case.
    Duration second;
    std::chrono::seconds later;  // between the two requests
    bool same;                   // the second answers the first approval
    // True when the first approval is reported and audited as replaced. A lapsed one has both
    // flags false: it gives way to a new row without an audit line.
    bool replaced;
  };
  // The first row expires 24 h after now, so a request 25 h later finds it lapsed. One second
  // later it is still live, and only the 6 h request exceeds its 4 h.
  const Case cases[] = {
      {"same lifetime", hours(4), seconds(1), true, false},
      {"shorter lifetime", hours(2), seconds(1), true, false},
      {"longer lifetime", hours(6), seconds(1), false, true},
      {"first one lapsed", hours(4), hours(25), false, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // Pending approvals are kept per device, so a new key hides the rows that earlier cases left
    // in the same org.
    kid = NewKey();
    Result<OverLimitFiled> first = Open(hours(4), now);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->created);
    EXPECT_TRUE(first->replaced.empty());
    // One string checks five columns at once: 14400 is 4 h in seconds, and the final true says
    // that the expiry is exactly 24 h after now.
    EXPECT_EQ(Value(fmt::format("SELECT kind || ' ' || requested_by || ' ' || state || ' ' || "
                                "(subject->>'lifetime_s') || ' ' || (expires_at = '{}') FROM "
                                "approvals WHERE id = '{}'",
                                TS(now + hours(24)), first->approval)),
              fmt::format("tech-mint-overlimit user:{} pending 14400 true", user));
    // Baselines are taken after the first filing, because rows and audit lines of earlier cases
    // add up in the shared org.
    int64_t rows = Rows(), lines = AuditLines(ParsedOrg(org));

    Result<OverLimitFiled> second = Open(t.second, now + t.later);
    ASSERT_TRUE(second) << second.error().text();
    if (t.same) {
      EXPECT_EQ(second->approval, first->approval);
      EXPECT_FALSE(second->created);
      EXPECT_TRUE(second->replaced.empty());
      // Reuse must leave no trace: no new row, no audit line and no change of state.
      EXPECT_EQ(Rows(), rows);
      EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
      EXPECT_EQ(StateOf(first->approval), "pending");
      continue;
    }
    EXPECT_NE(second->approval, first->approval);
    EXPECT_TRUE(second->created);
    EXPECT_EQ(StateOf(first->approval), "expired");
    EXPECT_EQ(StateOf(second->approval), "pending");
    // The old row stays as "expired", so replacing adds one row.
    EXPECT_EQ(Rows(), rows + 1);
    if (t.replaced) {
      EXPECT_EQ(second->replaced, first->approval);
      EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
      // The subject is the old approval, while 21600 is the 6 h of the new request.
      EXPECT_EQ(LastAudit(ParsedOrg(org),
                          "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
                fmt::format("user:{} tech.mint.overlimit.replaced {} {{\"kid\": \"{}\", "
                            "\"lifetime_s\": 21600}}",
                            user, first->approval, kid));
    } else {
      // lockOverLimit already expired the lapsed row and returned no id for it, so openOverLimit
      // had nothing to report or audit.
      EXPECT_TRUE(second->replaced.empty());
      EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
    }
  }
}

// Two first requests with no row to lock: the later insert waits on the
// unique index, inserts nothing and answers the winner's id.
TEST_F(TechOverLimitTest, TwoFirstRequestsMeetAtTheIndex) {
  // filed tells the main thread that the first insert is done but not committed; release lets that
  // transaction end.
  std::promise<void> filed, release;
  std::shared_future<void> release_f = release.get_future().share();
  Result<OverLimitFiled> a, b;
  std::thread first([&] {
    OverLimitFiled got;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      got = KORVEL_TRY(openOverLimit(ctx, tx, ParsedOrg(org), ParsedKey(kid), ParsedPerson(user),
                                     hours(4), now, Subject(hours(4))));
      // Signalled inside the callback, so the new row is still invisible to other transactions
      // while this thread waits.
      filed.set_value();
      release_f.wait();
      return Ok();
    });
    a = st ? Result<OverLimitFiled>(got) : Result<OverLimitFiled>(Fail(st.error()));
  });
  filed.get_future().wait();
  // Its locking read can't see the uncommitted row, so it goes on to insert and blocks at the
  // index.
  std::thread second([&] { b = Open(hours(4), now); });
  // Hold the first open until the second waits on the index.
  bool waiting = false;
  // Polls for up to 5 s (200 times 25 ms) until a database session running InsertOverLimit waits
  // on a lock. Without this the first could commit early, and the second would find its row by the
  // ordinary read.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = Count(
                  "FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
                  "'Lock' AND query LIKE "
                  "'%name: InsertOverLimit%'") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Release and join come before any assertion, even when no wait was seen: a failed ASSERT
  // returns at once, and destroying a thread that is still joinable ends the process.
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(a->created);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->approval, a->approval);
  EXPECT_TRUE(b->replaced.empty());
  // Both calls reached the insert, yet one row exists.
  EXPECT_EQ(Rows(), 1);
}

// Even the org's sole Admin, whose own tech device they may approve,
// never approves their own over-limit mint.
TEST_F(TechOverLimitTest, SoleAdminCantApproveTheirOwnOverLimitMint) {
  // With the admin role bound, the refusal below can't be put down to a missing role.
  Bind(ParsedOrg(org), ParsedPerson(user), "admin");
  Result<OverLimitFiled> filed = Open(hours(8), now);
  ASSERT_TRUE(filed) << filed.error().text();
  auto key = protocol::testing::RandomEd25519();
  // The request has the right verb, approval and org id, so being one's own approver is the only
  // thing left to refuse.
  Result<protocol::Envelope> env = protocol::Seal(
      *key, "dev-req",
      fmt::format(R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"{}"}}}})",
                  org, filed->approval),
      true);
  ASSERT_TRUE(env) << env.error().text();
  // The approver's text has the same form as requested_by, "user:" and the person's id, and here
  // it is the same person.
  TechApproved got = TechApprove(core, ctx, ParsedOrg(org), filed->approval, "user:" + user,
                                 ToBytes(env->Marshal()));
  EXPECT_EQ(got.kind, Text(kOverLimitKind));
  EXPECT_EQ(testing::Err(got.err), "refused by policy: a tech can't approve their own request");
  // A refused approval stays open for somebody else to decide.
  EXPECT_EQ(StateOf(filed->approval), "pending");
}

// The check reads only its arguments, so this test needs no fixture or database.
TEST(OverLimitDecision, ChecksTheApproversSignedRequest) {
  auto key = protocol::testing::RandomEd25519();
  auto seal = [&](std::string body) {
    Result<protocol::Envelope> env = protocol::Seal(*key, "dev-req", body, true);
    // A failed seal yields empty bytes, which the check takes for the instance operator. No sealed
    // case expects that text, so such a failure shows up as a mismatch.
    return env ? ToBytes(env->Marshal()) : Bytes{};
  };
  auto approve = [&](std::string_view op, std::string_view org, std::string_view verb,
                     std::string_view approval) {
    return seal(fmt::format(R"({{"op":"{}","org":"{}","verb":"{}","args":{{"approval":"{}"}}}})",
                            op, org, verb, approval));
  };
  // The three texts stand for the three stages in order: unparsed for reading the request, other
  // for op, verb and approval, named for the org.
  const std::string named =
      "refused by policy: the signer takes an over-limit approval only from a request that names "
      "the org by its id: approve it with --org org_acme";
  const std::string other = "refused by policy: the signed request isn't `tech approve` of apr_1";
  const std::string unparsed = "refused by policy: the approval's signed request doesn't parse: ";
  struct Case {
    const char* name;
    Bytes request;
    std::string want;  // exact, or the prefix `unparsed`
  };
  // Each failing case spoils one thing. In the oversized one the padding is legal JSON whitespace:
  // without the size limit the body would read as an empty object and end in the other refusal.
  const Case cases[] = {
      {"by an Admin, naming the org by id", approve("admin", "org_acme", "tech approve", "apr_1"),
       "ok"},
      {"the instance operator",
       {},
       "refused by policy: an over-limit mint needs an Admin's or Owner's signed `tech approve` "
       "(the signer checks it): the instance operator can't approve one"},
      {"not an envelope", ToBytes("tech approve apr_1"), unparsed},
      {"over the request size", seal(std::string(70000, ' ') + "{}"), unparsed},
      {"body isn't an object", seal(R"("tech approve")"), unparsed},
      {"approval isn't a string",
       seal(R"({"op":"admin","org":"org_acme","verb":"tech approve","args":{"approval":1}})"),
       unparsed},
      {"another op", approve("device", "org_acme", "tech approve", "apr_1"), other},
      {"another verb", approve("admin", "org_acme", "tech deny", "apr_1"), other},
      {"another approval", approve("admin", "org_acme", "tech approve", "apr_2"), other},
      {"the org by its handle", approve("admin", "acme", "tech approve", "apr_1"), named},
      {"no org", seal(R"({"op":"admin","verb":"tech approve","args":{"approval":"apr_1"}})"),
       named},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::string got = testing::Err(overLimitDecision(t.request, ParsedOrg("org_acme"), "apr_1"));
    if (t.want == unparsed) {
      // The parser's own message follows the prefix; it must be present, but its words aren't
      // fixed here.
      EXPECT_TRUE(got.starts_with(unparsed) && got.size() > unparsed.size()) << got;
    } else {
      EXPECT_EQ(got, t.want);
    }
  }
}

TEST_F(TechOverLimitTest, AdminGuardWantsTheOrgByIdForOverLimitApprovals) {
  auto file = [&](std::string_view kind) {
    std::string id = NewID("apr");
    // Inserted directly, since the filing code makes only over-limit rows and the guard needs
    // another kind to compare. The subject can omit lifetime_s because the guard looks only at the
    // kind.
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES ('{}', '{}', "
        "'{}', '{{\"kid\": \"{}\", \"user\": \"{}\"}}', 'user:{}')",
        id, org, kind, kid, user, user));
    return id;
  };
  std::string overlimit = file("tech-mint-overlimit"), device = file("tech-device");
  std::string handle = HandleOf(ParsedOrg(org));
  struct Case {
    const char* name;
    std::string approval, named;
    bool refused;
  };
  // Only an over-limit approval with something other than the id is refused, and an empty name
  // counts as other. The unknown approval passes because its read fails.
  const Case cases[] = {
      {"over-limit, named by id", overlimit, org, false},
      {"over-limit, named by handle", overlimit, handle, true},
      {"over-limit, named by nothing", overlimit, "", true},
      {"tech device, named by handle", device, handle, false},
      {"unknown approval, named by handle", "apr_missing", handle, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(testing::Err(OverLimitNamedByID(core, ctx, ParsedOrg(org), t.approval, t.named)),
              t.refused ? fmt::format("refused by policy: the signer takes an over-limit approval "
                                      "only from a request that names the org by its id: approve "
                                      "it with --org {} (a current CLI does this itself)",
                                      org)
                        : "ok");
  }
}

TEST_F(TechOverLimitTest, SoleAdminCountsDistinctAdminsAndAdminRules) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;  // "<who>:<role>", who is "me" or "other<N>"
    std::vector<std::string> rule_roles;
    int64_t people;
    std::string reason;
  };
  // One person with two roles counts once, and a rule that grants tech doesn't count at all. The
  // last case also has an Admin rule, which fixes the order: the wrong person is reported before
  // the rule.
  const Case cases[] = {
      {"the sole Admin, no rules", {"me:admin"}, {}, 1, ""},
      {"the sole Owner and Admin at once, a tech rule",
       {"me:owner", "me:admin", "other1:tech"},
       {"tech"},
       1,
       ""},
      {"two Owners, no Admin",
       {"other1:owner", "other2:owner"},
       {},
       2,
       "this org has 2 people with Admin or Owner: another Admin approves it"},
      {"no Admin at all",
       {"me:tech"},
       {},
       0,
       "this org has 0 people with Admin or Owner: another Admin approves it"},
      {"the one Admin, a rule granting Admin",
       {"me:admin"},
       {"admin"},
       1,
       "1 trust rule(s) grant Admin here (decision 203): an Admin from the rule approves it"},
      {"another person is the one Admin",
       {"other1:admin"},
       {"admin"},
       1,
       "the requester isn't this org's Admin"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // A new org for each case keeps bindings and rules from adding up.
    OrgID o = SeedOrg();
    std::string me = SeedUser(o).Text();
    std::map<std::string, std::string> others;
    for (const std::string& b : t.roles) {
      // "other1:tech" splits at the colon into the person other1 and the role tech.
      std::string who = b.substr(0, b.find(':')), role = b.substr(b.find(':') + 1);
      // A label is seeded at its first use, so repeating it in a case would mean the same person
      // again.
      if (who != "me" && !others.contains(who)) others[who] = SeedUser(o);
      Bind(o, ParsedPerson(who == "me" ? me : others[who]), role);
    }
    // Serial() in the id tells apart rules that are otherwise alike.
    for (const std::string& role : t.rule_roles)
      Sql(fmt::format(
          "INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) VALUES "
          "('{}', 'r{}', 'https://idp.example', 'c1', 'staff', '{}')",
          o, Serial(), role));
    SoleAdminAnswer got;
    ASSERT_TRUE(core.DB->InOrg(ctx, o, [&](store::Tx& tx) -> Status {
      got = KORVEL_TRY(soleAdmin(ctx, tx, ParsedPerson(me)));
      return Ok();
    }));
    EXPECT_EQ(got.people, t.people);
    EXPECT_EQ(got.reason, t.reason);
  }
}

}  // namespace tech_overlimit_test
}  // namespace korvel::core
