/*
 * Plays a home org on another instance from end to end and checks that its word is accepted, or
 * turned down, in mints and over-limit approvals here. Trust runs along one chain: the root in
 * svc.Registry covers the log, the log holds the home's owner key, that key signs the trust
 * document, and the document names the controller key that signs statements and answers. SetUp
 * builds this chain, and the helpers produce the signed pieces for each test. A question has to
 * exist before its answer, because the answer carries a hash of the question's body. The tests
 * first call the two home verifiers directly, then go through the person checks, a complete mint
 * and an approval.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/home_approval.h"
#include "protocol/home_statement.h"
#include "protocol/testing/signers.h"
#include "protocol/trust.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/testing/held_rows.h"
#include "registry/testing/log.h"
#include "signer/mint/approvals.h"
#include "signer/mint/mint_testing.h"
#include "signer/mint/person_checks.h"
#include "signer/mint/visitor.h"
#include "signer/trust/controller_ops.h"
#include "store/db/registry.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::TechPerson;
namespace reg = registry;
namespace regt = registry::testing;

// A home org on another instance, registered in a registry log stored as
// the registry server stores it: its trust document is signed by its
// registry owner key and names a controller key, which signs the home's
// statements and answers. The visitor is an account of that home here.
class HomeWordTest : public testing::MintFixture {
 protected:
  void SetUp() override {
    MintFixture::SetUp();
    // Returning here matters because a skip or fatal failure in the base set-up doesn't stop this
    // function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The log below begins anew for each test, so rows left by an earlier one would mix with its
    // entries.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    remote = fmt::format("org_remote{}", Serial());
    // The entries go in by dependency: the parent block fd14::/16 first, then the org, then its
    // allocation fd14:4fb8:20::/48, which lies inside that block because its first 16 bits are
    // fd14.
    log.Append(log.Next(reg::kTypeParentBlock, std::string(reg::kOperatorOrg),
                        regt::Payload(reg::ParentBlockPayload{"fd14::/16", {}, {}})));
    log.Append(log.OrgStatement(remote, "remote"));
    log.Append(log.Next(reg::kTypeAllocation, remote,
                        regt::Payload(reg::AllocationPayload{"fd14:4fb8:20::/48"})));
    log.Append(log.Next(reg::kTypeController, remote,
                        regt::Payload(reg::ControllerPayload{{"https://remote.example"}, 1, "x"})));
    // Stores what the log holds at this moment, so an entry appended later would not reach the
    // database.
    StoreLog();
    RegistryRoots roots{.Root = log.root->Public()};
    for (const std::string& d : log.delegations) roots.Delegations.push_back(ToBytes(d));
    svc.Registry = roots;

    protocol::TrustDoc doc{
        .pv = 1, .org = remote, .epoch = 1, .not_before = "2026-01-01T00:00:00Z"};
    protocol::PublicKey owner = log.OwnerKey(remote).Public();
    // The anchor is the owner key known from the log, and the same key seals the document below.
    // That is what ties the trust document to the registry.
    doc.anchor = protocol::TrustKeyOf(owner.Alg, owner.Raw, Time{});
    doc.controller.id = "ctl_remote";
    doc.controller.urls = {"https://remote.example"};
    protocol::PublicKey c = ctl->Public();
    // This is the one key the document lists, so a statement or answer sealed with another key
    // can't be verified; the forged answer in the first test relies on that.
    doc.controller.keys = {protocol::TrustKeyOf(c.Alg, c.Raw, Time{})};
    trust = SealText(log.OwnerKey(remote), json::Marshal(doc), "trust");

    // Pending here means this org's own record doesn't approve the device, which leaves the
    // outcome to the home's word.
    visitor = Account("sub-at-home", "tech", "pending");
  }

  // An account of the home here: its subject at home, its role and its
  // tech device's status here (none when empty).
  TechPerson Account(const std::string& sub, std::string_view role, std::string_view device) {
    // The users row goes in before NewTech adds a role and a device for that id. home_org and
    // home_sub link the account to its home, so `sub` must match the subject that the home's
    // statement or answer names.
    std::string user = fmt::format("usr_hw{}", Serial());
    Sql(fmt::format(
        "INSERT INTO users (id, display_name, ident, home_org, home_sub) VALUES ('{0}', "
        "'V', '{0}', '{1}', '{2}')",
        user, remote, sub));
    return NewTech(org, role, device, user);
  }

  void StoreLog() {
    InInstance([&](store::Tx& tx) {
      for (const auto& [hash, text] : log.statements) {
        // A failed ASSERT returns from the lambda alone. SetUp carries on, but gtest doesn't run
        // the test body after a fatal failure in SetUp.
        Status st = regt::StoreHeldStatement(ctx, tx, text);
        ASSERT_TRUE(st) << st.error().text();
      }
      for (const std::string& entry : log.entries) {
        Status st = regt::StoreHeldEntry(ctx, tx, AsBytes(entry));
        ASSERT_TRUE(st) << st.error().text();
      }
    });
  }

  // The home's statement about the visitor's key for tech use.
  Bytes Statement(std::string status) {
    // The statement was issued 10 s before the clock and ends 3000 s, or 50 min, after it, so the
    // clock lies inside its span. It names no audience and no question, unlike an answer, and
    // covers the key for "tech" use alone.
    protocol::PublicKey k = visitor.key.signer->Public();
    protocol::HomeStatement st{.pv = 1,
                               .home = remote,
                               .sub = "sub-at-home",
                               .keys = {{.kid = k.Kid(),
                                         .alg = k.Alg,
                                         .pub = B64UrlEncode(k.Raw),
                                         .kinds = {"tech"},
                                         .status = std::move(status),
                                         .by = "manual"}},
                               .rev = 2,
                               .iat = UnixMilli(clock) - 10'000,
                               .not_after = UnixMilli(clock) + 3'000'000,
                               .policy = protocol::HomeApprovalPolicy{}};
    return SealText(*ctl, json::Marshal(st), "home-statement");
  }
  // This instance's own question about the person's key.
  Bytes Question(const TechPerson& p, std::string_view sub = "sub-at-home",
                 std::string_view kind = "tech") {
    // The defaults fit the visitor; a question about an approver has to pass that person's own
    // subject and the kind "admin". A failure to sign marks the test failed and gives empty bytes.
    auto q = SignFedReq(
        svc, ctx,
        {.body = ToBytes(fmt::format(
             R"({{"pv":1,"op":"home-approval","from":"{}","to":"{}","key":"{}","sub":"{}","kind":"{}"}})",
             org, remote, p.key.kid, sub, kind))});
    EXPECT_TRUE(q) << q.error().text();
    return q ? q->envelope : Bytes{};
  }
  // The home's signed answer to the question about the person's key.
  Bytes Answer(const Bytes& question, std::string status, const TechPerson& p,
               std::string sub = "sub-at-home", std::string kind = "tech") {
    // The question must be an envelope that parses, since its body is hashed into `req`. That hash
    // ties the answer to this one question, and `aud` ties it to this org.
    auto env = protocol::ParseEnvelope(question, protocol::kRequestLimit);
    protocol::PublicKey k = p.key.signer->Public();
    protocol::HomeApproval a{.pv = 1,
                             .home = remote,
                             .aud = org,
                             .req = protocol::BodyHash(*env->Body()),
                             .sub = std::move(sub),
                             .key = {.kid = k.Kid(), .alg = k.Alg, .pub = B64UrlEncode(k.Raw)},
                             .kind = std::move(kind),
                             .status = std::move(status),
                             .rev = 2,
                             .iat = UnixMilli(clock) - 10'000,
                             .not_after = UnixMilli(clock) + 3'000'000};
    return SealText(*ctl, json::Marshal(a), "home-approval");
  }
  Bytes Answer(const Bytes& question, std::string status) {
    return Answer(question, std::move(status), visitor);
  }
  // Holds what both verifiers need. The caller adds a statement for carriedHome, or a question
  // with its answer for verifiedHome.
  HomeMaterial Material() {
    return {.person = visitor.user,
            .kind = "tech",
            .key = visitor.key.signer->Public(),
            .trust = trust,
            .now = clock};
  }

  regt::Log log;
  std::string remote;
  // Signs the home's statements and answers; its public half is in the trust document.
  std::shared_ptr<protocol::Ed25519Signer> ctl = protocol::testing::RandomEd25519();
  Bytes trust;
  TechPerson visitor;
};

// A carried statement and a signed answer, each verified against the
// home's registry-anchored trust: approving, or an answer that says no.
TEST_F(HomeWordTest, StatementAndAnswer) {
  HomeMaterial m = Material();
  m.statement = Statement("approved");
  auto carried = carriedHome(svc, ctx, ParsedOrg(org), remote, m);
  ASSERT_TRUE(carried) << carried.error().text();
  EXPECT_TRUE(carried->approves);
  // A carried statement comes back in the shape of an answer: the audience is filled in with this
  // org, while the status, `by` and `rev` are those of the statement.
  ASSERT_TRUE(carried->answer);
  const protocol::HomeApproval& b = carried->answer->Body;
  EXPECT_EQ(b.home, remote);
  EXPECT_EQ(b.aud, org);
  EXPECT_EQ(b.sub, "sub-at-home");
  EXPECT_EQ(b.kind, "tech");
  EXPECT_EQ(b.key.kid, visitor.key.kid);
  EXPECT_EQ(b.status, "approved");
  EXPECT_EQ(b.by, "manual");
  EXPECT_EQ(b.rev, 2);
  // No question was asked for a carried statement, so there is no hash to hold.
  EXPECT_TRUE(b.req.empty());
  EXPECT_EQ(carried->answer->Trust.controller.id, "ctl_remote");

  m.statement = Statement("pending");
  carried = carriedHome(svc, ctx, ParsedOrg(org), remote, m);
  // A home that says no is still a successful result, with `approves` false. An error is kept for
  // a word that can't be verified.
  ASSERT_TRUE(carried) << carried.error().text();
  EXPECT_FALSE(carried->approves);
  ASSERT_TRUE(carried->answer);
  EXPECT_EQ(carried->answer->Body.status, "pending");

  // m still holds the pending statement from above, yet the result below approves: verifiedHome
  // goes by the answer and not by the statement.
  m.question = Question(visitor);
  m.answer = Answer(m.question, "approved");
  auto signed_ = verifiedHome(svc, ctx, ParsedOrg(org), remote, m);
  ASSERT_TRUE(signed_) << signed_.error().text();
  EXPECT_TRUE(signed_->approves);
  EXPECT_EQ(signed_->answer->Body.req,
            protocol::BodyHash(*protocol::ParseEnvelope(m.question, 65536)->Body()));
  // One question serves each of these answers, because all of them hash the same body; only the
  // status changes.
  for (std::string status : {"pending", "revoked"}) {
    m.answer = Answer(m.question, status);
    auto no = verifiedHome(svc, ctx, ParsedOrg(org), remote, m);
    ASSERT_TRUE(no) << no.error().text();
    EXPECT_FALSE(no->approves) << status;
    EXPECT_EQ(no->answer->Body.status, status);
  }
  // An answer signed by a key the home's trust document doesn't name.
  m.answer =
      SealText(*protocol::testing::RandomEd25519(),
               AsText(*protocol::ParseEnvelope(Answer(m.question, "approved"), 65536)->Body()),
               "home-approval");
  // The body is that of a genuine approving answer, sealed again with a stray key, so the
  // signature is the sole thing wrong. The outcome is an error, not a home that says no.
  auto forged = verifiedHome(svc, ctx, ParsedOrg(org), remote, m);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().text().starts_with(
      testing::MintRefused("the home org's signed answer doesn't verify: ")))
      << forged.error().text();
}

// A visiting account's device, pending here, passes on the home's word:
// the carried statement for "carried", the signed answer for "signed"; and
// the mint records where the word came from.
TEST_F(HomeWordTest, AVisitingAccountMintsOnTheHomesWord) {
  // Only the kind of step-up is filled in, as the device key and the person are passed to
  // personChecks as arguments.
  protocol::TechMintReq body;
  body.auth.kind = "passkey";
  IssueTechCertReq req{.org = ParsedOrg(org),
                       .home_source = "carried",
                       .home_trust = trust,
                       .home_statement = Statement("approved")};
  MintRefusals refused(svc, ctx, ParsedOrg(org), "tmt_hw", "sreq_hw");
  auto carried =
      personChecks(svc, ctx, req, visitor.key.signer->Public(), body, visitor.user, clock, refused);
  ASSERT_TRUE(carried) << carried.error().text();
  // The comparison also covers home_issuer, which has to be empty.
  EXPECT_EQ(*carried, (PersonChecks{.home_org = remote, .home_source = "carried"}));

  // Everything else in the request stays the same. The refusal names both statuses, the local
  // "pending" and the home's "blocked".
  req.home_statement = Statement("blocked");
  auto blocked =
      personChecks(svc, ctx, req, visitor.key.signer->Public(), body, visitor.user, clock, refused);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            testing::MintRefused(
                "the tech device is pending in this org and blocked in the person's home org"));

  IssueTechCertReq mint = Req(visitor, Body(org));
  mint.home_source = "signed";
  mint.home_trust = trust;
  // The question is signed first, since the answer on the next line hashes it.
  mint.home_request = Question(visitor);
  mint.home_approval = Answer(mint.home_request, "approved");
  auto got = Mint(mint);
  ASSERT_TRUE(got) << got.error().text();
  // concat_ws leaves out nulls but keeps empty strings. The bar at the end of the expected text
  // therefore shows that home_issuer is written as an empty string; a missing key would give
  // "signed" with nothing after it.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws('|', detail->>'home_org', detail->>'home_source', "
                              "detail->>'home_issuer') FROM signer_audit WHERE op = "
                              "'IssueTechCert' AND subject = '{}'",
                              mint.mint)),
            remote + "|signed|");
}

// A visiting Admin whose admin device is unknown here decides an
// over-limit mint on their home's signed answer about that device; an
// answer that does not approve refuses it with the home's word.
TEST_F(HomeWordTest, AVisitingAdminDecidesOnTheHomesAnswer) {
  // The empty device status leaves the approver without an admin device here. The subject differs
  // from the visitor's, so the question and answers below must name it.
  TechPerson approver = Account("admin-at-home", "admin", "");
  Bytes decision = SealText(
      *approver.key.signer,
      fmt::format(
          R"({{"op":"admin","org":"{}","verb":"tech approve","args":{{"approval":"apr_v"}}}})",
          org));
  // The subject is the fixture's own tech, with 3600 s to match the 1h asked for below. No
  // expires_at is set, and the approval passes without one.
  store::db::Approval approval{
      .id = "apr_v",
      .org_id = ParsedOrg(org),
      .kind = ApprovalKind::kTechMintOverlimit,
      .subject = {fmt::format(R"({{"kid":"{}","user":"{}","lifetime_s":3600}})", tech.key.kid,
                              tech.user)},
      .state = ApprovalState::kApproved,
      .decided_by = approver.user,
      .decision = json::RawJson{std::string(AsText(decision))}};
  IssueTechCertReq req{
      .org = ParsedOrg(org), .home_source = "signed", .approver_home_trust = trust};
  req.approver_home_request = Question(approver, "admin-at-home", "admin");
  // Captures by reference, so each call sees the request as last changed.
  auto verify = [&] {
    Status st = verifyTechApproval(svc, ctx, approval, tech.key.kid, tech.user, 1h, req, clock);
    return st ? std::string() : st.error().text();
  };
  req.approver_home_approval =
      Answer(req.approver_home_request, "approved", approver, "admin-at-home", "admin");
  EXPECT_EQ(verify(), "");
  // The question and the signer stay the same; the status alone turns the pass into a refusal, and
  // the text repeats that status.
  req.approver_home_approval =
      Answer(req.approver_home_request, "pending", approver, "admin-at-home", "admin");
  EXPECT_EQ(verify(), testing::MintRefused(
                          "the decision's admin device is pending in the decider's home org"));
  // Carried, the approver's statement is read and the answer ignored.
  req.home_source = "carried";
  // The answer approves again, so the refusal can't be due to its content: no approver statement
  // is set, and "carried" looks for nothing else.
  req.approver_home_approval =
      Answer(req.approver_home_request, "approved", approver, "admin-at-home", "admin");
  EXPECT_EQ(verify(),
            testing::MintRefused(
                "the decision wasn't signed by an approved admin device, here or (by a signed "
                "answer for this mint) in the decider's home org"));
}

}  // namespace
}  // namespace korvel::signer
