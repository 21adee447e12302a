#include "core/stepup/stepup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_sso_fixture.h"
#include "core/people/sso_roles.h"
#include "core/service/errors.h"
#include "core/stepup/stepup_batch.h"
#include "core/stepup/test_stepup_fixture.h"
#include "store/db/stepup.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using namespace std::chrono_literals;
using testing::PeopleFixture;
using testing::SSOFixture;
using testing::StepUpFixture;
namespace db = store::db;

class StepUpRowsTest : public PeopleFixture {
 protected:
  void Ticket(const std::string& id, std::string_view verb, Time expires) {
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      return db::InsertStepUpTicket(ctx, tx,
                                    {.id = id,
                                     .nonce = RandomBytes(32),
                                     .session_id = std::string(64, 'a'),
                                     .kid = "kid-1",
                                     .org_id = ParsedOrg("org_x"),
                                     .verb = std::string(verb),
                                     .args_hash = "h",
                                     .expires_at = expires});
    }));
  }
  // A batch's item, open and done rows, all running until `until`.
  void BatchRows(const std::string& ticket, Time until) {
    std::string u = TS(until);
    Sql(fmt::format(
        "INSERT INTO stepup_batch_items (ticket, idx, verb, args_hash, run_until) VALUES "
        "('{0}', 1, 'device rm', 'h1', '{1}'), ('{0}', 2, 'device rm', 'h2', '{1}');"
        "INSERT INTO stepup_batch_open (ticket, session_id, kid, org_id, run_until) VALUES "
        "('{0}', 'sid', 'kid-1', 'org_x', '{1}');"
        "INSERT INTO stepup_batch_done (ticket, idx, run_until) VALUES ('{0}', 1, '{1}')",
        ticket, u));
  }
  int64_t Rows(const std::string& ticket) {
    return Count(fmt::format("FROM stepup_tickets WHERE id = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_items WHERE ticket = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_open WHERE ticket = '{}'", ticket)) +
           Count(fmt::format("FROM stepup_batch_done WHERE ticket = '{}'", ticket));
  }
};

TEST_F(StepUpRowsTest, PurgeDropsWhatExpiredBeforeNow) {
  Ticket("stu_old", "device rm", now - 1us);
  Ticket("stu_now", "device rm", now);  // expires now: not before now, kept
  Ticket("stu_batch_old", "batch", now - 1s);
  BatchRows("stu_batch_old", now - 1us);
  BatchRows("stu_batch_now", now);
  ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) { return purgeStepUps(core, ctx, tx); }));
  EXPECT_EQ(Rows("stu_old"), 0);
  EXPECT_EQ(Rows("stu_now"), 1);
  EXPECT_EQ(Rows("stu_batch_old"), 0);
  EXPECT_EQ(Rows("stu_batch_now"), 4);  // two items, open, one done
}

TEST_F(StepUpRowsTest, VoidBatchTakesEveryRowOfThatBatchOnly) {
  Ticket("stu_b1", "batch", now + 60s);
  BatchRows("stu_b1", now + 300s);
  Ticket("stu_b2", "batch", now + 60s);
  BatchRows("stu_b2", now + 300s);
  Ticket("stu_single", "device rm", now + 60s);
  ASSERT_EQ(Rows("stu_b1"), 5);
  for (const char* id : {"stu_b1", "stu_single"})
    ASSERT_TRUE(core.DB->Unscoped(ctx, [&](store::Tx& tx) { return voidBatch(ctx, tx, id); }));
  EXPECT_EQ(Rows("stu_b1"), 0);
  EXPECT_EQ(Rows("stu_b2"), 5);
  EXPECT_EQ(Rows("stu_single"), 1);  // not a batch's ticket
}

TEST_F(StepUpRowsTest, OwnerOfCountsADirectOwnerBindingOnly) {
  OrgID org = SeedOrg();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> bindings;  // role, source
    bool want;
  } cases[] = {
      {"direct owner", {{"admin", "direct"}, {"owner", "direct"}}, true},
      {"owner by a rule", {{"owner", "oidc-rule:r1"}}, false},
      {"direct admin", {{"admin", "direct"}}, false},
      {"no binding", {}, false},
  };
  for (const Case& c : cases) {
    std::string user = SeedUser(org).Text();
    for (auto [role, source] : c.bindings) Bind(org, ParsedPerson(user), role, source);
    Result<bool> got = ownerOf(core, ctx, org, ParsedPerson(user));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

class StepUpSSOTest : public SSOFixture {
 protected:
  void SetUp() override {
    SSOFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    sso.TrustRule(ParsedOrg(org), "r1", "staff", "viewer");
    user = SeedUser(ParsedHome(org));
  }
  Result<StepUpSSO> Check(std::string_view token, std::string_view sess_sub = "") {
    return stepUpSSO(core, ctx, ParsedOrg(org), ParsedOrg(org), ParsedPerson(user),
                     HomeAskKind::kAdmin, token,
                     {.issuer = sess_sub.empty() ? "" : sso.idp.base(), .subject = sess_sub});
  }
  std::string Text(const Result<StepUpSSO>& r) { return r ? "" : r.error().text(); }
  std::vector<std::string> RuleBindings() {
    std::string v = Value(fmt::format(
        "SELECT coalesce(string_agg(role || '/' || source, ',' ORDER BY role), '') FROM "
        "role_bindings WHERE org_id = '{}' AND user_id = '{}' AND source <> 'direct'",
        org, user));
    if (v.empty()) return {};
    return {v};
  }
  std::string org, user;
};

TEST_F(StepUpSSOTest, WithoutLinkedIdentitiesOnlyDirectRolesCount) {
  Bind(ParsedOrg(org), ParsedPerson(user), "admin");
  Bind(ParsedOrg(org), ParsedPerson(user), "viewer", "oidc-rule:r1");
  // The token isn't looked at: it would not verify.
  for (std::string_view token : {"", "not-a-token"}) {
    Result<StepUpSSO> r = Check(token);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Roles, std::vector<Role>{Role::kAdmin});
    EXPECT_TRUE(r->Rules.empty());
  }
}

TEST_F(StepUpSSOTest, ADirectOwnerNeedsNoToken) {
  sso.Link(ParsedPerson(user), "u1");
  Bind(ParsedOrg(org), ParsedPerson(user), "owner");
  Result<StepUpSSO> r = Check("");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Roles, std::vector<Role>{Role::kOwner});
}

TEST_F(StepUpSSOTest, Refusals) {
  sso.Link(ParsedPerson(user), "u1");
  sso.Link(ParsedPerson(user), "u2");
  Bind(ParsedOrg(org), ParsedPerson(user), "admin");
  EXPECT_EQ(Text(Check("")),
            "refused by policy: step-up: this person signs in with SSO, so each step-up carries a "
            "fresh access token from their organization (decision 202)");
  EXPECT_EQ(Text(Check(sso.Token("someone-else"))),
            "refused by policy: step-up SSO: the token is for another identity than this person's");
  EXPECT_EQ(Text(Check(sso.Token("u2"), "u1")),
            "refused by policy: step-up SSO: the token is for another of this person's identities "
            "than the one the session signed in with");
  Result<StepUpSSO> bad = Check("not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrRefused));
  EXPECT_TRUE(bad.error().text().starts_with("refused by policy: step-up SSO: ")) << Text(bad);
  // An expired token is refused too.
  std::string token = sso.Token("u1");
  now += 1h;
  EXPECT_TRUE(Text(Check(token, "u1")).starts_with("refused by policy: step-up SSO: "));
}

TEST_F(StepUpSSOTest, AFreshTokenResyncsTheRuleRoles) {
  sso.Link(ParsedPerson(user), "u1");
  Bind(ParsedOrg(org), ParsedPerson(user), "admin");
  Result<StepUpSSO> r = Check(sso.Token("u1"), "u1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Roles, (std::vector<Role>{Role::kAdmin, Role::kViewer}));
  ASSERT_EQ(r->Rules.size(), 1u);
  EXPECT_EQ(r->Rules[0].id, "r1");
  EXPECT_EQ(RuleBindings(), std::vector<std::string>{"viewer/oidc-rule:r1"});

  // A token the org's rules no longer give a role: the step-up passes and
  // the rule's role is gone.
  Result<StepUpSSO> dropped = Check(sso.Token("u1", R"(["elsewhere"])"), "u1");
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(dropped->Roles, std::vector<Role>{Role::kAdmin});
  EXPECT_TRUE(dropped->Rules.empty());
  EXPECT_TRUE(RuleBindings().empty());
}

// Each field as its 4-byte big-endian length and its bytes, label first,
// written out by hand.
std::string StepUpFramed(const std::vector<std::string>& fields) {
  std::string buf;
  for (const std::string& f : fields) {
    uint32_t n = static_cast<uint32_t>(f.size());
    for (int shift : {24, 16, 8, 0}) buf.push_back(static_cast<char>((n >> shift) & 0xff));
    buf += f;
  }
  return buf;
}

TEST(StepUpChallenge, NineLengthPrefixedFields) {
  Bytes nonce = RandomBytes(32);
  std::string sid = SessionID("tok");
  Time exp = FromUnixSeconds(1700000000);
  const std::string kid = "kaaaaaaaaaaaaaaaaaaaaaaaaab";
  const KeyID key = ParsedKey(kid);
  const OrgID org = ParsedOrg("org_a");
  Digest got = StepUpChallenge("stu_1", nonce, sid, key, org,
                               {.verb = "device revoke", .args_hash = "h1"}, exp);
  EXPECT_EQ(got,
            Sha256(StepUpFramed({"korvel/1/stepup", "stu_1", std::string(AsText(nonce)), sid, kid,
                                 "org_a", "device revoke", "h1", "2023-11-14T22:13:20Z"})));
  // A fraction of a second doesn't reach the challenge.
  EXPECT_EQ(
      StepUpChallenge("stu_1", nonce, sid, key, org, {.verb = "device revoke", .args_hash = "h1"},
                      exp + std::chrono::microseconds(900000)),
      got);
  // The batch challenge has the batch hash where the verb and args were.
  EXPECT_EQ(StepUpChallengeBatch("stu_1", nonce, sid, key, org, "bh", exp),
            Sha256(StepUpFramed({"korvel/1/stepup-batch", "stu_1", std::string(AsText(nonce)), sid,
                                 kid, "org_a", "bh", "2023-11-14T22:13:20Z"})));
}

class StepUpTicketTest : public StepUpFixture {
 protected:
  Result<StepUpTicket> Issue(const Sess& s, std::string_view verb = "device revoke",
                             std::string_view args = "h1") {
    return IssueStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                       {.verb = verb, .args_hash = args}, "revoke the laptop");
  }
  Result<std::vector<Role>> Verify(const Sess& s, const StepUpProof* p,
                                   std::string_view verb = "device revoke",
                                   std::string_view args = "h1") {
    return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), verb, args, p);
  }
  StepUpProof Proof(const Sess& s, const StepUpTicket& t, std::string sso = "") {
    return {.ticket = t.Ticket, .assertion = {stepup.Sign(s, t)}, .sso_token = std::move(sso)};
  }
};

TEST_F(StepUpTicketTest, IssueStoresTheTicketItsChallengeCovers) {
  Sess s = stepup.Seed();
  now = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::microseconds(999999);
  Result<StepUpTicket> t = Issue(s);
  ASSERT_TRUE(t) << stepup.Text(t);
  EXPECT_TRUE(t->Ticket.starts_with("stu_"));
  EXPECT_EQ(t->Ticket.size(), 30u);
  EXPECT_EQ(t->ExpiresAt, std::chrono::floor<std::chrono::seconds>(now) + 120s);
  EXPECT_EQ(t->Org, s.org);
  EXPECT_EQ(t->Verb, "device revoke");
  EXPECT_EQ(t->ArgsHash, "h1");
  EXPECT_FALSE(t->SSO);
  EXPECT_EQ(t->Summary, "revoke the laptop");
  EXPECT_EQ(t->Challenge.size(), 43u);
  std::string js = json::Marshal(*t);
  EXPECT_TRUE(js.starts_with(R"({"ticket":")")) << js;
  EXPECT_EQ(js.find("items"), std::string::npos) << js;
  EXPECT_EQ(js.find("run_until"), std::string::npos) << js;

  db::StepupTicket row = stepup.BurnRow(t->Ticket);
  EXPECT_EQ(row.session_id, SessionID(s.token));
  EXPECT_EQ(row.kid, s.kid);
  EXPECT_EQ(row.nonce.size(), 32u);
  EXPECT_EQ(row.expires_at, t->ExpiresAt);
  EXPECT_EQ(t->Challenge,
            B64UrlEncode(StepUpChallenge(
                row.id, row.nonce, row.session_id, ParsedKey(row.kid), ParsedOrg(row.org_id),
                {.verb = row.verb, .args_hash = row.args_hash}, row.expires_at)));
}

TEST_F(StepUpTicketTest, IssueAdvisesAnSSOTokenUnlessADirectOwner) {
  struct Case {
    const char* name;
    const char* role;
    const char* rule_role;  // also bound through a rule when set
    bool linked;
    bool want;
  } cases[] = {
      {"no identity", "admin", nullptr, false, false},
      {"identity, admin", "admin", nullptr, true, true},
      {"identity, direct owner", "owner", nullptr, true, false},
      {"identity, owner by a rule only", "admin", "owner", true, true},
  };
  for (const Case& c : cases) {
    Sess s = stepup.Seed(c.role, c.linked ? "sub-" + std::to_string(Serial()) : "");
    if (c.rule_role) Bind(ParsedOrg(s.org), ParsedPerson(s.user), c.rule_role, "oidc-rule:r1");
    Result<StepUpTicket> t = Issue(s);
    ASSERT_TRUE(t) << c.name << ": " << stepup.Text(t);
    EXPECT_EQ(t->SSO, c.want) << c.name;
  }
}

TEST_F(StepUpTicketTest, BugSubmitWhileOffIsRefusedBeforeTheSession) {
  int64_t tickets = Count("FROM stepup_tickets");
  Result<StepUpTicket> off =
      IssueStepUp(core, ctx, "no-such-token", ParsedKey("kunknownkeyaaaaaaaaaaaaaaaa"),
                  ParsedOrg("org_none"), {.verb = "bug submit", .args_hash = "h"}, "");
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), kErrBugsOff));
  EXPECT_TRUE(Is(off.error(), kErrRefused));
  EXPECT_EQ(off.error().text(),
            "refused by policy: bug reports aren't switched on for this instance (not_enabled): "
            "save the report and send it later");
  EXPECT_EQ(Count("FROM stepup_tickets"), tickets);
  core.Bugs.SubmitEnabled = true;
  Sess s = stepup.Seed();
  EXPECT_TRUE(Issue(s, "bug submit"));
  // Other verbs never look at the switch.
  core.Bugs.SubmitEnabled = false;
  EXPECT_TRUE(Issue(s, "device revoke"));
  EXPECT_EQ(
      stepup.Text(IssueStepUp(core, ctx, "no-such-token", ParsedKey("kunknownkeyaaaaaaaaaaaaaaaa"),
                              ParsedOrg(s.org), {.verb = "device revoke", .args_hash = "h"}, "")),
      "refused by policy: no such session");
}

TEST_F(StepUpTicketTest, AVerifiedTicketAuditsStampsAndIsGone) {
  Sess s = stepup.Seed();
  Result<StepUpTicket> t = Issue(s);
  ASSERT_TRUE(t) << stepup.Text(t);
  StepUpProof p = Proof(s, *t);
  now += 119s;
  Result<std::vector<Role>> roles = Verify(s, &p);
  ASSERT_TRUE(roles) << stepup.Text(roles);
  EXPECT_EQ(*roles, std::vector<Role>{Role::kAdmin});
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup", "subject"), "device revoke");
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup", "actor"), "user:" + s.user);
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup", "detail::text"),
            fmt::format(R"({{"kid": "{}", "sso": false, "ticket": "{}"}})", s.kid, t->Ticket));
  db::Session row = stepup.SessionRow(s);
  EXPECT_EQ(row.passkey_at, now);
  EXPECT_EQ(row.passkey_cred, stepup.authn.at(s.user)->credential_id());
  EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0);

  // The same proof again, by any request, finds nothing.
  EXPECT_EQ(stepup.Text(Verify(s, &p)),
            "refused by policy: step-up: unknown or already used ticket");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'stepup'", s.org)), 1);
}

TEST_F(StepUpTicketTest, MissingProof) {
  Sess s = stepup.Seed();
  const std::string want =
      "step-up required: device revoke needs a step-up (decision 201): ask for a ticket "
      "(/v1/admin/auth/stepup) and send the passkey assertion with the request";
  StepUpProof empty{.idx = 2};  // an index without a ticket is no proof either
  const StepUpProof* proofs[] = {nullptr, &empty};
  for (const StepUpProof* p : proofs) {
    Result<std::vector<Role>> r = Verify(s, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrStepUpRequired));
    EXPECT_FALSE(Is(r.error(), kErrRefused));
    EXPECT_EQ(r.error().text(), want);
  }
}

// Each case gets a fresh ticket; whatever the refusal, the ticket is burnt.
TEST_F(StepUpTicketTest, RefusalsInOrderBurnTheTicket) {
  Sess s = stepup.Seed();
  Sess other_device = stepup.SessionOf(s);
  Sess stranger = stepup.Seed("admin", "", ParsedOrg(s.org));
  OrgID other_org = SeedOrg();
  Bind(other_org, ParsedPerson(s.user), "admin");
  struct Case {
    const char* name;
    std::function<Result<std::vector<Role>>(const StepUpTicket&, StepUpProof&)> run;
    std::string want;
  } cases[] = {
      {"at the expiry",
       [&](const StepUpTicket& t, StepUpProof& p) {
         now = t.ExpiresAt;
         return Verify(s, &p);
       },
       "refused by policy: step-up: the ticket expired"},
      {"another device key's session",
       [&](const StepUpTicket&, StepUpProof& p) { return Verify(other_device, &p); },
       "refused by policy: step-up: the ticket is another session's, device's or org's"},
      {"another org",
       [&](const StepUpTicket&, StepUpProof& p) {
         return VerifyStepUp(core, ctx, s.token, ParsedKey(s.kid), other_org, "device revoke", "h1",
                             &p);
       },
       "refused by policy: step-up: the ticket is another session's, device's or org's"},
      {"changed arguments",
       [&](const StepUpTicket&, StepUpProof& p) { return Verify(s, &p, "device revoke", "h2"); },
       "refused by policy: step-up: the ticket is for another action (device revoke)"},
      {"another verb",
       [&](const StepUpTicket&, StepUpProof& p) { return Verify(s, &p, "role bind", "h1"); },
       "refused by policy: step-up: the ticket is for another action (device revoke)"},
      {"a stranger's passkey",
       [&](const StepUpTicket& t, StepUpProof& p) {
         p.assertion.text = stepup.Sign(stranger, t);
         return Verify(s, &p);
       },
       "refused by policy: step-up: the passkey is another person's"},
  };
  for (const Case& c : cases) {
    Time start = now;
    Result<StepUpTicket> t = Issue(s);
    ASSERT_TRUE(t) << c.name << ": " << stepup.Text(t);
    StepUpProof p = Proof(s, *t);
    Result<std::vector<Role>> r = c.run(*t, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrRefused)) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(stepup.StepUpRows(t->Ticket), 0) << c.name;
    now = start;
  }

  // A session revoked after the issue: the session's own refusal.
  Sess gone = stepup.SessionOf(s);
  Result<StepUpTicket> g = Issue(gone);
  ASSERT_TRUE(g);
  StepUpProof gp = Proof(gone, *g);
  Sql(fmt::format("UPDATE sessions SET revoked_at = now() WHERE id = '{}'", SessionID(gone.token)));
  EXPECT_EQ(stepup.Text(Verify(gone, &gp)),
            "refused by policy: session_revoked: the session was ended or revoked");
  EXPECT_EQ(stepup.StepUpRows(g->Ticket), 0);

  // An assertion over another challenge is the verifier's refusal.
  Result<StepUpTicket> a = Issue(s), b = Issue(s);
  ASSERT_TRUE(a && b);
  StepUpProof crossed{.ticket = a->Ticket, .assertion = {stepup.Sign(s, *b)}};
  Result<std::vector<Role>> r = Verify(s, &crossed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrRefused));
  EXPECT_TRUE(r.error().text().starts_with("refused by policy: step-up: ")) << stepup.Text(r);
  EXPECT_EQ(stepup.SessionRow(s).passkey_at, Time{});  // nothing stamped
}

TEST_F(StepUpTicketTest, ABatchTicketSentAsASingleWrite) {
  Sess s = stepup.Seed();
  Sess other = stepup.SessionOf(s);
  const std::string want =
      "refused by policy: step-up: the ticket is a batch's: send its items with their index";
  BatchItem items[] = {{.Verb = "device revoke", .ArgsHash = "a", .Role = "admin"},
                       {.Verb = "device revoke", .ArgsHash = "b", .Role = "admin"}};
  // From the batch's own session: every row of the batch goes.
  Result<StepUpTicket> own =
      IssueBatchStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), items);
  ASSERT_TRUE(own) << stepup.Text(own);
  StepUpProof p{.ticket = own->Ticket, .assertion = {stepup.Sign(s, *own)}};
  EXPECT_EQ(stepup.Text(Verify(s, &p)), want);
  EXPECT_EQ(stepup.StepUpRows(own->Ticket), 0);
  // From another session: the ticket is burnt, its items stay (and can't open).
  Result<StepUpTicket> theirs =
      IssueBatchStepUp(core, ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org), items);
  ASSERT_TRUE(theirs);
  StepUpProof q{.ticket = theirs->Ticket};
  EXPECT_EQ(stepup.Text(Verify(other, &q)), want);
  EXPECT_EQ(stepup.StepUpRows(theirs->Ticket), 2);
}

TEST_F(StepUpTicketTest, ConcurrentPresentationsOneGetsTheTicket) {
  Sess s = stepup.Seed();
  Result<StepUpTicket> t = Issue(s);
  ASSERT_TRUE(t);
  StepUpProof p = Proof(s, *t);
  std::atomic<int> passed{0}, unknown{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      Result<std::vector<Role>> r = Verify(s, &p);
      if (r) ++passed;
      if (!r && r.error().text() == "refused by policy: step-up: unknown or already used ticket")
        ++unknown;
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(unknown.load(), 5);
}

TEST_F(StepUpTicketTest, AnSSOPersonAddsAFreshTokenOfTheirSession) {
  Sess s = stepup.Seed("admin", "u1");
  sso.TrustRule(ParsedOrg(s.org), "r1", "staff", "tech");
  Result<StepUpTicket> t = Issue(s);
  ASSERT_TRUE(t) << stepup.Text(t);
  EXPECT_TRUE(t->SSO);
  StepUpProof bare = Proof(s, *t);
  EXPECT_EQ(stepup.Text(Verify(s, &bare)),
            "refused by policy: step-up: this person signs in with SSO, so each step-up carries "
            "a fresh access token from their organization (decision 202)");

  t = Issue(s);
  ASSERT_TRUE(t);
  StepUpProof with = Proof(s, *t, sso.Token("u1"));
  Result<std::vector<Role>> roles = Verify(s, &with);
  ASSERT_TRUE(roles) << stepup.Text(roles);
  EXPECT_EQ(*roles, (std::vector<Role>{Role::kAdmin, Role::kTech}));
  EXPECT_EQ(stepup.AuditField(ParsedOrg(s.org), "stepup", "detail->>'sso'"), "true");
}

}  // namespace
}  // namespace korvel::core
