/*
 * Checks verifyTechApproval by comparing the full text of each refusal, so both the wording and
 * the order of its checks are pinned. The fixture stores people, roles and admin devices as rows,
 * while the approval itself is built in memory and passed in directly. Each test starts from an
 * approval that would pass, spoils one thing in the row, the request or the stored state, and
 * reads the outcome through Verify. The later tests set req.home_source, which makes the check
 * turn to the decider's home org when the admin device isn't known here.
 */
#include "signer/mint/approvals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "signer/home/home_testing.h"
#include "signer/trust/controller_ops.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::TestKey;
using testing::TestPerson;

// Expecting this prefix also shows that the failure is a refusal of the mint and not a store
// failure, which would come back in its own words.
constexpr std::string_view kRefused = "signer: tech mint refused: ";

class ApprovalTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    HomeFixture::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so without this
    // line the inserts below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    org = aud;
    tech = NewPerson(ParsedOrg(org));
    admin = NewPerson(ParsedOrg(org));
    Role(tech.user, "tech");
    Role(admin.user, "admin");
    Admin(ParsedOrg(org), admin.key.kid, admin.user, "approved");
    // home_source stays empty here, so a test asks for no home word until it sets one.
    req.org = ParsedOrg(org);
  }
  // Calls add up: the self-approval test gives the tech "admin" on top of the "tech" role from
  // SetUp.
  void Role(const std::string& user, std::string_view role) {
    Sql(fmt::format("INSERT INTO role_bindings (org_id, user_id, role) VALUES ('{}', '{}', '{}')",
                    org, user, role));
  }
  // The decider's signed decision about approval `id`.
  std::string Decision(const TestKey& by, std::string_view id,
                       std::string_view verb = "tech approve") {
    // The doubled braces are fmt escapes. For apr_1 the sealed body reads
    // {"op":"admin","org":"...","verb":"tech approve","args":{"approval":"apr_1"}}, with the org's
    // id in place of the dots.
    auto env = protocol::Seal(
        *by.signer, "dev-req",
        fmt::format(R"({{"op":"admin","org":"{}","verb":"{}","args":{{"approval":"{}"}}}})", org,
                    verb, id),
        false);
    // EXPECT is used because ASSERT can't return from a function that gives a value; a failed seal
    // yields an empty decision.
    EXPECT_TRUE(env) << env.error().text();
    return env ? env->Marshal() : "";
  }
  // An approval for the tech's device key, decided by `by`.
  store::db::Approval Approval(const TestPerson& by, int64_t lifetime_s = 14400) {
    // The default 14400 s equals Verify's default of 4 h, so an unchanged row passes exactly at
    // its limit. The key that signs the decision and decided_by both come from `by`, so they agree
    // unless a test changes one of them.
    return {.id = "apr_1",
            .org_id = ParsedOrg(org),
            .kind = ApprovalKind::kTechMintOverlimit,
            .subject = {fmt::format(R"({{"kid":"{}","user":"{}","lifetime_s":{}}})", tech.key.kid,
                                    tech.user, lifetime_s)},
            .state = ApprovalState::kApproved,
            .decided_by = "user:" + by.user,
            .decision = json::RawJson{Decision(by.key, "apr_1")},
            .expires_at = clock + 1h};
  }
  // The kid and user asked for are always the fixture tech's; a mismatch is therefore made by
  // changing the row. An empty string means the approval passed.
  std::string Verify(const store::db::Approval& a, Duration lifetime = 4h) {
    Status st = verifyTechApproval(svc, ctx, a, tech.key.kid, tech.user, lifetime, req, clock);
    return st ? "" : st.error().text();
  }
  static std::string Refused(std::string_view text) {
    return std::string(kRefused) + std::string(text);
  }

  std::string org;
  TestPerson tech;
  TestPerson admin;
  IssueTechCertReq req;
};

// The approval row's own checks and the decision's, with the decider's
// admin device approved here and no home word asked for.
TEST_F(ApprovalTest, RowAndDecision) {
  struct Case {
    std::string name;
    std::function<void(store::db::Approval&)> change;
    Duration lifetime;
    std::string want;  // empty: passes
  };
  // The first two cases sit on either side of the limit: 4 h is 14400 s and passes, 14401 s is
  // refused. The expiry is exclusive, so a row that expires at the clock's own instant is already
  // refused. A subject that can't be decoded is refused as one for another device, since no kid in
  // it matches.
  const std::vector<Case> cases = {
      {"14400 s covers 4 h", [](auto&) {}, 4h, ""},
      {"but not 4 h 1 s", [](auto&) {}, 4h + 1s,
       Refused("approval apr_1 allows 14400s, the request asks 4h0m1s")},
      {"pending", [](auto& a) { a.state = ApprovalState::kPending; }, 4h,
       Refused("approval apr_1 isn't an approved over-limit request")},
      {"another kind", [](auto& a) { a.kind = ApprovalKind::kTechDevice; }, 4h,
       Refused("approval apr_1 isn't an approved over-limit request")},
      {"expires now", [this](auto& a) { a.expires_at = clock; }, 4h,
       Refused("approval apr_1 expired")},
      {"expires 1 us later", [this](auto& a) { a.expires_at = clock + 1us; }, 4h, ""},
      {"other device",
       [this](auto& a) {
         // The user stays right, so only the kid can be what refuses this row; the next case swaps
         // the two.
         a.subject.text =
             fmt::format(R"({{"kid":"other","user":"{}","lifetime_s":14400}})", tech.user);
       },
       4h, Refused("approval apr_1 is for another tech device")},
      {"other person",
       [this](auto& a) {
         a.subject.text =
             fmt::format(R"({{"kid":"{}","user":"other","lifetime_s":14400}})", tech.key.kid);
       },
       4h, Refused("approval apr_1 is for another person")},
      {"subject not decoded", [](auto& a) { a.subject.text = R"({"kid":5})"; }, 4h,
       Refused("approval apr_1 is for another tech device")},
      {"no decision", [](auto& a) { a.decision.reset(); }, 4h,
       Refused("approval apr_1 has no signed decision")},
      {"decision not an envelope", [](auto& a) { a.decision = json::RawJson{"{}"}; }, 4h,
       Refused("the decision isn't a signed request")},
      {"decision of another approval",
       [this](auto& a) { a.decision = json::RawJson{Decision(admin.key, "apr_2")}; }, 4h,
       Refused("the decision isn't `tech approve` of apr_1 in " + org)},
      {"decision of another verb",
       [this](auto& a) { a.decision = json::RawJson{Decision(admin.key, "apr_1", "tech deny")}; },
       4h, Refused("the decision isn't `tech approve` of apr_1 in " + org)},
      {"decision by an unknown key",
       [this](auto& a) { a.decision = json::RawJson{Decision(TestKey{}, "apr_1")}; }, 4h,
       Refused("the decision's key is unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh row, so no change carries over into the next one.
    store::db::Approval a = Approval(admin);
    c.change(a);
    EXPECT_EQ(Verify(a, c.lifetime), c.want);
  }
}

// The deciding key must still be active, and the device approved here.
TEST_F(ApprovalTest, DecidingKeyAndDevice) {
  for (std::string status : {"forgotten", "blocked"}) {
    TestPerson other = NewPerson(ParsedOrg(org));
    Role(other.user, "admin");
    Admin(ParsedOrg(org), other.key.kid, other.user, "approved");
    // The key is switched off after the role and the device are in place, so its status is all
    // that separates this approval from one that passes.
    Sql(fmt::format("UPDATE identity_keys SET status = '{}' WHERE kid = '{}'", status,
                    other.key.kid));
    EXPECT_EQ(Verify(Approval(other)), Refused("the decision's key is " + status));
  }
  TestPerson pending = NewPerson(ParsedOrg(org));
  Role(pending.user, "admin");
  Admin(ParsedOrg(org), pending.key.kid, pending.user, "pending");
  // Without a home word asked for, the approver envelopes don't matter.
  req.approver_home_approval = ToBytes("x");
  // This wording is shorter than the one for a request with a home word, which adds "here or ...
  // in the decider's home org". It shows that the bytes set above were never looked at.
  EXPECT_EQ(Verify(Approval(pending)),
            Refused("the decision wasn't signed by an approved admin device"));
  TestPerson viewer = NewPerson(ParsedOrg(org));
  Role(viewer.user, "viewer");
  Admin(ParsedOrg(org), viewer.key.kid, viewer.user, "approved");
  // An approved admin device isn't enough: the person behind it must hold the right role as well.
  EXPECT_EQ(Verify(Approval(viewer)), Refused("the decider isn't an Admin or Owner"));
  // A tech who is an Admin can't decide their own mint.
  Role(tech.user, "admin");
  // With the role and an approved device in place, the sole objection left is that decider and
  // tech are the same person. It is repeated below with a home word asked for, which must not open
  // a way round it.
  Admin(ParsedOrg(org), tech.key.kid, tech.user, "approved");
  EXPECT_EQ(Verify(Approval(tech)), Refused("a tech can't approve their own over-limit mint"));
  req.home_source = "signed";
  EXPECT_EQ(Verify(Approval(tech)), Refused("a tech can't approve their own over-limit mint"));
}

// With a home word asked for, decided_by names the decider, with or
// without its "user:" prefix.
TEST_F(ApprovalTest, DecidedBy) {
  for (std::string source : {"signed", "carried"}) {
    SCOPED_TRACE(source);
    req.home_source = source;
    store::db::Approval a = Approval(admin);
    // The request has no envelope from the home org, yet this passes: a device approved here
    // settles the matter by itself.
    EXPECT_EQ(Verify(a), "");
    a.decided_by = admin.user;
    EXPECT_EQ(Verify(a), "");
    // The envelope is still signed by the admin's key, so the device found here belongs to someone
    // other than the named decider.
    a.decided_by = "user:" + tech.user;
    EXPECT_EQ(Verify(a), Refused("the decision's admin device is another person's in this org"));
    a.decided_by.reset();
    EXPECT_EQ(Verify(a), Refused("the decision names no decider"));
  }
  TestPerson revoked = NewPerson(ParsedOrg(org));
  Role(revoked.user, "admin");
  Admin(ParsedOrg(org), revoked.key.kid, revoked.user, "revoked");
  req.home_source = "signed";
  // A device revoked here gets its own refusal and isn't treated as unknown, which would lead on
  // to the home org's word.
  EXPECT_EQ(Verify(Approval(revoked)),
            Refused("the decision's admin device is revoked in this org"));
}

// A visiting Admin whose admin device is unknown here: "carried" reads the
// approver's statement, "signed" the approver's answer, and each ignores
// the other.
TEST_F(ApprovalTest, VisitingDeciderReadsTheAskedEnvelope) {
  // The visitor gets a role here but no admin device row, which is what sends the check to the
  // home envelopes.
  TestPerson visitor = NewPerson(home);
  Role(visitor.user, "admin");
  const std::string no_word = Refused(
      "the decision wasn't signed by an approved admin device, here or (by a signed answer for "
      "this mint) in the decider's home org");
  struct Case {
    std::string source;
    bool statement;
    bool answer;
    std::string want;
  };
  // With no registry root held, the check stops as soon as it turns to an envelope. The refusal
  // names either a statement or a signed answer, and so tells which was chosen, though neither
  // holds real content.
  const std::vector<Case> cases = {
      {"carried", true, false,
       Refused("this signer holds no registry root, so it can't verify a home org's statement")},
      {"carried", true, true,
       Refused("this signer holds no registry root, so it can't verify a home org's statement")},
      {"carried", false, true, no_word},
      {"signed", false, true,
       Refused(
           "this signer holds no registry root, so it can't verify a home org's signed answer")},
      {"signed", true, true,
       Refused(
           "this signer holds no registry root, so it can't verify a home org's signed answer")},
      {"signed", true, false, no_word},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + (c.statement ? " statement" : "") + (c.answer ? " answer" : ""));
    // A new request per case keeps an envelope set for one case from staying in place for the
    // next.
    IssueTechCertReq r{.org = ParsedOrg(org), .home_source = c.source};
    if (c.statement) r.approver_home_statement = ToBytes("statement");
    if (c.answer) r.approver_home_approval = ToBytes("answer");
    req = r;
    EXPECT_EQ(Verify(Approval(visitor)), c.want);
  }
  // A local decider (home org this org) needs an approved device here.
  TestPerson local = NewPerson(ParsedOrg(org));
  Role(local.user, "admin");
  req = {
      .org = ParsedOrg(org), .home_source = "signed", .approver_home_approval = ToBytes("answer")};
  // An answer is present, but the refusal doesn't mention the registry root, so the answer wasn't
  // consulted for a decider whose home is this org.
  EXPECT_EQ(Verify(Approval(local)), no_word);
}

// The approver answer must answer this instance's own question: one that
// another instance's controller signed is refused; this instance's own
// question lets the answer itself be judged.
TEST_F(ApprovalTest, ApproverQuestionIsThisInstances) {
  TestPerson visitor = NewPerson(home);
  Role(visitor.user, "admin");
  // Holding a root takes the check past the refusal for a missing one, so that it reaches the
  // question.
  svc.Registry = RegistryRoots{.Root = {.Alg = "ed25519", .Raw = Bytes(32, 9)}};
  // The same body is sealed by a foreign key first and by this instance afterwards, so the two
  // outcomes differ by the signer alone.
  std::string body = fmt::format(
      R"({{"pv":1,"op":"home-approval","from":"{}","to":"{}","key":"{}","sub":"{}","kind":"admin"}})",
      org, home, visitor.key.kid, visitor.user);
  TestKey other_instance;
  auto foreign = protocol::Seal(*other_instance.signer, "fed-req", body, false);
  ASSERT_TRUE(foreign);
  req = {.org = ParsedOrg(org),
         .home_source = "signed",
         .approver_home_approval = ToBytes("answer"),
         .approver_home_request = ToBytes(foreign->Marshal())};
  // The answer isn't an envelope at all, yet the refusal is about the question: the question is
  // judged first.
  EXPECT_EQ(Verify(Approval(visitor)),
            Refused("the question to the home org isn't signed by this instance's controller key"));

  auto own = SignFedReq(svc, ctx, {.body = ToBytes(body)});
  ASSERT_TRUE(own) << own.error().text();
  req.approver_home_request = own->envelope;
  std::string got = Verify(Approval(visitor));
  EXPECT_TRUE(got.starts_with(Refused("the home org's signed answer doesn't verify: "))) << got;

  // Only the kind differs, "tech" instead of "admin": a question about a tech device can't support
  // an Admin's decision.
  auto about_other = SignFedReq(
      svc, ctx,
      {.body = ToBytes(fmt::format(
           R"({{"pv":1,"op":"home-approval","from":"{}","to":"{}","key":"{}","sub":"{}","kind":"tech"}})",
           org, home, visitor.key.kid, visitor.user))});
  ASSERT_TRUE(about_other) << about_other.error().text();
  req.approver_home_request = about_other->envelope;
  EXPECT_EQ(Verify(Approval(visitor)),
            Refused("the question to the home org isn't this instance's question about this key, "
                    "person and kind"));
  // VisitingDeciderReadsTheAskedEnvelope expects a signer that holds no root.
  svc.Registry.reset();
}

}  // namespace
}  // namespace korvel::signer
