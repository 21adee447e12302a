/*
 * Drives the request, cancel and destroy steps of an org's deletion against a database, with
 * loopback servers answering for the operator's key vault and the managed-identity endpoint. Tests
 * build a request with OwnerReq or OperatorReq, which carry the two kinds of proof, and hand it to
 * the operation under test. They move the clock now_ to cross an approval's expiry or the
 * fourteen-day wait, and swap the vault's secret to change which operator requests exist. Beside
 * the answer or the exact refusal text, they read the deletion, proof and audit tables to show
 * what was written and what a refusal left alone.
 */
#include "signer/retire/retire.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/test_fakes.h"
#include "signer/operator/key_vault_requests.h"
#include "signer/retire_freeze.h"
#include "signer/trust/backend_signer.h"
#include "signer/trust/test_trust_fixture.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeServer;

// Refusals are compared as whole strings, so rewording the prefix of kErrOrgRetireRefused or a
// detail fails these tests. Refusals from the Owner check don't carry this prefix.
constexpr std::string_view kRetire = "signer: org retire refused: ";

// The vault's answer for a secret holding `value`.
std::string SecretBody(std::string_view value) {
  // The secret's value is itself JSON text, so it has to be quoted into a string: {"v":1} travels
  // as "{\"v\":1}". Pasting it in raw would turn the value into an object.
  std::string quoted;
  json::AppendQuoted(quoted, value);
  return R"({"id":"https://v.vault.azure.net/secrets/ops/1","value":)" + quoted + "}";
}

// An org with an anchor, a CA and its first Owner, and an operator's key
// vault and managed-identity endpoint on loopback behind the real reader.
class RetireTest : public testing::OrgWithOwnerFixture {
 protected:
  void SetUp() override {
    testing::OrgWithOwnerFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run with no org or database.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ca = env->Generate(WithOrg(ctx, org), "ca", org);
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ref = ca->first;
    // The base fixture makes the anchor, so its ref is looked up rather than returned by a call
    // here. The query counts on the org having one anchor row.
    anchor_ref = Value(
        fmt::format("SELECT ref FROM signer_keys WHERE org_id = '{}' AND class = 'anchor'", org));

    // Kept before the override so that TearDown can put the endpoints back. They are set by a free
    // function and not on the service, so they outlive this fixture.
    saved_ = Azure();
    AzureEndpoints test = saved_;
    test.imds_token_url = imds_.url() + "/metadata/identity/oauth2/token";
    SetAzureEndpoints(test);
    auto r = NewKeyVaultRequests("https://ops.vault.azure.net", "operator-requests", "cid");
    ASSERT_TRUE(r) << r.error().text();
    // Redirected after construction: the constructor is given an ordinary vault URL, while the
    // reads go to the loopback server.
    r->VaultURL = vault_.url();
    s.OperatorRequests = std::make_shared<KeyVaultRequests>(std::move(*r));
  }
  void TearDown() override {
    // Restored before the base teardown, so a later test doesn't inherit the URL of a loopback
    // server that is gone.
    SetAzureEndpoints(saved_);
    testing::OrgWithOwnerFixture::TearDown();
  }

  // The operator requests the vault holds from now on.
  void SetRequests(std::string requests_json, int status = 200) {
    // The vault's handler reads both fields under this same lock, so an answer can't pair a new
    // secret with an old status.
    std::lock_guard l(mu_);
    secret_ = std::move(requests_json);
    status_ = status;
  }
  // One operator request valid for an hour.
  std::string OpReq(const std::string& id, const std::string& op, const std::string& args,
                    std::optional<Time> not_after = std::nullopt) {
    // The closing brace is left off so that args can still be appended. An empty args leaves the
    // member out altogether, and any other text goes in as raw JSON, so "[1]" becomes a list. The
    // default expiry is taken from now_ at the time of the call; moving the clock by an hour
    // afterwards expires the request.
    std::string r = fmt::format(R"({{"id":"{}","not_after":"{}","to":"ops","op":"{}")", id,
                                FormatRFC3339(not_after.value_or(now_ + 1h)), op);
    if (!args.empty()) r += R"(,"args":)" + args;
    return r + "}";
  }
  // The text lands inside the array as it is, so two requests joined by a comma make two entries
  // and an empty string makes an empty array.
  void SetOne(const std::string& req) { SetRequests(R"({"v":1,"requests":[)" + req + "]}"); }

  // A null `by` means the fixture's own Owner approves; passing another key holder gives an
  // approval over the right body by the wrong person.
  OrgRetireReq OwnerReq(const std::string& op, const std::string& deletion,
                        const std::string& approval_id, const testing::TestOwner* by = nullptr) {
    // The approval covers the hash of exactly these bytes, so a request with another op or
    // deletion id needs its own approval.
    Bytes body = OrgRetireBodyOf(org, op, deletion, "owner");
    return {.org = org,
            .body = body,
            .owner = Approve(org, by ? *by : owner, {protocol::BodyHash(body)}, approval_id)};
  }
  // The class goes into the body and the id beside it. Nothing here compares the class with the
  // one in the vault's request, so a test can make the two disagree.
  OrgRetireReq OperatorReq(const std::string& op, const std::string& deletion,
                           const std::string& class_, const std::string& id) {
    return {.org = org, .body = OrgRetireBodyOf(org, op, deletion, class_), .operator_request = id};
  }

  // The count comes back as text, which is why the callers compare it with "0" or "2".
  std::string Rows(const std::string& table) {
    return Value(fmt::format("SELECT count(*) FROM {} WHERE org_id = '{}'", table, org));
  }
  // Counts the audit rows of all retirement operations together by their purpose; AuditCount is
  // used where one operation matters.
  std::string Audits() {
    return Value(fmt::format(
        "SELECT count(*) FROM signer_audit WHERE org_id = '{}' AND purpose = 'org-retire'", org));
  }

  std::string ca_ref, anchor_ref;

 private:
  AzureEndpoints saved_;
  // Guards secret_ and status_, which the test sets while vault_ may be answering.
  std::mutex mu_;
  std::string secret_ = R"({"v":1})";
  int status_ = 200;
  // The expiry is in Unix seconds and decades ahead, so the token doesn't run out when a test
  // moves the clock by two weeks.
  FakeServer imds_{[](const net::Request&, int) {
    return Answer(
        200,
        R"({"access_token":"mi-tok","expires_on":"4000000000","resource":"https://vault.azure.net/"})");
  }};
  // The handler uses mu_, secret_ and status_, so the server must stay declared after them:
  // members are destroyed in reverse order, and the server has to go first.
  FakeServer vault_{[this](const net::Request& r, int) {
    // Ties the two servers together: the reader must present the token that imds_ handed out. A
    // mismatch fails the test, though the answer is still sent.
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer mi-tok");
    std::lock_guard l(mu_);
    return status_ == 200 ? Answer(200, SecretBody(secret_)) : Answer(status_);
  }};
};

TEST_F(RetireTest, OwnerRequestReplayCancelAndNewDeletion) {
  Time t0 = now_;
  auto req = OwnerReq("retire", "del_1", "apr_r1");
  auto r = RequestOrgRetire(s, ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->org, org);
  EXPECT_EQ(r->deletion, "del_1");
  EXPECT_EQ(r->class_, "owner");
  EXPECT_EQ(r->state, OrgRetireState::kRequested);
  EXPECT_EQ(r->requested_at, t0);
  // The wait is written out as 14 * 24 * 3600 = 1209600 seconds, so a change to kRetireWait shows
  // up here.
  EXPECT_EQ(r->destroy_after, t0 + 1209600s);
  EXPECT_TRUE(r->destroyed.empty());
  EXPECT_EQ(Value(fmt::format("SELECT proof FROM signer_org_retire WHERE org_id = '{}'", org)),
            "owner-approval:apr_r1");
  // The deletion row holds the proof's name, while the single-use table holds its key, which for
  // an approval also carries the body hash.
  EXPECT_EQ(
      Value(fmt::format("SELECT proof FROM signer_org_retire_proofs WHERE org_id = '{}'", org)),
      "owner-approval:apr_r1:" + protocol::BodyHash(req.body));
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'approval' || ' ' || (detail->>'hash') || ' ' || "
                              "(detail->>'destroy_after') FROM signer_audit WHERE org_id = '{}' "
                              "AND op = 'RequestOrgRetire'",
                              org)),
            "apr_r1 " + protocol::BodyHash(req.body) + " " + FormatRFC3339(t0 + 1209600s));

  // The org's anchor signs nothing from the request on, and again after
  // the cancel.
  backendSigner anchor(s, ctx, org, anchor_ref, anchor_pub_);
  // The same signer object signs again after the cancel below, which shows that the freeze is
  // looked up for each signature and not when the signer is built.
  auto frozen = anchor.Sign(AsBytes(std::string_view("m")));
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().text(),
            std::string(kRetire) + org.Text() + " is being deleted: its keys sign nothing");

  // The same request later (even after its approval expired, or with no
  // proof at all) answers the first state and writes nothing.
  now_ += 2h;
  // Comparing the marshalled answers covers every field at once, so requested_at must still be t0
  // although the clock is two hours on.
  auto again = RequestOrgRetire(s, ctx, req);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::Marshal(*again), json::Marshal(*r));
  OrgRetireReq bare = req;
  bare.owner.reset();
  auto again2 = RequestOrgRetire(s, ctx, bare);
  ASSERT_TRUE(again2) << again2.error().text();
  EXPECT_EQ(json::Marshal(*again2), json::Marshal(*r));
  // Three calls so far have left one audit row and one used proof, so the repeats wrote neither.
  EXPECT_EQ(Audits(), "1");
  EXPECT_EQ(Rows("signer_org_retire_proofs"), "1");

  // The approval is fresh and fits its body, so the refusal comes from the pending del_1 alone.
  auto other = RequestOrgRetire(s, ctx, OwnerReq("retire", "del_2", "apr_r2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(),
            std::string(kRetire) + org.Text() + " already has a deletion in progress (del_1)");

  // An operator can't cancel an Owner's deletion.
  SetOne(OpReq("pim_c", "org-delete-cancel", fmt::format(R"({{"org":"{}"}})", org)));
  // The operator request names the right op and org, which leaves the side that started the
  // deletion as the reason for refusal.
  auto side = CancelOrgRetire(s, ctx, OperatorReq("cancel", "del_1", "operator", "pim_c"));
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().text(),
            std::string(kRetire) +
                "a deletion started by the owner is cancelled only by the same side (decision "
                "377(4))");

  auto cancel = OwnerReq("cancel", "del_1", "apr_c1");
  auto c = CancelOrgRetire(s, ctx, cancel);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(Text(c->state), "cancelled");
  // A cancel keeps the times of the request; the moment of the cancel goes into decided_at
  // instead, here t0 + 2h.
  EXPECT_EQ(c->requested_at, t0);
  EXPECT_EQ(c->destroy_after, t0 + 1209600s);
  EXPECT_TRUE(anchor.Sign(AsBytes(std::string_view("m"))));
  EXPECT_EQ(Value(fmt::format("SELECT decided_at = '{}' FROM signer_org_retire WHERE org_id = '{}'",
                              FormatRFC3339(now_), org)),
            "true");
  // The approval was used up by the first cancel, yet the repeat succeeds: a cancel that is
  // already done is answered without spending a proof again.
  auto c2 = CancelOrgRetire(s, ctx, cancel);
  ASSERT_TRUE(c2) << c2.error().text();
  EXPECT_EQ(json::Marshal(*c2), json::Marshal(*c));
  // One row for the request and one for the cancel.
  EXPECT_EQ(Audits(), "2");
  EXPECT_EQ(AuditCount(org, "CancelOrgRetire"), "1");

  // The old deletion id can't start a second clock; a new id with a fresh
  // approval does.
  auto old = RequestOrgRetire(s, ctx, OwnerReq("retire", "del_1", "apr_r3"));
  // apr_r3 was never used, so it is the id that is refused. Otherwise a cancelled deletion could
  // be restarted under its old name.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(),
            std::string(kRetire) +
                "deletion del_1 was already requested once: a new deletion needs a new id");
  // The id is compared with the record even though del_1 is already cancelled, so a cancel under
  // an unknown id isn't taken for a repeat.
  auto wrong = CancelOrgRetire(s, ctx, OwnerReq("cancel", "del_9", "apr_c9"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            std::string(kRetire) + org.Text() + "'s deletion in progress is del_1, not del_9");
  now_ += 1h;
  auto fresh = RequestOrgRetire(s, ctx, OwnerReq("retire", "del_2", "apr_r4"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(fresh->deletion, "del_2");
  EXPECT_EQ(fresh->requested_at, now_);
  // The org has a single record, which the new deletion takes over. The time of the earlier cancel
  // must be cleared with it.
  EXPECT_EQ(Value(fmt::format(
                "SELECT decided_at IS NULL FROM signer_org_retire WHERE org_id = '{}'", org)),
            "true");
  // Request, cancel and second request; the refused calls in between added nothing.
  EXPECT_EQ(Audits(), "3");
}

TEST_F(RetireTest, OwnerProofRefusals) {
  // No approval: the Owner check's own refusal, code and all.
  Bytes body = OrgRetireBodyOf(org, "retire", "del_1", "owner");
  auto none = RequestOrgRetire(s, ctx, {.org = org, .body = body});
  ASSERT_FALSE(none);
  // The Owner check's error code comes through instead of being wrapped in kErrOrgRetireRefused,
  // so a caller can tell a bad approval from a refused retirement.
  EXPECT_TRUE(Is(none.error(), kErrOwnerApprovalRefused));
  EXPECT_EQ(none.error().text(),
            std::string(testing::kRefused) + "this operation needs an Owner passkey approval");

  auto with_op = OwnerReq("retire", "del_1", "apr_1");
  // A second kind of proof is refused rather than ignored, even beside a good approval.
  with_op.operator_request = "pim_1";
  auto r = RequestOrgRetire(s, ctx, with_op);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            std::string(kRetire) +
                "an Owner's deletion is proved by the Owner's approval, not an operator request");

  // An approval by someone who is no Owner.
  testing::TestOwner stranger = NewOwner();
  auto by = RequestOrgRetire(s, ctx, OwnerReq("retire", "del_1", "apr_2", &stranger));
  ASSERT_FALSE(by);
  EXPECT_TRUE(Is(by.error(), kErrOwnerApprovalRefused)) << by.error().text();
  // A refused request must leave no record, no used proof and no audit row; a leftover record
  // would freeze the org's keys.
  EXPECT_EQ(Rows("signer_org_retire"), "0");
  EXPECT_EQ(Rows("signer_org_retire_proofs"), "0");
  EXPECT_EQ(Audits(), "0");
}

TEST_F(RetireTest, BodyRefusals) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string o = org.Text();
  // The first two bodies fail in the strict JSON parse. The next five each break one field
  // (version, org, op, or an empty deletion id) or share the one message for it, and the last is
  // well formed but for its class, which has a message of its own.
  const std::vector<Case> cases = {
      {"", "body: protocol: not strict JSON: incomplete"},
      {R"({"pv":1,"pv":1})", "body: protocol: not strict JSON: duplicate key \"pv\""},
      {R"({"pv":2,"org":")" + o + R"(","op":"retire","deletion":"d","class":"owner"})",
       "the body isn't a retire of " + o},
      {R"({"pv":1,"org":"org_other","op":"retire","deletion":"d","class":"owner"})",
       "the body isn't a retire of " + o},
      {R"({"pv":1,"org":")" + o + R"(","op":"cancel","deletion":"d","class":"owner"})",
       "the body isn't a retire of " + o},
      {R"({"pv":1,"org":")" + o + R"(","op":"retire","deletion":"","class":"owner"})",
       "the body isn't a retire of " + o},
      {R"({"pv":1,"org":")" + o + R"(","op":"retire","deletion":"d","class":"ca"})",
       "unknown class \"ca\""},
  };
  for (const Case& c : cases) {
    // No proof is attached, yet the refusals are about the body: it is checked before any proof is
    // looked at.
    auto r = RequestOrgRetire(s, ctx, {.org = org, .body = ToBytes(c.body)});
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(Is(r.error(), kErrOrgRetireRefused));
    EXPECT_EQ(r.error().text(), std::string(kRetire) + c.want) << c.body;
  }
  // A cancel names its own op.
  auto c =
      CancelOrgRetire(s, ctx, {.org = org, .body = OrgRetireBodyOf(org, "retire", "d", "owner")});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), std::string(kRetire) + "the body isn't a cancel of " + org.Text());
  // Pins the exact bytes. Approvals cover the body's hash, so a different member order or added
  // spacing would give a different hash for the same request.
  EXPECT_EQ(AsText(OrgRetireBodyOf(ParsedOrg("org_o"), "retire", "d", "legal")),
            R"({"pv":1,"org":"org_o","op":"retire","deletion":"d","class":"legal"})");
}

TEST_F(RetireTest, OperatorRequestChecks) {
  // Matches the legal request below in org and class, so a case that uses it fails for the one
  // thing it changes.
  const std::string args = fmt::format(R"({{"org":"{}","class":"legal"}})", org);
  struct Case {
    std::string name;
    std::string secret;  // the "requests" array's inner text
    OrgRetireReq req;
    std::string want;
  };
  auto legal = [&](const std::string& id) { return OperatorReq("retire", "del_1", "legal", id); };
  OrgRetireReq with_owner = legal("pim_1");
  // The approval fits this very body, so its mere presence is what gets refused.
  with_owner.owner = Approve(org, owner, {protocol::BodyHash(with_owner.body)});
  // With two entries under one id the first decides, even when the second would have passed. An
  // expiry equal to now_ already counts as expired. Unknown members such as "why" are tolerated,
  // and a missing class reads as operator, which then doesn't match a legal deletion.
  const std::vector<Case> cases = {
      {"owner approval given", "", with_owner,
       "an legal deletion is proved by an operator request, not an Owner approval"},
      {"no id", OpReq("pim_1", "org-delete", args), legal(""),
       "an legal deletion needs the operator request id"},
      {"unknown id", OpReq("pim_1", "org-delete", args), legal("pim_2"),
       "no operator request pim_2"},
      {"wrong op", OpReq("pim_1", "org-delete-cancel", args), legal("pim_1"),
       "operator request pim_1 is \"org-delete-cancel\", not \"org-delete\""},
      {"first of two with the id",
       OpReq("pim_1", "org-delete-cancel", args) + "," + OpReq("pim_1", "org-delete", args),
       legal("pim_1"), "operator request pim_1 is \"org-delete-cancel\", not \"org-delete\""},
      {"expired at now", OpReq("pim_1", "org-delete", args, now_), legal("pim_1"),
       "operator request pim_1 expired at " + FormatRFC3339(now_)},
      {"no args", OpReq("pim_1", "org-delete", ""), legal("pim_1"),
       "operator request pim_1: args aren't an object naming the org"},
      {"args a list", OpReq("pim_1", "org-delete", "[1]"), legal("pim_1"),
       "operator request pim_1: args aren't an object naming the org"},
      {"org not a string", OpReq("pim_1", "org-delete", R"({"org":7})"), legal("pim_1"),
       "operator request pim_1: args aren't an object naming the org"},
      {"another org", OpReq("pim_1", "org-delete", R"({"org":"org_x","class":"legal"})"),
       legal("pim_1"),
       "operator request pim_1 is for org_x (legal), not " + org.Text() + " (legal)"},
      {"class left out is operator",
       OpReq("pim_1", "org-delete", fmt::format(R"({{"org":"{}","why":1}})", org)), legal("pim_1"),
       "operator request pim_1 is for " + org.Text() + " (operator), not " + org.Text() +
           " (legal)"},
  };
  for (const Case& c : cases) {
    SetOne(c.secret);
    auto r = RequestOrgRetire(s, ctx, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrOrgRetireRefused)) << c.name;
    EXPECT_EQ(r.error().text(), std::string(kRetire) + c.want) << c.name;
  }
  // When the vault can't be read, the request is refused and the vault's error is kept in the
  // text.
  SetRequests("", 500);
  auto failed = RequestOrgRetire(s, ctx, legal("pim_1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            std::string(kRetire) + "reading the operator requests: key vault: HTTP 500");

  // Shares the store, backend and configuration with s but has no OperatorRequests reader, so the
  // operator path has nothing to verify against.
  Service bare_s;
  bare_s.DB = s.DB;
  bare_s.Backend = s.Backend;
  bare_s.Cfg = s.Cfg;
  ASSERT_TRUE(bare_s.Start(ctx));
  auto no_reader = RequestOrgRetire(bare_s, ctx, legal("pim_1"));
  ASSERT_FALSE(no_reader);
  EXPECT_EQ(no_reader.error().text(),
            std::string(kRetire) +
                "this signer can't verify an operator request: no operator_requests reader is "
                "configured (decision 379(2))");
  // None of the refusals above used up pim_1, which is why the same id can still succeed below.
  EXPECT_EQ(Rows("signer_org_retire"), "0");
  EXPECT_EQ(Rows("signer_org_retire_proofs"), "0");

  // Valid just before not_after.
  SetOne(OpReq("pim_1", "org-delete", args, now_ + 1s));
  auto ok = RequestOrgRetire(s, ctx, legal("pim_1"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->class_, "legal");
}

TEST_F(RetireTest, OperatorSideLifecycle) {
  // All three requests are in the vault from the start, so a later refusal can't be due to a
  // missing id. The empty class of pim_r2 reads as operator, like one left out.
  SetRequests(fmt::format(
      R"({{"v":1,"requests":[{},{},{}]}})",
      OpReq("pim_r", "org-delete", fmt::format(R"({{"org":"{}","class":"legal"}})", org)),
      OpReq("pim_c", "org-delete-cancel", fmt::format(R"({{"org":"{}"}})", org)),
      OpReq("pim_r2", "org-delete", fmt::format(R"({{"org":"{}","class":""}})", org))));
  auto r = RequestOrgRetire(s, ctx, OperatorReq("retire", "del_1", "legal", "pim_r"));
  ASSERT_TRUE(r) << r.error().text();
  // An operator's proof has no body hash in its name, unlike an approval's key.
  EXPECT_EQ(Value(fmt::format("SELECT proof FROM signer_org_retire WHERE org_id = '{}'", org)),
            "pim:pim_r");
  // The whole detail is compared, so it also shows that the approval and hash members are absent
  // for an operator's proof.
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM signer_audit WHERE org_id = '{}' AND op = "
                              "'RequestOrgRetire'",
                              org)),
            fmt::format(R"({{"class": "legal", "deletion": "del_1", "destroy_after": "{}"}})",
                        FormatRFC3339(now_ + 1209600s)));

  // An Owner can't cancel the operator's deletion.
  auto by_owner = CancelOrgRetire(s, ctx, OwnerReq("cancel", "del_1", "apr_c"));
  ASSERT_FALSE(by_owner);
  EXPECT_EQ(by_owner.error().text(),
            std::string(kRetire) +
                "a deletion started by the legal is cancelled only by the same side (decision "
                "377(4))");
  // A legal deletion is cancelled by the operator's side.
  auto c = CancelOrgRetire(s, ctx, OperatorReq("cancel", "del_1", "operator", "pim_c"));
  // The cancel's body says operator while the record says legal. The two classes count as one
  // side, and the answer keeps the class that the deletion began with.
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->state, OrgRetireState::kCancelled);
  EXPECT_EQ(c->class_, "legal");

  // The request that started the first deletion can't start another.
  auto reused = RequestOrgRetire(s, ctx, OperatorReq("retire", "del_2", "legal", "pim_r"));
  // The body differs from the first one (del_2, not del_1), but the proof's key is only pim:pim_r,
  // so it is the same proof.
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().text(), std::string(kRetire) + "proof pim:pim_r was already used");
  // One for pim_r and one for pim_c; the refused reuse added no third.
  EXPECT_EQ(Rows("signer_org_retire_proofs"), "2");
  auto next = RequestOrgRetire(s, ctx, OperatorReq("retire", "del_2", "operator", "pim_r2"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->class_, "operator");
  EXPECT_EQ(Audits(), "3");
}

TEST_F(RetireTest, CancelAndDestroyWithoutARequest) {
  auto c = CancelOrgRetire(s, ctx, OwnerReq("cancel", "del_1", "apr_c"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), std::string(kRetire) + org.Text() + " has no deletion to cancel");
  // Destruction takes no body and no proof, just the org: the stored record and the clock decide.
  auto d = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), std::string(kRetire) + org.Text() + " has no deletion in progress");

  ASSERT_TRUE(RequestOrgRetire(s, ctx, OwnerReq("retire", "del_1", "apr_r")));
  ASSERT_TRUE(CancelOrgRetire(s, ctx, OwnerReq("cancel", "del_1", "apr_c")));
  // One day past the fourteen, so the refusal below comes from the cancelled state and not from
  // the wait.
  now_ += 15 * 24h;
  auto after_cancel = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_FALSE(after_cancel);
  EXPECT_EQ(after_cancel.error().text(),
            std::string(kRetire) + org.Text() + " has no deletion in progress");
  EXPECT_EQ(AuditCount(org, "DestroyOrgKeys"), "0");
}

TEST_F(RetireTest, DestroyAtFourteenDaysToTheSecond) {
  Time t0 = now_;
  ASSERT_TRUE(RequestOrgRetire(s, ctx, OwnerReq("retire", "del_1", "apr_r")));
  std::string sealed_before =
      Value(fmt::format("SELECT length(sealed) FROM signer_keys WHERE ref = '{}'", ca_ref));
  // An already empty key would make the later check for blanked keys meaningless.
  ASSERT_NE(sealed_before, "0");

  // At t0 + 1209599s the wait has one second left, and neither the key nor the audit may change.
  now_ = t0 + 1209600s - 1s;
  auto early = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), std::string(kRetire) + org.Text() +
                                      "'s keys may be destroyed after " +
                                      FormatRFC3339(t0 + 1209600s));
  EXPECT_EQ(Value(fmt::format("SELECT length(sealed) FROM signer_keys WHERE ref = '{}'", ca_ref)),
            sealed_before);
  EXPECT_EQ(AuditCount(org, "DestroyOrgKeys"), "0");

  // The bound is inclusive: destruction is allowed at destroy_after itself, not only later.
  now_ = t0 + 1209600s;
  auto d = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_TRUE(d) << d.error().text();
  std::vector<std::string> want = {ca_ref, anchor_ref};
  // The answer lists the refs in sorted order, and either of the two may sort first.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(d->state, OrgRetireState::kDestroyed);
  EXPECT_EQ(d->destroyed, want);
  EXPECT_EQ(d->destroy_after, t0 + 1209600s);
  // Destroying a key empties its sealed bytes but keeps the row and its public half, so both rows
  // are still counted.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_keys WHERE org_id = '{}' AND class IN "
                              "('ca','anchor') AND sealed = '\\x'::bytea AND public IS NOT NULL",
                              org)),
            "2");
  // A destroyed key can't sign any more.
  auto sig = env->Sign(WithOrg(ctx, org), ca_ref, AsBytes(std::string_view("m")));
  ASSERT_FALSE(sig);
  // This is the unsealing error and not the freeze's, so the lost key material stops the signature
  // by itself.
  EXPECT_EQ(sig.error().text(), "signer: unseal key: sealed blob too short");
  Status frozen = refuseRetired(s, ctx, org);
  EXPECT_FALSE(frozen);

  // Final: a repeat answers the same and is audited again; a request or
  // cancel is refused.
  now_ += 1h;
  // The keys are already blank, but the repeat still lists both, and the whole answer matches the
  // first.
  auto again = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(json::Marshal(*again), json::Marshal(*d));
  EXPECT_EQ(AuditCount(org, "DestroyOrgKeys"), "2");
  // No order is given, so either of the two audit rows may come back; the check relies on both
  // holding the same detail.
  EXPECT_EQ(Value(fmt::format("SELECT detail::text FROM signer_audit WHERE org_id = '{}' AND op = "
                              "'DestroyOrgKeys' LIMIT 1",
                              org)),
            fmt::format(R"({{"deletion": "del_1", "destroyed": ["{}", "{}"]}})", want[0], want[1]));
  // A new id with a fresh approval is enough after a cancel, but not after destruction, which is a
  // final state.
  auto req = RequestOrgRetire(s, ctx, OwnerReq("retire", "del_2", "apr_r2"));
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().text(),
            std::string(kRetire) + org.Text() + "'s keys are already destroyed");
  auto c = CancelOrgRetire(s, ctx, OwnerReq("cancel", "del_1", "apr_c"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), std::string(kRetire) + org.Text() +
                                  "'s keys are destroyed: the deletion can't be cancelled");
  // The instance's keys and other orgs' keys are untouched.
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) FROM signer_keys WHERE org_id IS DISTINCT FROM '{}' AND "
                        "sealed = '\\x'::bytea",
                        org)),
      "0");
}

TEST_F(RetireTest, TransitKeyIsNotDestroyedHere) {
  // The row is inserted directly, next to the org's ordinary CA and anchor keys, so the org holds
  // both kinds when destruction runs.
  Sql(
      fmt::format("INSERT INTO signer_keys (ref, org_id, class, backend, public, transit_path, "
                  "escrow_ref) VALUES ('{0}.ca.transit', '{0}', 'ca', 'transit', '\\x01', 'p', '')",
                  org));
  Time t0 = now_;
  ASSERT_TRUE(RequestOrgRetire(s, ctx, OwnerReq("retire", "del_1", "apr_r")));
  // The wait is over to the second, so only the transit key stands in the way.
  now_ = t0 + 1209600s;
  auto d = DestroyOrgKeys(s, ctx, {.org = org});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(),
            std::string(kRetire) + "key " + org.Text() + ".ca.transit" +
                " is on the transit backend: destroying it needs that backend's delete (decision "
                "379(4))");
  // One key that can't be destroyed holds back the whole operation: the record stays requested, so
  // the org remains frozen, and the keys that could have been blanked are left whole.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM signer_org_retire WHERE org_id = '{}'", org)),
            "requested");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_keys WHERE org_id = '{}' AND sealed = "
                              "'\\x'::bytea",
                              org)),
            "0");
}

// Two identical requests at once on a store of two connections: the one
// under the row lock still gets the connection its Owner check needs, and
// exactly one row is written.
TEST_F(RetireTest, ConcurrentRequestsOnATwoConnectionPool) {
  // The options value decodes to -c search_path=korvel_clock,pg_catalog,public. Naming pg_catalog
  // second lets a function in korvel_clock hide the built-in of the same name; left out,
  // pg_catalog would be searched first.
  std::string url = db().signer_url;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "options=-c%20search_path%3Dkorvel_clock%2Cpg_catalog%2Cpublic";
  // Two is exactly what one retirement needs: its transaction and the Owner check's own
  // connection. If two requests each held one, neither could get its second.
  auto small = store::Store::Open(ctx, url, {.max_conns = 2});
  ASSERT_TRUE(small) << small.error().text();
  auto small_db = std::make_shared<store::Store>(std::move(*small));
  s.DB = small_db;
  auto req = OwnerReq("retire", "del_1", "apr_r");
  // Turns a deadlock over connections into failed assertions after twenty seconds instead of a
  // hung test.
  Context bounded = ctx.WithTimeout(20s);
  // Sized before the threads start, and each thread writes only its own slot, so the results need
  // no lock.
  std::vector<Result<OrgRetireResp>> got(4, Fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = RequestOrgRetire(s, bounded, req); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(g->state, OrgRetireState::kRequested);
    EXPECT_EQ(g->deletion, "del_1");
  }
  // One call starts the deletion, and the other three find its record and get the same answer as a
  // repeat.
  EXPECT_EQ(Audits(), "1");
  EXPECT_EQ(Rows("signer_org_retire_proofs"), "1");
  // Put back before the small store is closed, so the service isn't left holding a closed one.
  s.DB = db_;
  small_db->Close();
}

TEST_F(RetireTest, ThroughTheControlTable) {
  OpTable control;
  AddRetireOps(s, control);
  ASSERT_EQ(control.count("RequestOrgRetire") + control.count("CancelOrgRetire") +
                control.count("DestroyOrgKeys"),
            3u);
  auto req = OwnerReq("retire", "del_1", "apr_r");
  // The request goes through its JSON form here, so the Owner's approval has to survive being
  // marshalled and read back.
  auto out = control.at("RequestOrgRetire")(ctx, json::Marshal(req));
  ASSERT_TRUE(out) << out.error().text();
  // The exact text also shows that the destroyed member is left out while no key has been
  // destroyed.
  EXPECT_EQ(*out, fmt::format(R"({{"org":"{}","deletion":"del_1","class":"owner",)"
                              R"("state":"requested","requested_at":"{}","destroy_after":"{}"}})",
                              org, FormatRFC3339(now_), FormatRFC3339(now_ + 1209600s)));
  // The clock hasn't moved since the request, so the refusal text arrives through the table just
  // as it does from a direct call.
  auto d = control.at("DestroyOrgKeys")(ctx, fmt::format(R"({{"org":"{}"}})", org));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), std::string(kRetire) + org.Text() +
                                  "'s keys may be destroyed after " +
                                  FormatRFC3339(now_ + 1209600s));
}

}  // namespace
}  // namespace korvel::signer
