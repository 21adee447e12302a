/*
 * Exercises the decisions on tech devices and over-limit mints: approving, denying, revoking,
 * blocking, unblocking and releasing. The approval tests mostly start from a real registration
 * filed by Registered and decide it through Approve, while the revoke and release tests write
 * their rows straight into the database. Results are read back from the returned kind and error
 * text, the device and approval rows, the audit lines and the collected notices. Refusals are
 * expected to leave the device as it was. Source switches whether a home org's rows or its signed
 * word decide for that org's people, so its place among the calls matters.
 */
#include "core/access/tech_decide.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/test_ids.h"
#include "core/access/owner_approval.h"
#include "core/core.h"
#include "core/identity/people.h"
#include "core/service/errors.h"
#include "core/stepup/test_techreg_fixture.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"

namespace korvel::core {
namespace tech_decide_test {
namespace {

using std::chrono::hours;
using testing::DeviceKey;

// Adds to the registration fixture what a decision needs: a request that waits, and readers for
// the approval row and the org's generation. Ids are spliced into the SQL text as they are, so
// pass only ids the tests made themselves.
class TechDecideTest : public testing::TechRegFixture {
 protected:
  // A tech of a new org whose computer registered and waits; the
  // approval id comes back in approval.
  struct Waiting {
    Sess tech;
    DeviceKey d;
    std::string approval;
  };
  // Goes through the real Register, so the device row and its approval belong together as they
  // would in use. The checks are EXPECT and not ASSERT because a gtest ASSERT can't be used in a
  // function that returns a value.
  Waiting Registered(std::string_view role = "tech") {
    Waiting w{.tech = stepup.Seed(role), .d = access.Device()};
    Result<TechResult> r = Register(w.tech, w.d);
    EXPECT_TRUE(r && r->Status == "pending") << stepup.Text(r);
    // After a failed registration the approval id stays empty, and the caller's own checks then
    // fail on it.
    if (r) w.approval = r->Approval;
    return w;
  }
  // Gives "state decided_by decision" in one text, with "-" for a part that is unset. The coalesce
  // calls are needed because joining a NULL with || makes the whole result NULL. A request decided
  // without signed bytes reads "denied user:adm -".
  std::string Approval(const std::string& id) {
    return Value(
        fmt::format("SELECT state || ' ' || coalesce(decided_by, '-') || ' ' || "
                    "coalesce(convert_from(decision, 'UTF8'), '-') FROM approvals WHERE id = '{}'",
                    id));
  }
  // The org must have a generations row already: stoll throws on text that isn't a number.
  int64_t Gen(const std::string& org) {
    return std::stoll(Value(fmt::format("SELECT gen FROM generations WHERE org_id = '{}'", org)));
  }
  // Writes the request directly, without a mint that asked for it. The state is left to the
  // column's default, which the cases read back as "pending". The subject names a fresh key, so a
  // test that needs a certain key must rewrite the subject afterwards. The doubled braces become
  // single ones in the JSON that fmt produces.
  std::string OverLimit(std::string_view org, const std::string& user, int64_t lifetime_s) {
    std::string id = NewID("apr");
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, expires_at) VALUES "
        "('{}', '{}', 'tech-mint-overlimit', "
        "'{{\"kid\":\"{}\",\"user\":\"{}\",\"lifetime_s\":{}}}', "
        "'user:{}', '{}')",
        id, org, NewKey(), user, lifetime_s, user, TS(now + hours(1))));
    return id;
  }
  // An approver's signed `tech approve` of id naming org.
  static Bytes ApproveRequest(std::string_view org, std::string_view id) {
    // The signing key is made here for one envelope and isn't registered to any seeded person.
    auto key = protocol::testing::RandomEd25519();
    Result<protocol::Envelope> env = protocol::Seal(
        *key, "dev-req",
        fmt::format(
            R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"{}"}}}})", org,
            id),
        true);
    EXPECT_TRUE(env) << testing::StepUpPart::Text(env);
    // If sealing failed, the caller gets empty bytes, which is also what the operator's case
    // passes to mean that there is no signed request.
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  // The default decision is a fixed JSON text, so a test can find the same bytes again in the
  // approval row. Over-limit mints pass a real sealed request instead, or none.
  TechApproved Approve(std::string_view org, const std::string& id, const std::string& actor,
                       const Bytes& decision = ToBytes(R"({"signed":"request"})")) {
    return TechApprove(core, ctx, ParsedOrg(org), id, actor, decision);
  }
};

// Follows one approval through everything it touches: the device row, the approval row, the
// generation, the audit and the notice. It then repeats the call to show that the second one
// changes nothing.
TEST_F(TechDecideTest, AnAdminApprovesAPendingDeviceOnce) {
  Waiting w = Registered();
  // Passing the tech's org seats the admin in that org; without it Seed makes a new org, and the
  // admin would have no say here.
  Sess admin = stepup.Seed("admin", "", ParsedOrg(w.tech.org));
  std::string by = "user:" + admin.user;
  // Read before the approval, because the check below is relative: the generation must have moved
  // up, by whatever amount.
  int64_t gen = Gen(w.tech.org);
  TechApproved a = Approve(w.tech.org, w.approval, by);
  ASSERT_TRUE(a.err) << stepup.Text(a.err);
  EXPECT_EQ(a.kind, "tech-device");
  // Row gives the status, who approved and a flag. The flag is false for a person's decision; the
  // registration tests see it true where an SSO rule approved the device.
  EXPECT_EQ(Row(ParsedOrg(w.tech.org), ParsedKey(w.d.kid), ParsedPerson(w.tech.user)),
            "approved " + by + " false");
  EXPECT_EQ(Approval(w.approval), "approved " + by + R"( {"signed":"request"})");
  EXPECT_GT(Gen(w.tech.org), gen);
  // The expected text depends on how jsonb prints: keys come sorted by length and then by bytes,
  // not in the order they were written. So "kid" (3) stands before "kind" and "user" (4 each). A
  // new key in the detail has to be put at its sorted place here.
  EXPECT_EQ(stepup.AuditField(ParsedOrg(w.tech.org), "tech.approve",
                              "actor || ' ' || subject || ' ' || detail::text"),
            fmt::format(R"({} {} {{"kid": "{}", "kind": "tech-device", "user": "{}"}})", by,
                        w.approval, w.d.kid, w.tech.user));
  // Comparing the whole vector also proves that exactly one notice went out.
  EXPECT_EQ(notices, std::vector<std::string>{fmt::format(
                         "{} tech-device-approved {} approved tech device {} of {}", w.tech.org, by,
                         w.d.kid, personLabel(core, ctx, NamedPerson(w.tech.user)))});

  // The device check comes first: the second attempt names the status.
  notices.clear();
  // By now the approval row is decided too, so checking that row first would have given the
  // "expired or was already decided" text. The kind is filled in even though the call is refused.
  TechApproved again = Approve(w.tech.org, w.approval, by);
  EXPECT_EQ(again.kind, "tech-device");
  EXPECT_EQ(stepup.Text(again.err),
            fmt::format("refused by policy: approval {}'s tech device is approved, not pending: a "
                        "revoked one comes back through tech release, then a new register and "
                        "approval (decision 508)",
                        w.approval));
  EXPECT_TRUE(notices.empty());
}

// An approve and a deny of one request at once: the approval row is taken
// first by both, so one decides and the other is refused, never a deadlock
// (with the old order, 30 rounds deadlocked several times).
TEST_F(TechDecideTest, AnApproveAndADenyAtOnceEndWithOneDecision) {
  // A single round could pass by luck of timing. Each round registers in a new org, so no round
  // meets the rows of an earlier one.
  for (int round = 0; round < 30; ++round) {
    Waiting w = Registered();
    Sess a1 = stepup.Seed("admin", "", ParsedOrg(w.tech.org));
    Sess a2 = stepup.Seed("admin", "", ParsedOrg(w.tech.org));
    TechApproved approved;
    Answered<std::string> denied;
    // Holds both threads until the two have arrived, so that the calls start as close together as
    // possible and really compete for the approval row.
    std::barrier go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      approved = Approve(w.tech.org, w.approval, "user:" + a1.user);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      denied = DenyApproval(core, ctx, ParsedOrg(w.tech.org), w.approval, "user:" + a2.user, false);
    });
    // Both results are written by the threads without a lock, so they may be read only after the
    // joins.
    ta.join();
    tb.join();
    // Exactly one of the two must have succeeded. Equal values would mean that both decided or
    // both failed, for example through a database error.
    ASSERT_NE(approved.err.has_value(), denied.err.has_value())
        << stepup.Text(approved.err) << " / " << stepup.Text(denied.err);
    // Takes the error of whichever side lost. A deadlock reported by the database wouldn't count
    // as a refusal, so the check on the kind of error matters here.
    const Error& lost = approved.err ? denied.err.error() : approved.err.error();
    EXPECT_TRUE(Is(lost, kErrRefused)) << lost.text();
    // Six characters tell the two states apart: "approved user:..." is cut to "approv", while
    // "denied" fits whole. The stored state must agree with the side that reported success.
    EXPECT_EQ(Approval(w.approval).substr(0, 6), approved.err ? "approv" : "denied");
  }
}

// Breaks one precondition at a time on an otherwise good request. Each case checks the exact
// refusal, and that the device row, the approval and the audit are what they were before the call.
TEST_F(TechDecideTest, WhatStopsAnApprovalLeavesTheDeviceAsItWas) {
  struct Case {
    std::string name;
    std::string want;  // {0} the approval id, {1} the key, {2} the person
    std::string row;   // the person's row afterwards
  } cases[] = {
      {"missing", "not found: approval apr_missing", "pending - false"},
      {"revoked",
       "refused by policy: approval {0}'s tech device is revoked, not pending: a revoked one comes "
       "back through tech release, then a new register and approval (decision 508)",
       "revoked user:x false"},
      {"gone", "refused by policy: approval {0}'s tech device is gone: its person registers again",
       "<none>"},
      {"expired", "refused by policy: approval {0} expired or was already decided",
       "pending - false"},
      {"anchor-use", "refused by policy: approval {0} is a anchor-use approval, not a tech one",
       "pending - false"},
  };
  for (const Case& c : cases) {
    // A new registration for each case, since the changes below spoil the rows for the next one.
    Waiting w = Registered();
    Sess admin = stepup.Seed("admin", "", ParsedOrg(w.tech.org));
    const std::string& org = w.tech.org;
    std::string id = w.approval;
    // The real request stays in place; only the id passed in names nothing. The device row can
    // therefore still be checked for "pending".
    if (c.name == "missing") id = "apr_missing";
    // Changes the device and leaves the approval pending, so the refusal has to come from the
    // device's status. The name user:x shows up again in the expected row.
    if (c.name == "revoked")
      Sql(
          fmt::format("UPDATE tech_devices SET status = 'revoked', approved_by = 'user:x' WHERE "
                      "org_id = '{}'",
                      org));
    if (c.name == "gone") Sql(fmt::format("DELETE FROM tech_devices WHERE org_id = '{}'", org));
    // Only the time moves into the past. The state column keeps saying "pending", which the last
    // check of the loop relies on.
    if (c.name == "expired")
      Sql(fmt::format("UPDATE approvals SET expires_at = '{}' WHERE id = '{}'", TS(now - hours(1)),
                      id));
    if (c.name == "anchor-use")
      Sql(fmt::format("UPDATE approvals SET kind = 'anchor-use' WHERE id = '{}'", id));
    // Counted after the setup and before the call, so that the registration's own audit line isn't
    // taken for one written by the refusal.
    int64_t lines = AuditLines(ParsedOrg(org));
    TechApproved a = Approve(org, id, "user:" + admin.user);
    // The wanted text is picked at run time, so fmt needs fmt::runtime to accept it. Arguments
    // that a text doesn't use are ignored, which lets all the cases share one call.
    EXPECT_EQ(stepup.Text(a.err), fmt::format(fmt::runtime(c.want), id, w.d.kid, w.tech.user))
        << c.name;
    // The kind is known once the approval row has been read, so a refusal carries it too. Only the
    // id that names no row leaves it empty.
    EXPECT_EQ(a.kind, c.name == "missing"      ? ""
                      : c.name == "anchor-use" ? "anchor-use"
                                               : "tech-device")
        << c.name;
    EXPECT_EQ(Row(ParsedOrg(org), ParsedKey(w.d.kid), ParsedPerson(w.tech.user)), c.row) << c.name;
    EXPECT_EQ(AuditLines(ParsedOrg(org)), lines) << c.name;
    if (c.name == "missing") {
      EXPECT_TRUE(Is(a.err.error(), kErrNotFound));
    } else {
      // Eight characters include the space after the state, so the whole word is compared. An
      // expired request isn't rewritten by the attempt to approve it.
      EXPECT_EQ(Approval(id).substr(0, 8), "pending ") << c.name;
    }
  }
}

// Runs the same self-approval twice, in an org with one Admin and in an org with two. The number
// of people with Admin or Owner is all that differs.
TEST_F(TechDecideTest, OnlyASoleAdminApprovesTheirOwnDevice) {
  Waiting w = Registered("admin");
  std::string self = "user:" + w.tech.user;
  TechApproved a = Approve(w.tech.org, w.approval, self);
  ASSERT_TRUE(a.err) << stepup.Text(a.err);
  // A self-approval records why it was allowed: the count of admins and the sole_admin mark are
  // added to the usual detail. They come after "user" because their names are longer.
  EXPECT_EQ(stepup.AuditField(ParsedOrg(w.tech.org), "tech.approve", "detail::text"),
            fmt::format(R"({{"kid": "{}", "kind": "tech-device", "self": true, "user": "{}", )"
                        R"("admins": 1, "sole_admin": true}})",
                        w.d.kid, w.tech.user));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0].ends_with(
      ": a self-approval by the org's sole Admin (decision 272), from their already-approved "
      "device, with a step-up"))
      << notices[0];

  Waiting w2 = Registered("admin");
  // The session isn't needed. Seeding a second admin is enough to raise the count to 2 and take
  // the exception away.
  stepup.Seed("admin", "", ParsedOrg(w2.tech.org));
  TechApproved refused = Approve(w2.tech.org, w2.approval, "user:" + w2.tech.user);
  EXPECT_EQ(stepup.Text(refused.err),
            "refused by policy: a tech can't approve their own request: only an org's sole Admin "
            "can approve their own tech device (decision 272), and this org has 2 people with "
            "Admin or Owner: another Admin approves it");
  EXPECT_EQ(Row(ParsedOrg(w2.tech.org), ParsedKey(w2.d.kid), ParsedPerson(w2.tech.user)),
            "pending - false");
}

// The first three cases are refused and the last is approved, each on its own request in one
// shared org. The hard maximum is inclusive: 10 * 3600 = 36000 seconds passes, and 36001 doesn't.
TEST_F(TechDecideTest, OverLimitApprovals) {
  Sess admin = stepup.Seed("admin");
  const std::string& org = admin.org;
  // The tech is a second person in the admin's org, so that "self" and "admin" are different
  // actors for one request.
  std::string tech = SeedUser(ParsedHome(org)).Text();
  Bind(ParsedOrg(org), ParsedPerson(tech), "tech");
  struct Case {
    std::string name;
    std::string actor;  // "self" for the tech
    int64_t lifetime_s;
    bool signed_request;
    std::string want;
  } cases[] = {
      {"self", "self", 3600, true, "refused by policy: a tech can't approve their own request"},
      {"over the hard maximum", "admin", 10 * 3600 + 1, true,
       "refused by policy: the request's lifetime is over the org's hard maximum: approval can't "
       "widen it"},
      {"operator", "operator:local", 3600, false,
       "refused by policy: an over-limit mint needs an Admin's or Owner's signed `tech approve` "
       "(the signer checks it): the instance operator can't approve one"},
      {"admin", "admin", 10 * 3600, true, ""},
  };
  for (const Case& c : cases) {
    std::string id = OverLimit(org, tech, c.lifetime_s);
    std::string actor = c.actor == "self"    ? "user:" + tech
                        : c.actor == "admin" ? "user:" + admin.user
                                             : c.actor;
    // An over-limit approval has to carry the signed request, and that request names this org and
    // this approval id. It is therefore sealed anew for every case. The operator has no signed
    // request and passes empty bytes.
    TechApproved a = Approve(org, id, actor, c.signed_request ? ApproveRequest(org, id) : Bytes{});
    EXPECT_EQ(a.kind, "tech-mint-overlimit") << c.name;
    EXPECT_EQ(stepup.Text(a.err), c.want) << c.name;
    // A refused request stays pending, so a suitable approver could still decide it.
    EXPECT_EQ(Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id)),
              c.want.empty() ? "approved" : "pending")
        << c.name;
  }
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "tech.approve", "detail->>'kind'"),
            "tech-mint-overlimit");
  // Approving an over-limit mint sends no notice, unlike approving a device.
  EXPECT_TRUE(notices.empty());
}

// Takes one request of an outside person through three answers: refused while the home decides,
// refused while the org's setting is absent, and approved for a limited time once the setting is
// there.
TEST_F(TechDecideTest, AnOutsidePersonsDeviceIsApprovedHereOnlyLocally) {
  OrgID org = SeedOrg(), home = SeedOrg();
  Sess s = stepup.SeedWithHome(org, ParsedHome(home), "tech");
  Sess admin = stepup.Seed("admin", "", org);
  DeviceKey d = access.Device();
  // Registered before the source changes. With the source "signed" and no word from the home,
  // registering would itself be refused and there would be no request to approve.
  Result<TechResult> r = Register(s, d);
  ASSERT_TRUE(r) << stepup.Text(r);
  ASSERT_EQ(r->Status, "pending");
  Source("signed");  // now the home's signed word decides for them
  TechApproved a = Approve(org, r->Approval, "user:" + admin.user);
  EXPECT_EQ(stepup.Text(a.err),
            fmt::format("refused by policy: approval {} is for {}, whose home org {} approves "
                        "their tech devices: this org approves one only while that home can't "
                        "answer (it is filed here then)",
                        r->Approval, personLabel(core, ctx, NamedPerson(s.user)),
                        Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", home))));

  // A local request is this org's to approve while local approval is on.
  Source("db");
  // Marks the waiting row as one filed here because the home couldn't answer. That mark is what
  // makes the request this org's to decide.
  Sql(
      fmt::format("UPDATE tech_devices SET outside_local = 'home-unreachable', outside_home = "
                  "'{}' WHERE org_id = '{}'",
                  home, org));
  // No setting has been written yet, and its absence counts as off.
  EXPECT_EQ(stepup.Text(Approve(org, r->Approval, "user:" + admin.user).err),
            "refused by policy: this org doesn't allow local approval of outside people's devices "
            "(outside_local_approval is off)");
  EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)), "pending - false");
  // The value column holds JSON, so the text 4h needs its own double quotes inside the SQL quotes.
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'outside_local_approval', "
      "'\"4h\"')",
      org));
  notices.clear();
  // The same approval id is used for the third time: both refusals left the request pending.
  TechApproved ok = Approve(org, r->Approval, "user:" + admin.user);
  ASSERT_TRUE(ok.err) << stepup.Text(ok.err);
  EXPECT_EQ(Row(org, ParsedKey(d.kid), ParsedPerson(s.user)),
            fmt::format("approved user:{} false", admin.user));
  // The setting's 4h becomes the end of the approval, counted from now. The database compares the
  // times, so the test doesn't depend on how a timestamp is printed.
  EXPECT_EQ(Value(fmt::format("SELECT local_until = '{}' FROM tech_devices WHERE org_id = '{}'",
                              TS(now + std::chrono::hours(4)), org)),
            "true");
  // The two refused attempts left no audit lines. The line about the local approval comes before
  // the general one.
  EXPECT_EQ(Verbs(org), "tech.register,tech.device.outside.local-approved,tech.approve");
  EXPECT_EQ(notices,
            std::vector<std::string>{fmt::format(
                "{} tech-device-approved user:{} approved tech device {} of {} here while "
                "their home org {} can't answer: the home can't confirm it hasn't been "
                "revoked there",
                org, admin.user, d.kid, personLabel(core, ctx, NamedPerson(s.user)), home)});
}

// Covers a person of this org, an outside person approved locally, an outside person approved by
// their home, and a person with no device here. The first three end in the same revoked row and a
// revoked mint, and differ in what the audit says.
TEST_F(TechDecideTest, RevokingOnePerson) {
  struct Case {
    std::string name;
    std::string verbs;
  } cases[] = {
      {"own", "tech.revoke"},
      {"local", "tech.device.outside.local-client-revoked,tech.revoke"},
      {"outside", "tech.revoke"},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg(), home = SeedOrg();
    std::string user = SeedUser((c.name == "own" ? org : home)).Text();
    std::string kid = NewKey();
    std::string pending;  // a stale request of the same key and person
    if (c.name == "own") {
      TechRow(org, ParsedKey(kid), ParsedPerson(user), "approved");
      // Borrows the over-limit helper for a pending row and then turns it into a device request
      // for this key and person. The 60 seconds vanish with the old subject.
      pending = OverLimit(org, user, 60);
      Sql(
          fmt::format("UPDATE approvals SET kind = 'tech-device', subject = "
                      "'{{\"kid\":\"{}\",\"user\":\"{}\"}}' WHERE id = '{}'",
                      kid, user, pending));
    }
    if (c.name == "local")
      TechRow(org, ParsedKey(kid), ParsedPerson(user), "approved", "home-unreachable");
    if (c.name == "outside") OutsideDevice(org, ParsedKey(kid), ParsedPerson(user), home);
    // There must be a live mint before the revoke, or the "certs": 1 in the audit couldn't be
    // reached.
    std::string mint = c.name == "nothing" ? "" : LiveMint(org, ParsedKey(kid), ParsedPerson(user));
    Status st = TechRevoke(core, ctx, org, ids::Named<KeyID>(kid), ParsedPerson(user), "user:adm");
    // Nothing to revoke is an error and not a silent success, and it leaves no audit line.
    if (c.name == "nothing") {
      EXPECT_EQ(stepup.Text(st), fmt::format("not found: tech device {} of {}", kid, user));
      EXPECT_TRUE(!st && Is(st.error(), kErrNotFound));
      EXPECT_EQ(Verbs(org), "");
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << stepup.Text(st);
    // The outside person gets a revoked row in this org as well. That row is what outweighs the
    // home's approval from then on.
    EXPECT_EQ(Row(org, ParsedKey(kid), ParsedPerson(user)), "revoked user:adm false") << c.name;
    EXPECT_EQ(MintState(org, mint), "revoked") << c.name;
    EXPECT_EQ(Verbs(org), c.verbs) << c.name;
    // The audit lists the requests denied along with the revoke: ["<id>"] for the case with a
    // stale request, and [] otherwise. Left pending, such a request could still come up for
    // approval after the revoke.
    std::string denied = pending.empty() ? "[]" : fmt::format(R"(["{}"])", pending);
    std::string home_org = c.name == "outside" ? fmt::format(R"(, "home_org": "{}")", home) : "";
    EXPECT_EQ(stepup.AuditField(org, "tech.revoke", "subject || ' ' || detail::text"),
              fmt::format(R"({} {{"user": "{}", "certs": 1, "denied": {}{}}})", kid, user, denied,
                          home_org))
        << c.name;
    if (!pending.empty()) {
      EXPECT_EQ(Approval(pending), "denied user:adm -") << c.name;
    }
    if (c.name == "local") {
      EXPECT_EQ(stepup.AuditField(org, "tech.device.outside.local-client-revoked", "detail::text"),
                fmt::format(R"({{"was": "home-unreachable", "user": "{}"}})", user));
    }
  }
}

// Leaving out the person blocks the computer for everybody in the org. One person waits for
// approval on it and another is approved, because the block treats their rows differently.
TEST_F(TechDecideTest, BlockingAComputerTakesItsRequestsAndCanBeRepeated) {
  Waiting w = Registered();
  const std::string& org = w.tech.org;
  std::string other = SeedUser(ParsedHome(org)).Text();
  TechRow(ParsedOrg(org), ParsedKey(w.d.kid), ParsedPerson(other), "approved");
  std::string mint = LiveMint(ParsedOrg(org), ParsedKey(w.d.kid), ParsedPerson(other));
  ASSERT_TRUE(
      TechRevoke(core, ctx, ParsedOrg(org), ids::Named<KeyID>(w.d.kid), std::nullopt, "user:adm"));
  // The row that was still waiting is gone, together with its request, which is denied below.
  EXPECT_EQ(Row(ParsedOrg(org), ParsedKey(w.d.kid), ParsedPerson(w.tech.user)), "<none>");
  // The approved row stays as it is, yet its mint is revoked. Standing is refused by the block
  // itself, before the row's approval is looked at.
  EXPECT_EQ(Row(ParsedOrg(org), ParsedKey(w.d.kid), ParsedPerson(other)), "approved - false");
  EXPECT_EQ(MintState(ParsedOrg(org), mint), "revoked");
  EXPECT_EQ(Approval(w.approval), "denied user:adm -");
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "tech.block", "detail::text"),
            fmt::format(R"({{"certs": 1, "denied": ["{}"]}})", w.approval));
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT blocked_by || ' ' || reason FROM tech_device_blocks WHERE org_id = '{}'", org)),
      "user:adm tech revoke");

  // Repeating the block succeeds and is audited again, but the stored block keeps the first
  // blocker: user:adm and not user:second.
  ASSERT_TRUE(TechRevoke(core, ctx, ParsedOrg(org), ids::Named<KeyID>(w.d.kid), std::nullopt,
                         "user:second"));
  EXPECT_EQ(Verbs(ParsedOrg(org)), "tech.register,tech.block,tech.block");
  EXPECT_EQ(
      Value(fmt::format("SELECT blocked_by FROM tech_device_blocks WHERE org_id = '{}'", org)),
      "user:adm");
}

// Release lifts a revoke of this org's own person, and unblock lifts one of an outside person.
// Each refuses the other's case with a text that names the right command.
TEST_F(TechDecideTest, UnblockAndReleasePointToEachOther) {
  struct Case {
    std::string name;
    std::string row;  // the person's own row status, "" for none
    bool outside;
    std::string verb;  // "unblock", "release", "unblock computer"
    std::string want;  // {0} the key, {1} the person; "" succeeds
  } cases[] = {
      {"release an outside revoke", "revoked", true, "release",
       "refused by policy: tech device {0} of {1} is an outside device here (approved in their "
       "home org): releasing it would let that approval count again at once; `tech unblock --kid "
       "{0} --user {1}` does that explicitly"},
      {"unblock an own revoke", "revoked", false, "unblock",
       "refused by policy: tech device {0} of {1} isn't an outside person's device here: approve "
       "it with `tech approve`, or `tech release` a revoked one"},
      {"unblock an outside approval", "approved", true, "unblock",
       "refused by policy: tech device {0} of {1} isn't blocked here"},
      {"unblock an outside revoke", "revoked", true, "unblock", ""},
      {"release an own revoke", "revoked", false, "release", ""},
      {"release an own approval", "approved", false, "release",
       "refused by policy: tech device {0} of {1} isn't revoked here: only a revoked row is "
       "released"},
      {"unblock a free computer", "", false, "unblock computer",
       "refused by policy: computer {0} isn't blocked here (a person's revoke is lifted with "
       "--user)"},
  };
  for (const Case& c : cases) {
    OrgID org = SeedOrg(), home = SeedOrg();
    std::string user = SeedUser((c.outside ? home : org)).Text();
    std::string kid = NewKey();
    if (!c.row.empty()) TechRow(org, ParsedKey(kid), ParsedPerson(user), c.row);
    // Written besides the org's own row: an outside device has the home's approval as well, and
    // that approval would count again as soon as the revoked row is gone.
    if (c.outside) OutsideDevice(org, ParsedKey(kid), ParsedPerson(user), home);
    const OrgID o = org;
    const KeyID k = ParsedKey(kid);
    // The person decides the meaning of unblock: with one it lifts that person's revoke, and with
    // nullopt it lifts the block of the whole computer.
    Status st = c.verb == "release"   ? TechRelease(core, ctx, o, k, ParsedPerson(user), "user:adm")
                : c.verb == "unblock" ? TechUnblock(core, ctx, o, k, ParsedPerson(user), "user:adm")
                                      : TechUnblock(core, ctx, o, k, std::nullopt, "user:adm");
    EXPECT_EQ(stepup.Text(st), fmt::format(fmt::runtime(c.want), kid, user)) << c.name;
    // An empty want means success, for which Text gives the empty string. In the refused cases the
    // audit stays entirely empty, since the setup wrote its rows without going through any audited
    // call.
    if (!c.want.empty()) {
      EXPECT_EQ(Row(org, ParsedKey(kid), ParsedPerson(user)),
                c.row.empty() ? "<none>" : c.row + " - false")
          << c.name;
      EXPECT_EQ(Verbs(org), "") << c.name;
      continue;
    }
    // Success removes the row and doesn't set it to another status, so the org no longer holds
    // anything against this key and person.
    EXPECT_EQ(Row(org, ParsedKey(kid), ParsedPerson(user)), "<none>") << c.name;
    std::string verb = c.verb == "release" ? "tech.release" : "tech.unblock";
    std::string detail = c.outside
                             ? fmt::format(R"({{"user": "{}", "home_org": "{}"}})", user, home)
                             : fmt::format(R"({{"user": "{}"}})", user);
    EXPECT_EQ(stepup.AuditField(org, verb, "actor || ' ' || detail::text"), "user:adm " + detail)
        << c.name;
  }

  // The case table covers only the refusal for a computer that isn't blocked; here a real block is
  // lifted. Its audit detail names no person.
  OrgID org = SeedOrg();
  std::string kid = NewKey();
  Block(org, ParsedKey(kid));
  ASSERT_TRUE(TechUnblock(core, ctx, org, ParsedKey(kid), std::nullopt, "user:adm"));
  EXPECT_EQ(Count(fmt::format("FROM tech_device_blocks WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(stepup.AuditField(org, "tech.unblock", "detail::text"), R"({"computer": true})");
}

// A revoke in the home org reaches a mint in the visited org only while the database rows are the
// source. With "signed", the mint there stays live after the call.
TEST_F(TechDecideTest, ARevokeAtHomeCutsTheTunnelsItApprovedElsewhere) {
  for (std::string source : {"db", "signed"}) {
    OrgID home = SeedOrg(), visited = SeedOrg();
    std::string user = SeedUser(home).Text();
    std::string kid = NewKey();
    TechRow(home, ParsedKey(kid), ParsedPerson(user), "approved");
    OutsideDevice(visited, ParsedKey(kid), ParsedPerson(user), home);
    // The mint belongs to the visited org, while the revoke below names the home org. Without the
    // link through the outside device, the two would have nothing in common.
    std::string mint = LiveMint(visited, ParsedKey(kid), ParsedPerson(user));
    // Set on every pass, since the second pass would otherwise inherit the first one's source.
    Source(source);
    Status st = TechRevoke(core, ctx, home, ids::Named<KeyID>(kid), ParsedPerson(user), "user:adm");
    ASSERT_TRUE(st) << source << ": " << stepup.Text(st);
    EXPECT_EQ(Row(home, ParsedKey(kid), ParsedPerson(user)), "revoked user:adm false") << source;
    EXPECT_EQ(MintState(visited, mint), source == "db" ? "revoked" : "live") << source;
  }
}

}  // namespace
}  // namespace tech_decide_test
}  // namespace korvel::core
