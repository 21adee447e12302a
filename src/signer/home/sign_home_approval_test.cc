/*
 * Runs SignHomeApproval against the fixture's database and checks the sealed answers, the refusal
 * texts and the audit rows. The tests seed people, keys and approval rows, ask through Ask, and
 * add evidence either as a DevReq envelope or as an earlier answer written by Issued. Without one
 * of these a well-formed question is refused, so tests about standing or departure seed an answer
 * first. Time comes from the fixture's clock, which makes the window and expiry bounds exact. One
 * test calls homePolicy directly.
 */
#include "signer/home/sign_home_approval.h"

#include <gtest/gtest.h>

#include "protocol/records.h"
#include "settings/registry.h"
#include "signer/home/home_helpers.h"
#include "signer/home/home_testing.h"

namespace korvel::signer {
namespace {

using testing::TestKey;
using testing::TestPerson;

class HomeApprovalTest : public testing::HomeFixture {
 protected:
  // A device request envelope to `to` signed by k, naming org in its body.
  Bytes DevReq(const TestKey& k, std::string_view org, std::chrono::milliseconds skew = {},
               std::string_view purpose = "dev-req") {
    // homeProof judges org and ts, so those are what the cases vary; the body's aud stays the
    // fixture's. The purpose is a parameter so that a correctly signed envelope of the wrong type
    // can be made.
    protocol::ReqCommon rc{.op = "tech-mint",
                           .pv = 1,
                           .aud = aud.Text(),
                           .org = std::string(org),
                           .ts = UnixMilli(clock + skew),
                           .nonce = B64UrlEncode(RandomBytes(16))};
    auto env = protocol::Seal(*k.signer, purpose, json::Marshal(rc), false);
    EXPECT_TRUE(env) << env.error().text();
    // A failed seal has already failed the test; the empty bytes then make the question one
    // without a proof.
    return env ? ToBytes(env->Marshal()) : Bytes{};
  }
  // The bare question: no proof, note or req. Tests add to it what they need.
  SignHomeApprovalReq Ask(const TestPerson& p, std::string_view kind = "admin") {
    return {.home = home.Text(),
            .aud = aud.Text(),
            .kid = NamedKey(p.key.kid),
            .sub = p.user,
            .kind = std::string(kind)};
  }
};

TEST_F(HomeApprovalTest, ShapeRefusalsWriteNoRow) {
  TestPerson p = NewPerson(home);
  // The last case breaks two rules at once, a missing kid and an unknown kind, and expects the
  // field message, which pins the order of the checks. The boss case ends in a quote character to
  // show that the kind is quoted and escaped in the text.
  struct Case {
    const char* name;
    SignHomeApprovalReq req;
    std::string want;
  } cases[] = {
      {"aud is home",
       {.home = home.Text(),
        .aud = home.Text(),
        .kid = NamedKey(p.key.kid),
        .sub = p.user,
        .kind = "admin"},
       "a home approval names the home org, another org, the person and the key"},
      {"no kid",
       {.home = home.Text(), .aud = aud.Text(), .sub = p.user, .kind = "admin"},
       "a home approval names the home org, another org, the person and the key"},
      {"no sub",
       {.home = home.Text(), .aud = aud.Text(), .kid = NamedKey(p.key.kid), .kind = "admin"},
       "a home approval names the home org, another org, the person and the key"},
      {"kind",
       {.home = home.Text(),
        .aud = aud.Text(),
        .kid = NamedKey(p.key.kid),
        .sub = p.user,
        .kind = "boss\""},
       R"(kind "boss\"")"},
      {"kind in another case",
       {.home = home.Text(),
        .aud = aud.Text(),
        .kid = NamedKey(p.key.kid),
        .sub = p.user,
        .kind = "Admin"},
       R"(kind "Admin")"},
      {"no kind",
       {.home = home.Text(), .aud = aud.Text(), .kid = NamedKey(p.key.kid), .sub = p.user},
       R"(kind "")"},
      {"no kid before the kind",
       {.home = home.Text(), .aud = aud.Text(), .sub = p.user, .kind = "boss"},
       "a home approval names the home org, another org, the person and the key"},
  };
  for (const auto& c : cases) {
    auto r = SignHomeApproval(svc, ctx, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), Refused(c.want)) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrHomeApprovalRefused)) << c.name;
  }
  // The pattern matches both the signed op and the ".refused" one, so neither kind of row may
  // exist.
  EXPECT_EQ(Value("SELECT count(*) FROM signer_audit WHERE op LIKE 'SignHomeApproval%'"), "0");
}

TEST_F(HomeApprovalTest, EvidenceOrAnEarlierAnswer) {
  TestPerson p = NewPerson(home);
  // The "owner-bind:" prefix in approved_by is what the answer later reports as by = "invite".
  Admin(home, p.key.kid, p.user, "approved", "owner-bind:usr_x");
  // Gives the home a revision to report; without a row the answer would carry 0.
  Sql(fmt::format("INSERT INTO home_rev (org_id, rev) VALUES ('{}', 7)", home));

  auto bare = SignHomeApproval(svc, ctx, Ask(p));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(),
            Refused(fmt::format("no request from the device came with the question, and {} "
                                "hasn't been answered about this device before",
                                aud)));
  // visit is false and therefore absent. The keys are expected in jsonb's own order, shorter names
  // first, and not in the order RefusedDetail declares them.
  EXPECT_EQ(
      Value(fmt::format("SELECT detail::text FROM signer_audit WHERE org_id = '{}' AND op = "
                        "'SignHomeApproval.refused'",
                        home)),
      fmt::format(R"({{"aud": "{}", "kind": "admin", "error": "{}"}})", aud, bare.error().text()));

  // A proof without the question's req is not enough.
  SignHomeApprovalReq with_proof = Ask(p);
  // The proof itself passes homeProof. The refusal comes later, from the evidence test in
  // writeHomeApproval, because req is empty.
  with_proof.proof = DevReq(p.key, aud);
  auto no_req = SignHomeApproval(svc, ctx, with_proof);
  ASSERT_FALSE(no_req);
  EXPECT_NE(no_req.error().text().find("hasn't been answered about this device before"),
            std::string::npos);

  // The same proof now counts. req is a hash of arbitrary text, since a proof's req isn't compared
  // with the device request; the answer just repeats it.
  with_proof.req = protocol::BodyHash(AsBytes("the asking side's request"));
  auto signed_ = SignHomeApproval(svc, ctx, with_proof);
  ASSERT_TRUE(signed_) << signed_.error().text();
  protocol::HomeApproval a = Approval(signed_->envelope);
  EXPECT_EQ(a.status, "approved");
  EXPECT_EQ(a.by, "invite");
  EXPECT_EQ(a.rev, 7);
  EXPECT_EQ(a.req, with_proof.req);
  EXPECT_EQ(a.key.kid, p.key.kid);
  EXPECT_EQ(a.key.pub, B64UrlEncode(p.key.signer->Public().Raw));
  EXPECT_EQ(a.iat, UnixMilli(clock));
  EXPECT_EQ(a.not_after - a.iat, 3'600'000);
  EXPECT_FALSE(a.gone);
  ASSERT_TRUE(a.policy);
  // No setting is seeded, so the registry's Default is expected here. ThePolicyTheHomeSends covers
  // the unreadable value, which gives Fallback instead.
  EXPECT_EQ(a.policy->session_length, settings::Lookup("session_length").first.Default);

  // Once answered, the bare question is signed.
  Issued(p.key.kid, p.user, "admin", aud.Text());
  auto again = SignHomeApproval(svc, ctx, Ask(p));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Approval(again->envelope).status, "approved");
  // Each signed row folds into one text, in order of id: key_ref, purpose and subject as expected,
  // then proof, note, status and rev. The first answer came with a proof, hence "true" "true"
  // "false" "approved" "7"; the second was a bare question, so its proof part is "false".
  EXPECT_EQ(Value(fmt::format("SELECT string_agg((key_ref <> '' AND purpose = 'home-approval' AND "
                              "subject = '{}')::text || (detail->>'proof') || (detail->>'note') || "
                              "(detail->>'status') || (detail->>'rev'), ',' ORDER BY id) FROM "
                              "signer_audit WHERE org_id = '{}' AND op = 'SignHomeApproval'",
                              p.key.kid, home)),
            "truetruefalseapproved7,truefalsefalseapproved7");

  // An org this instance doesn't hold.
  SignHomeApprovalReq absent = Ask(p);
  absent.home = "org_nowhere";
  auto none = SignHomeApproval(svc, ctx, absent);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), Refused("org_nowhere isn't an org of this instance"));
}

TEST_F(HomeApprovalTest, TheDeviceRequestAsProof) {
  TestPerson p = NewPerson(home);
  // Registered like the person's own key, so its case fails on the kid mismatch and not on a
  // missing key.
  TestKey other;
  AddKey(other);
  Admin(home, p.key.kid, p.user, "approved");
  std::string handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", aud));
  std::string away = SeedOrg().Text();
  std::string old_handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", away));
  // The org is deleted but its row remains, so it still passes orgHere and the refusal has to come
  // from the released handle. The handle was read beforehand for use in the request.
  Sql(fmt::format("UPDATE orgs SET status = 'deleted', handle_released_at = now() WHERE id = '{}'",
                  away));
  // Never passed to AddKey, so the home has no row for it.
  TestKey unregistered;
  // The window cases sit on both sides of the bound: 120 s is 120'000 ms and passes in either
  // direction, while 121 s is 121'000 ms and is refused. The "aud not here" case names the same
  // absent org in the question and in the request, so the names agree and just the org's absence
  // can refuse it.
  struct Case {
    const char* name;
    Bytes proof;
    std::string to;    // the question's aud
    std::string want;  // empty: signed
  } cases[] = {
      {"by id", DevReq(p.key, aud), aud.Text(), ""},
      {"by current handle", DevReq(p.key, handle), aud.Text(), ""},
      {"120 s old", DevReq(p.key, aud, -std::chrono::seconds(120)), aud.Text(), ""},
      {"120 s ahead", DevReq(p.key, aud, std::chrono::seconds(120)), aud.Text(), ""},
      {"121 s old", DevReq(p.key, aud, -std::chrono::seconds(121)), aud.Text(),
       "the proof is outside the time window"},
      {"released handle", DevReq(p.key, old_handle), away,
       fmt::format("the proof is a request to {}, not to {}", old_handle, away)},
      {"other org", DevReq(p.key, home), aud.Text(),
       fmt::format("the proof is a request to {}, not to {}", home, aud)},
      {"not a device request", DevReq(p.key, aud, {}, "fed-req"), aud.Text(),
       "the proof isn't a device request envelope"},
      {"garbage", ToBytes("{}"), aud.Text(), "the proof isn't a device request envelope"},
      {"another key", DevReq(other, aud), aud.Text(), "the proof is signed by another key"},
      {"aud not here", DevReq(p.key, "org_far"), "org_far",
       "org_far isn't an org of this instance: a device's request to it is no proof here"},
  };
  for (const auto& c : cases) {
    SignHomeApprovalReq q = Ask(p);
    q.aud = c.to;
    q.proof = c.proof;
    // A non-empty req lets the accepted proofs count as evidence; none of these questions was
    // answered before.
    q.req = protocol::BodyHash(AsBytes(c.name));
    auto r = SignHomeApproval(svc, ctx, q);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), Refused(c.want)) << c.name;
  }
  // A request signed by a key the home doesn't hold, and one whose
  // signature fails.
  SignHomeApprovalReq q = Ask(p);
  // The question names the signing key itself, so the kid comparison passes and the database
  // lookup is what fails.
  q.kid = NamedKey(unregistered.kid);
  q.req = protocol::BodyHash(AsBytes("x"));
  q.proof = DevReq(unregistered, aud);
  auto unknown = SignHomeApproval(svc, ctx, q);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), Refused("the proof's key isn't registered here"));
  auto env = *protocol::ParseEnvelope(DevReq(p.key, aud), protocol::kRequestLimit);
  // Just the signature is replaced. Purpose and kid still match and the key is registered, which
  // leaves VerifyAs as the step that refuses.
  env.s = B64UrlEncode(RandomBytes(64));
  q = Ask(p);
  q.req = protocol::BodyHash(AsBytes("x"));
  q.proof = ToBytes(env.Marshal());
  auto forged = SignHomeApproval(svc, ctx, q);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), Refused("the proof's signature doesn't verify"));
  // Seven refused cases from the table plus the unknown key and the forged signature; the four
  // signed cases add no refused row.
  EXPECT_EQ(AuditCount(home, "SignHomeApproval.refused"), "9");
}

TEST_F(HomeApprovalTest, StandingAtHome) {
  struct Case {
    // The approved cases also pin how approved_by maps to by: "owner-bind:x" and "first-owner"
    // give "invite", "oidc-auto:r1" gives "oidc-auto", a user id gives "manual", and a missing
    // value gives an empty by.
    const char* name;
    std::string kind;
    std::function<void(const TestPerson&)> seed;
    std::string status;
    std::string by;
  } cases[] = {
      {"pending, invitation run out", "admin",
       [&](const TestPerson& p) {
         // Expiry is exclusive: an invitation that ends exactly at the clock has run out, while
         // the next case, ending one second later, is still pending.
         Admin(home, p.key.kid, p.user, "pending", "", "expires_at = " + testing::SqlTime(clock));
       },
       "none", ""},
      {"pending, within its invitation", "admin",
       [&](const TestPerson& p) {
         Admin(home, p.key.kid, p.user, "pending", "",
               "expires_at = " + testing::SqlTime(clock + std::chrono::seconds(1)));
       },
       "pending", ""},
      {"dormant", "tech", [&](const TestPerson& p) { Tech(home, p.key.kid, p.user, "dormant"); },
       "pending", ""},
      {"owner-bind", "admin",
       [&](const TestPerson& p) { Admin(home, p.key.kid, p.user, "approved", "owner-bind:x"); },
       "approved", "invite"},
      {"first-owner", "admin",
       [&](const TestPerson& p) { Admin(home, p.key.kid, p.user, "approved", "first-owner"); },
       "approved", "invite"},
      {"oidc-auto", "admin",
       [&](const TestPerson& p) { Admin(home, p.key.kid, p.user, "approved", "oidc-auto:r1"); },
       "approved", "oidc-auto"},
      {"manual", "tech",
       [&](const TestPerson& p) { Tech(home, p.key.kid, p.user, "approved", "usr_admin"); },
       "approved", "manual"},
      {"no approved_by", "admin",
       [&](const TestPerson& p) { Admin(home, p.key.kid, p.user, "approved"); }, "approved", ""},
      {"revoked", "admin", [&](const TestPerson& p) { Admin(home, p.key.kid, p.user, "revoked"); },
       "revoked", ""},
      {"another person's admin key", "admin",
       [&](const TestPerson& p) { Admin(home, p.key.kid, NewUser(home), "approved"); }, "none", ""},
      {"retired over approved", "tech",
       [&](const TestPerson& p) {
         // The approved row stays in place, so the case shows that a retired key outranks it.
         Tech(home, p.key.kid, p.user, "approved");
         Sql(
             fmt::format("INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES "
                         "('{}', '{}', 'dev_x', 'usr_x')",
                         home, p.key.kid));
       },
       "retired", ""},
      {"blocked first", "tech",
       [&](const TestPerson& p) {
         // All three facts hold at once, approved, retired and blocked, and the block must win.
         Tech(home, p.key.kid, p.user, "approved");
         Sql(
             fmt::format("INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES "
                         "('{0}', '{1}', 'dev_x', 'usr_x'); INSERT INTO tech_device_blocks "
                         "(org_id, kid, blocked_by) VALUES ('{0}', '{1}', 'usr_x')",
                         home, p.key.kid));
       },
       "blocked", ""},
      {"key not active", "admin",
       [&](const TestPerson& p) {
         // The approval is intact and the key's own status is what changes. writeHomeApproval then
         // skips homeStanding and the status stays none.
         Admin(home, p.key.kid, p.user, "approved");
         Sql(fmt::format("UPDATE identity_keys SET status = 'blocked' WHERE kid = '{}'",
                         p.key.kid));
       },
       "none", ""},
  };
  for (const auto& c : cases) {
    // A new person and key for each case keep one case's rows from affecting the next.
    TestPerson p = NewPerson(home);
    c.seed(p);
    // Stands in as the evidence, so the question can be asked without a proof.
    Issued(p.key.kid, p.user, c.kind, aud.Text());
    auto r = SignHomeApproval(svc, ctx, Ask(p, c.kind));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    protocol::HomeApproval a = Approval(r->envelope);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.by, c.by) << c.name;
  }
}

TEST_F(HomeApprovalTest, APersonWhoLeft) {
  TestPerson p = NewPerson(home);
  Admin(home, p.key.kid, p.user, "approved");
  std::string third = SeedOrg().Text();
  Issued(p.key.kid, p.user, "admin", aud.Text());
  // The approved admin row is left alone; the person no longer has a live home here, and that
  // alone turns the status to none.
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", p.user));
  auto r = SignHomeApproval(svc, ctx, Ask(p));
  ASSERT_TRUE(r) << r.error().text();
  protocol::HomeApproval a = Approval(r->envelope);
  EXPECT_EQ(a.status, "none");
  EXPECT_TRUE(a.gone);
  // The early return for a departed person comes before homePolicy is called.
  EXPECT_FALSE(a.policy);

  // Another kind answered before to another org: gone there too.
  Issued(p.key.kid, p.user, "tech", third);
  auto other = SignHomeApproval(svc, ctx,
                                {.home = home.Text(),
                                 .aud = third,
                                 .kid = NamedKey(p.key.kid),
                                 .sub = p.user,
                                 .kind = "tech"});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_TRUE(Approval(other->envelope).gone);

  // A deleted home: gone for an answered question, status none.
  Sql(fmt::format("UPDATE orgs SET status = 'deleted' WHERE id = '{}'", home));
  auto deleted = SignHomeApproval(svc, ctx, Ask(p));
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_TRUE(Approval(deleted->envelope).gone);
}

TEST_F(HomeApprovalTest, GoneOnlyWhenAnsweredBefore) {
  // A person who moved to another home, asked with the device's own request
  // for a question never answered: status none and not gone.
  TestPerson p = NewPerson(aud);
  // An approved row at home for a person who lives at aud: it must not show in the answer.
  Admin(home, p.key.kid, p.user, "approved");
  SignHomeApprovalReq q = Ask(p);
  // The proof is what gets this signed. No earlier answer exists, so gone stays false although the
  // person isn't at home.
  q.proof = DevReq(p.key, aud);
  q.req = protocol::BodyHash(AsBytes("q"));
  auto r = SignHomeApproval(svc, ctx, q);
  ASSERT_TRUE(r) << r.error().text();
  protocol::HomeApproval a = Approval(r->envelope);
  EXPECT_EQ(a.status, "none");
  EXPECT_FALSE(a.gone);
}

TEST_F(HomeApprovalTest, ThePolicyTheHomeSends) {
  // Issuers run against the ids, r00 holding iss19 and r19 holding iss00, so a list in id order
  // would fail the checks below.
  for (int i = 0; i < 20; ++i)
    Sql(
        fmt::format("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) "
                    "VALUES ('{}', 'r{:02d}', 'https://iss{:02d}.test', 'c', 'g', 'admin')",
                    home, i, 19 - i));
  // Repeats the issuer and client of r19 with another value and role. The pair must appear once,
  // otherwise sso[1] would be iss00 again.
  Sql(
      fmt::format("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) "
                  "VALUES ('{}', 'r99', 'https://iss00.test', 'c', 'other', 'viewer')",
                  home));
  SeedSetting(ParsedOrg(home), "window_device_resume", R"("ask")");
  SeedSetting(ParsedOrg(home), "write_window", R"("3h")");
  SeedSetting(ParsedOrg(home), "session_length", R"("not a length")");
  Result<protocol::HomeApprovalPolicy> p = protocol::HomeApprovalPolicy{};
  Status st = svc.DB->InOrg(ctx, home, [&](store::Tx& tx) -> Status {
    // The result is stored and not unwrapped, so an error of homePolicy shows up apart from one of
    // the transaction.
    p = homePolicy(ctx, tx, ParsedOrg(home));
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(p) << p.error().text();
  // Twenty distinct issuers are seeded and sixteen are sent: iss00 to iss15, with iss16 to iss19
  // cut off.
  ASSERT_EQ(p->sso.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(p->sso[i].iss, fmt::format("https://iss{:02d}.test", i));
    EXPECT_EQ(p->sso[i].client_id, "c");
  }
  EXPECT_EQ(p->ask, std::vector<std::string>{"window_device_resume"});
  EXPECT_EQ(p->write_window, "3h");
  // An unreadable value gives the registry's fallback.
  EXPECT_EQ(p->session_length, settings::Lookup("session_length").first.Fallback);
}

TEST_F(HomeApprovalTest, TheFirstUseNoteAsProof) {
  TestPerson p = NewPerson(home);
  SignHomeApprovalReq q = Ask(p);
  q.req = protocol::BodyHash(AsBytes("q"));
  q.note = ToBytes("not an envelope");
  auto bad = SignHomeApproval(svc, ctx, q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), Refused("the note isn't an envelope"));
  auto env =
      protocol::Seal(*p.key.signer, "fed-req", std::string_view(R"({"pv":1,"pv":1})"), false);
  ASSERT_TRUE(env);
  q.note = ToBytes(env->Marshal());
  auto dup = SignHomeApproval(svc, ctx, q);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(),
            Refused("the note's body: protocol: not strict JSON: duplicate key \"pv\""));
  // A well-formed note needs the asking org's registry state: without a
  // registry root the signer can't read it, and an org the registry does
  // not hold is refused by the verifier. Nothing is signed either way.
  auto good = protocol::Seal(*p.key.signer, "fed-req",
                             std::string_view(R"({"pv":1,"op":"home-first-use"})"), false);
  ASSERT_TRUE(good);
  q.note = ToBytes(good->Marshal());
  auto no_root = SignHomeApproval(svc, ctx, q);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().text(),
            Refused("this signer holds no registry root, so it can't verify a client org's note"));
  // Any root moves the question past the "no registry root" refusal. The registry holds no state
  // for aud, so the verifier gets a null state and refuses.
  svc.Registry = RegistryRoots{.Root = {.Alg = "ed25519", .Raw = Bytes(32, 9)}};
  auto unregistered = SignHomeApproval(svc, ctx, q);
  // Cleared before the assertions, so a failing one can't leave the root set on svc.
  svc.Registry.reset();
  ASSERT_FALSE(unregistered);
  // Compares just the prefix, since the rest is the verifier's own text.
  EXPECT_TRUE(unregistered.error().text().starts_with(
      Refused("the note isn't signed by " + q.aud + "'s controller: ")))
      << unregistered.error().text();
  // One row for each refused note: not an envelope, duplicate key, no registry root, org not in
  // the registry.
  EXPECT_EQ(AuditCount(home, "SignHomeApproval.refused"), "4");
  EXPECT_EQ(AuditCount(home, "SignHomeApproval"), "0");
}

}  // namespace
}  // namespace korvel::signer
