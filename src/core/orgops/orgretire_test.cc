// The retire request and the purge's key step: the paths the database alone
// decides, then against the real signer on the suite's database.
#include "core/org/orgretire.h"

#include <gtest/gtest.h>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/org/test_org_signer.h"
#include "core/orgops/org_delete.h"
#include "core/registry/registry.h"
#include "core/registry/statements.h"
#include "core/registry/testing/registry_server.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "registry/payloads.h"
#include "registry/state.h"
#include "registry/statement.h"
#include "signer/issue/records.h"
#include "signer/testing/harness.h"
#include "signer/trust/bind_owner.h"

namespace korvel::core {
namespace {

// Writes signer and approval rows straight into the database, so the tests can reach any state of
// a retirement without a signer running.
class OrgRetireTest : public testing::OrgFixture {
 protected:
  // The deletion id is derived from the org id, so org X gets odl_X. On a second call for the same
  // org only the state changes; the proof and requested_at of the first call stay.
  void SetRetire(std::string_view org, std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'odl_{0}', 'operator', 'proof-{0}', '{1}', now()) "
        "ON CONFLICT (org_id) DO UPDATE SET state = EXCLUDED.state",
        org, state));
  }
  // An approval row for org with the given purpose, op, deletion and state.
  std::string SeedApproval(std::string_view org, std::string_view purpose, std::string_view op,
                           std::string_view deletion, std::string_view state) {
    // The new id goes into the row and into the subject JSON, so both name the same approval.
    // Serial keeps ids apart when one test seeds several.
    std::string id = fmt::format("apr_{}", Serial());
    // The expiry lies an hour ahead, so a refusal in these tests can't be due to an expired
    // approval. The doubled braces are fmt escapes for the JSON's own.
    Sql(fmt::format(
        "INSERT INTO approvals (id, org_id, kind, subject, requested_by, state, expires_at) "
        "VALUES ('{0}', '{1}', 'anchor-use', '{{\"purpose\":\"{2}\",\"approval\":{{\"id\":"
        "\"{0}\"}},\"detail\":{{\"deletion\":\"{3}\",\"op\":\"{4}\",\"body\":\"e30=\"}}}}', "
        "'user:u1', '{5}', now() + interval '1 hour')",
        id, org, purpose, deletion, op, state));
    return id;
  }
};

// The approval must be an unused Owner approval of this op for this
// deletion; one that fits but isn't approved yet is pending.
TEST_F(OrgRetireTest, ApprovalWithChecksPurposeOpDeletionAndUse) {
  OrgID org = SeedOrg("", "deleted");
  // The first case fits in every field and is only waiting for its decision. The other four change
  // one field each, so each refusal has one possible cause.
  struct Case {
    std::string_view purpose, op, deletion, state;
    bool pending;  // else refused as not this deletion's approval
  } cases[] = {
      {"org-retire", "retire", "odl_1", "pending", true},
      {"registry", "retire", "odl_1", "pending", false},
      {"org-retire", "cancel", "odl_1", "pending", false},
      {"org-retire", "retire", "odl_2", "pending", false},
      {"org-retire", "retire", "odl_1", "used", false},
  };
  for (const Case& tc : cases) {
    std::string id = SeedApproval(org, tc.purpose, tc.op, tc.deletion, tc.state);
    SCOPED_TRACE(id);
    // The wanted op and deletion are fixed at retire and odl_1; what varies is the approval.
    auto got = retireApprovalWith(core, ctx, org, id, "retire", "odl_1");
    ASSERT_FALSE(got);
    if (tc.pending) {
      EXPECT_TRUE(Is(got.error(), kErrPendingApproval)) << got.error().text();
    } else {
      // The mismatch cases share one text, whichever field was wrong, and the used approval is
      // answered in the same way.
      EXPECT_EQ(got.error().text(),
                fmt::format("refused by policy: approval {} isn't an Owner's approval to retire "
                            "this deletion",
                            id));
    }
  }
  // An id with no row is reported as not found, which keeps it apart from an approval that exists
  // but doesn't fit.
  auto none = retireApprovalWith(core, ctx, org, "apr_none", "retire", "odl_1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  EXPECT_EQ(none.error().text(), "not found: approval apr_none");
}

// The filed approval covers the retire body, names both next commands
// with the handle, and is the one the finish step later accepts (pending
// until an Owner approves); an envelope that isn't a statement files nothing.
TEST_F(OrgRetireTest, RequestApprovalFilesTheRetireBody) {
  OrgID org = SeedOrg("", "deleted");
  // Built in memory with no org_deletions row behind it: the request works from the struct, and
  // its handle ends up in the suggested commands.
  OrgDeletion del{.id = "odl_a" + std::to_string(Serial()), .org = org.Text(), .handle = "acme"};
  for (std::string_view op : {"retire", "cancel"}) {
    SCOPED_TRACE(op);
    // The empty last argument means no registry statements, so the approval covers the body alone.
    auto got = requestRetireApproval(core, ctx, del, op, "user:u1", {});
    ASSERT_TRUE(got) << got.error().text();
    const std::string& id = got->approval.approval.id;
    // Compares the whole list, so an extra hash fails the test as well. The body is rebuilt with
    // class owner and this op, which makes the retire and cancel approvals cover different bytes.
    EXPECT_EQ(got->approval.approval.hashes,
              std::vector<std::string>{
                  protocol::BodyHash(signer::OrgRetireBodyOf(org, op, del.id, "owner"))});
    EXPECT_EQ(got->next[0], "an Owner: korvel approval approve --org acme --id " + id +
                                " --assertion <passkey assertion over the challenge>");
    EXPECT_EQ(got->next[1], op == "cancel"
                                ? "korvel org delete --org acme --cancel --approval " + id
                                : "korvel org delete --org acme --approval " + id);
    // The pending error is the useful one here. A wrong purpose, op or deletion in the filed
    // approval would give a refusal, so pending shows that the finish step recognises it.
    auto with = retireApprovalWith(core, ctx, org, id, op, del.id);
    ASSERT_FALSE(with);
    EXPECT_TRUE(Is(with.error(), kErrPendingApproval)) << with.error().text();
  }
  // The bytes must parse as a statement envelope before anything is filed, so the call fails
  // although the deletion and op are the ones accepted above.
  auto bad = requestRetireApproval(core, ctx, del, "retire", "user:u1", {ToBytes("nope")});
  EXPECT_FALSE(bad);
}

// Marking used works from any state, sets a missing decision time, and
// the used approval no longer finishes a step.
TEST_F(OrgRetireTest, MarkApprovalUsedFinishesItOnce) {
  OrgID org = SeedOrg("", "deleted");
  // Starts from pending, a state with no decision yet, so the mark has to supply the decision time
  // itself.
  std::string id = SeedApproval(org, "org-retire", "retire", "odl_1", "pending");
  Status used = markApprovalUsed(core, ctx, org, id);
  ASSERT_TRUE(used) << used.error().text();
  // PostgreSQL joins the boolean to the text as true or false, so one string checks both the state
  // and the presence of decided_at.
  EXPECT_EQ(Value(fmt::format("SELECT state || ' ' || (decided_at IS NOT NULL) FROM approvals "
                              "WHERE id = '{}'",
                              id)),
            "used true");
  auto got = retireApprovalWith(core, ctx, org, id, "retire", "odl_1");
  ASSERT_FALSE(got);
  // Refused and no longer pending: a used approval can't come back to life through a later
  // decision.
  EXPECT_TRUE(Is(got.error(), kErrRefused));
}

// Without a signer the request is refused before anything is written.
TEST_F(OrgRetireTest, RequestWithoutSignerIsRefusedAndAuditsNothing) {
  OrgID org = SeedOrg("", "deleted");
  // The newest audit line serves as the marker, since seeding the org may have written lines of
  // its own.
  std::string before = LastAudit(org);
  auto got = requestRetire(core, ctx, "operator:local", org,
                           signer::OrgRetireBodyOf(org, "retire", "odl_x", "operator"),
                           std::nullopt, "req-1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  EXPECT_EQ(got.error().text(), "refused by policy: no signer is configured here");
  EXPECT_EQ(LastAudit(org), before);
}

// Each retire state that needs no signer call answers its text, no error,
// and writes no audit line; a requested retire with no signer is refused.
TEST_F(OrgRetireTest, DestroyAnswersByRetireState) {
  // These answers describe what became of the keys and are returned as values. Text for a missing
  // or cancelled request still says that the keys aren't destroyed, so a caller can't read success
  // into the lack of an error.
  struct Case {
    std::string_view state;  // "" seeds no retire row
    std::string_view want;
  } cases[] = {
      {"",
       "the signer holds no retire request: the keys are refused for signing (the org isn't "
       "active) but not destroyed"},
      {"cancelled",
       "the signer's retire request was cancelled: the keys are refused for signing but not "
       "destroyed"},
      {"destroyed", "destroyed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.state);
    // A new org for each case, so no retire row carries over from the case before; the empty state
    // depends on there being none.
    OrgID org = SeedOrg("", "deleted");
    if (!tc.state.empty()) SetRetire(org, tc.state);
    std::string before = LastAudit(org);
    auto got = destroyRetiredKeys(core, ctx, org);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(LastAudit(org), before);
  }
  OrgID org = SeedOrg("", "deleted");
  // With a request on file the step has work for the signer, so the missing signer becomes an
  // error here, unlike in the cases above.
  SetRetire(org, "requested");
  auto got = destroyRetiredKeys(core, ctx, org);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
}

// The finish step needs an Owner's deletion still in its window.
TEST_F(OrgRetireTest, FinishNeedsAnOpenOwnersDeletion) {
  // Inserts a deletion whose purge_after is a day ahead, so its class and state decide the outcome
  // and not the clock. Returns the new id for the matching approval.
  auto deletion = [&](const std::string& org, std::string_view class_, std::string_view state) {
    std::string id = fmt::format("odl_{}", Serial());
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, purge_after, "
        "state) VALUES ('{}', '{}', '{}', 'user:u1', 'active', now() + interval '1 day', '{}')",
        id, org, class_, state));
    return id;
  };
  const std::string refused =
      "refused by policy: no Owner's deletion of this org is waiting for its key retirement";
  // In order: no deletion at all, an operator's deletion that is still open, and an Owner's
  // deletion that has moved on to purging or was cancelled. All of them get the same refusal.
  struct Case {
    std::string_view class_, state;  // "" seeds no deletion
  } cases[] = {{"", ""}, {"operator", "leaving"}, {"owner", "purging"}, {"owner", "cancelled"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.class_, tc.state));
    OrgID org = SeedOrg("", "leaving");
    std::string del = tc.class_.empty() ? "odl_none" : deletion(org.Text(), tc.class_, tc.state);
    // The approval is approved and names the right deletion and op, so what is left to refuse is
    // the deletion itself.
    std::string apr = SeedApproval(org, "org-retire", "retire", del, "approved");
    auto got = FinishOrgRetire(core, ctx, org, apr, "user:u1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), refused);
  }
  OrgID org = SeedOrg("", "leaving");
  // From here the deletion is the accepted kind, which lets the call get as far as the approval
  // check.
  std::string del = deletion(org.Text(), "owner", "leaving");
  std::string cancel = SeedApproval(org, "org-retire", "cancel", del, "approved");
  // An approved cancel must not finish a retire: the op is part of what the Owner agreed to.
  auto wrong_op = FinishOrgRetire(core, ctx, org, cancel, "user:u1");
  ASSERT_FALSE(wrong_op);
  EXPECT_EQ(wrong_op.error().text(), "refused by policy: approval " + cancel +
                                         " isn't an Owner's approval to retire this deletion");
  // The deletion and the op both fit now, so the missing decision is the last thing that stops the
  // step, and the error is pending and not refused.
  std::string waiting = SeedApproval(org, "org-retire", "retire", del, "pending");
  auto pending = FinishOrgRetire(core, ctx, org, waiting, "user:u1");
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), kErrPendingApproval)) << pending.error().text();
}

// A signer record that isn't this deletion's requested retire leaves the
// cancel to go on: no approval, no error, no signer call.
TEST_F(OrgRetireTest, CancelRetireIgnoresOtherRecords) {
  // The first three have nothing left to cancel for this deletion. The last is a live request that
  // belongs to odl_other, so matching on the org alone would cancel someone else's retirement.
  struct Case {
    std::string_view state, deletion;  // state "" seeds no record
  } cases[] = {
      {"", ""}, {"cancelled", "odl_this"}, {"destroyed", "odl_this"}, {"requested", "odl_other"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.state, tc.deletion));
    OrgID org = SeedOrg("", "leaving");
    if (!tc.state.empty())
      Sql(
          fmt::format("INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, "
                      "requested_at) VALUES ('{}', '{}', 'owner', 'p', '{}', now())",
                      org, tc.deletion, tc.state));
    OrgDeletion del{
        .id = "odl_this", .org = org.Text(), .handle = HandleOf(org), .class_ = "owner"};
    // Counts the whole table, so an approval filed under any org would show.
    int64_t approvals = Count("FROM approvals");
    // Both caller classes are tried on the same deletion, since the class must not matter when
    // there is no request to cancel.
    for (std::string_view caller : {"owner", "operator"}) {
      auto got = cancelRetire(core, ctx, del, {.caller_class = caller, .actor = "user:u1"});
      ASSERT_TRUE(got) << got.error().text();
      // An empty answer tells the caller that no Owner's approval is needed first.
      EXPECT_FALSE(*got);
    }
    EXPECT_EQ(Count("FROM approvals"), approvals);
  }
}

// The real signer, started as the creation tests start it.
class OrgRetireSignerTest : public OrgRetireTest {
 protected:
  void SetUp() override {
    OrgRetireTest::SetUp();
    // The base set-up may skip or fail the test, and GoogleTest does not stop the derived SetUp
    // when it does, so the signer must not be started on a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
  }
  void TearDown() override {
    // The reverse of SetUp: the signer stops while the fixture it was started on is still there.
    live_signer.TearDown();
    OrgRetireTest::TearDown();
  }
  // An org the signer made keys for.
  std::string Created() {
    // The handle takes a serial number because the tests share a database. On failure the
    // expectation reports the error and an empty id comes back, which callers must check before
    // they use it.
    auto made = CreateOrg(
        core, ctx,
        CreateOrgReq{.handle = fmt::format("ret-{}", Serial()), .Actor = "operator:local"});
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }

  // Takes references to the fixture and to core, which is possible here because base class members
  // are built before those of the derived class.
  testing::SignerPart live_signer{*this, core};
};

// A signer refusal is wrapped as a refusal and audits nothing.
TEST_F(OrgRetireSignerTest, RequestRefusedBySignerIsWrapped) {
  std::string org = Created();
  ASSERT_FALSE(org.empty());
  // Creating the org goes through the audited path, so the marker is taken after it.
  std::string before = LastAudit(ParsedOrg(org));
  auto got = requestRetire(core, ctx, "operator:local", ParsedOrg(org),
                           signer::OrgRetireBodyOf(ParsedOrg(org), "retire", "odl_r1", "operator"),
                           std::nullopt, "req-none");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefused));
  // Only the prefix is fixed; the signer's own wording follows it and isn't pinned by this test.
  EXPECT_TRUE(
      got.error().text().starts_with("refused by policy: the signer refused the retire request: "))
      << got.error().text();
  EXPECT_EQ(LastAudit(ParsedOrg(org)), before);
}

// An operator's deletion sends its operator request to the signer; the
// signer's refusal only leaves its text in the deletion's keys.
TEST_F(OrgRetireSignerTest, OperatorStartSendsTheRequest) {
  std::string org = Created();
  ASSERT_FALSE(org.empty());
  auto d = StartOrgDeletion(core, ctx,
                            DeleteOrgReq{.Org = ParsedOrg(org),
                                         .Confirm = HandleOf(ParsedOrg(org)),
                                         .Class = "operator",
                                         .Reason = "contract ended",
                                         .Ticket = "T-9",
                                         .Actor = "operator:local",
                                         .OperatorRequest = "pim_9"});
  // The deletion itself succeeds. The refused key retirement is reported in keys, so a signer that
  // says no doesn't keep the org from leaving.
  ASSERT_TRUE(d.err) << d.err.error().text();
  EXPECT_TRUE(d.answer.keys.starts_with(
      "not retired: refused by policy: the signer refused the retire request: "))
      << d.answer.keys;
  EXPECT_EQ(d.answer.state, DeletionState::kLeaving);
  // The refused request must leave no row on the signer's side, as such a row would later count as
  // a retirement to be carried out.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM signer_org_retire WHERE org_id = '{}'", org)),
            "0");
}

// Inside the signer's 14 days the key step waits without an error; after
// them the keys are destroyed, audited once, and a repeat answers
// "destroyed" with no second line.
TEST_F(OrgRetireSignerTest, DestroyWaitsForTheWindowThenDestroys) {
  std::string org = Created();
  ASSERT_FALSE(org.empty());
  // Writes requested_at as now, which opens a full window without needing the signer to accept a
  // request.
  SetRetire(org, "requested");
  auto waiting = destroyRetiredKeys(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_TRUE(waiting->starts_with("waiting for the signer's window: ")) << *waiting;
  EXPECT_NE(waiting->find("may be destroyed after"), std::string::npos) << *waiting;
  // Waiting changes nothing, so the step can be run again later on the same record.
  EXPECT_EQ(Value(fmt::format("SELECT state FROM signer_org_retire WHERE org_id = '{}'", org)),
            "requested");

  // Moves the request back instead of moving a clock. Fifteen days is one day past the 14-day
  // window, so the outcome doesn't hang on an exact boundary.
  Sql(
      fmt::format("UPDATE signer_org_retire SET requested_at = now() - interval '15 days' "
                  "WHERE org_id = '{}'",
                  org));
  auto done = destroyRetiredKeys(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, "destroyed");
  std::string line =
      LastAudit(ParsedOrg(org), "verb || ' ' || actor || ' ' || (detail->>'deletion')");
  // The actor is the purge's system name and not the user who asked for the deletion. The id has
  // the form odl_ plus the org id because SetRetire made it that way.
  EXPECT_EQ(line, fmt::format("org.delete.keys.destroyed system:org-purge odl_{}", org));
  // Compares the number of keys in the audit line with the number the signer recorded as
  // destroyed, so the log can't claim more or fewer.
  std::string keys = LastAudit(ParsedOrg(org), "jsonb_array_length(detail->'keys')::text");
  EXPECT_EQ(
      keys,
      Value(fmt::format(
          "SELECT cardinality(destroyed)::text FROM signer_org_retire WHERE org_id = '{}'", org)));
  // Without this, two empty lists would satisfy the comparison above.
  EXPECT_NE(keys, "0");

  auto again = destroyRetiredKeys(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, "destroyed");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || actor || ' ' || (detail->>'deletion')"),
            line);
}

// The real signer and a loopback registry: an org registered with two CAs
// and an Owner whose passkey approves.
class OrgRetireRegistryTest : public OrgRetireTest {
 protected:
  void SetUp() override {
    OrgRetireTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    live_signer.SetUp();
    // The first check covers the base fixture and this one the signer: a fatal failure inside a
    // called function returns from that function only, so it must be tested here.
    if (HasFatalFailure()) return;
    // The held copy is the instance's: start it afresh for this log.
    Sql("DELETE FROM registry_entries; DELETE FROM registry_statements");
    // Must come before the lines that copy reg's URL and root key into core, so that core trusts
    // the log this test starts.
    reg.Genesis(false);
    core.Registry = std::make_shared<RegistryConfig>();
    core.Registry->URL = reg.url;
    core.Registry->Root = reg.log.root->Public();
    // Registration gets a DNS suffix from the test; the name is an example domain and isn't looked
    // up for real here.
    core.DNS = std::make_shared<DNSConfig>();
    core.DNS->Suffix = "orgs.example.test";
  }
  // Finishes a registry approval with the Owner's passkey.
  void Approve(const OwnerApprovalReq& req) {
    // Uses the relying party id from the signer's own configuration for both the origin and the
    // assertion, because the signer checks the assertion itself and would refuse one made for
    // another party.
    const std::string& rp = live_signer.h->config.rp.id;
    // The challenge is computed from the approval, so an assertion fits that approval and can't be
    // reused for another.
    std::string assertion = owner.Assert(auth::ApprovalChallenge(req.approval),
                                         {.origin = "https://" + rp}, {.rp_id = rp});
    // Writes the decision directly in place of the approval verb. The $a$ marks are PostgreSQL
    // dollar quotes, which let the assertion's JSON stand in the statement without escaping, and
    // convert_to turns it into bytes.
    Sql(
        fmt::format("UPDATE approvals SET state = 'approved', decided_at = now(), "
                    "decision = convert_to($a${}$a$, 'UTF8') WHERE id = '{}'",
                    assertion, req.approval.id));
  }
  // An org with an Owner, registered with its first CA and a second one.
  std::string Registered() {
    // Builds the state in a fixed order: create the org, bind the Owner's passkey at the signer,
    // register, then add a second CA. An early failure returns an empty id, so callers assert on
    // it.
    auto made = CreateOrg(
        core, ctx,
        CreateOrgReq{.handle = fmt::format("reg-{}", Serial()), .Actor = "operator:local"});
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    std::string org = made->id;
    signer::BindOwnerResp bound;
    // Binds the soft authenticator's public key as the Owner's credential. Without it the signer
    // would have no key to check the assertions made by Approve against.
    Status st = core.Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = ParsedOrg(org),
                             .body = signer::OwnerBody({.org = org,
                                                        .user = NewUser(org),
                                                        .credential_id = owner.credential_id(),
                                                        .public_key = owner.CoseKey(),
                                                        .admin_kid = "kadmin"})},
        &bound);
    EXPECT_TRUE(st) << st.error().text();
    auto filed = RegisterOrg(core, ctx, ParsedOrg(org), "user:u1");
    EXPECT_TRUE(filed) << filed.error().text();
    if (!filed) return "";
    Approve(*filed);
    // Registration takes two calls: the first files an approval and the second submits what it
    // covers, which works only after Approve has run in between.
    auto n = FinishStatements(core, ctx, ParsedOrg(org), filed->approval.id, "user:u1");
    EXPECT_TRUE(n) << n.error().text();
    signer::CreateCAResp second;
    // The signer makes the CA, but the registry doesn't list it until the statement built below
    // has been approved and submitted.
    st = core.Signer->Call(ctx, "CreateCA", signer::CreateCAReq{.org = ParsedOrg(org)}, &second);
    EXPECT_TRUE(st) << st.error().text();
    auto env = caStatement(core, ctx, ParsedOrg(org), second);
    // Two things are tested: that the call succeeded and that it produced a statement. The double
    // dereference further down relies on both.
    EXPECT_TRUE(env && *env);
    if (!env || !*env) return "";
    auto ca = requestStatements(core, ctx, ParsedOrg(org), "user:u1", "registry:ca", {**env});
    EXPECT_TRUE(ca) << ca.error().text();
    if (!ca) return "";
    Approve(*ca);
    n = FinishStatements(core, ctx, ParsedOrg(org), ca->approval.id, "user:u1");
    EXPECT_TRUE(n) << n.error().text();
    return org;
  }
  // Takes the registry's lock for the read, so it must not be called while the test holds that
  // lock.
  int Submits() {
    auto lock = reg.Lock();
    return reg.submits;
  }
  std::vector<std::string> LiveCAs(const std::string& org) {
    // Goes through RegistryState and so reports what the instance itself believes. An org the
    // registry doesn't know also gives an empty list, which is why the tests assert a full one
    // first.
    std::vector<std::string> out;
    auto state = RegistryState(core, ctx);
    EXPECT_TRUE(state) << state.error().text();
    if (!state) return out;
    if (const registry::OrgState* o = (*state)->Org(org))
      for (const registry::CAState& ca : o->ActiveCAs()) out.push_back(ca.ca_sha);
    return out;
  }
  std::string ApprovalState(const std::string& id) {
    return Value(fmt::format("SELECT state FROM approvals WHERE id = '{}'", id));
  }
  // Gives state and deletion id in one string, such as "requested odl_1", or an empty string when
  // the signer holds no row.
  std::string Retire(const std::string& org) {
    return Value(fmt::format(
        "SELECT coalesce((SELECT state || ' ' || deletion_id FROM signer_org_retire WHERE org_id "
        "= '{}'), '')",
        org));
  }

  void TearDown() override {
    live_signer.TearDown();
    OrgRetireTest::TearDown();
  }

  testing::FakeRegistry reg;
  auth::testing::SoftAuthenticator owner;
  // Declared last, so it is destroyed before the registry and the authenticator, members being
  // destroyed in reverse order.
  testing::SignerPart live_signer{*this, core};
};

// The Owner's approval covers the retire body and one ca-retire statement
// per live CA. Finishing it submits the statements before the retire
// request; a repeat after a registry refusal, and again after the signer
// refused the request, submits only what is missing; the approval is used
// only once the signer took the request. The Owner then cancels through
// the signer with an approval of its own.
TEST_F(OrgRetireRegistryTest, OwnersRetireSubmitsStatementsFirstAndOnce) {
  std::string org = Registered();
  ASSERT_FALSE(org.empty());
  ASSERT_EQ(LiveCAs(org).size(), 2u);
  auto started = StartOrgDeletion(core, ctx,
                                  DeleteOrgReq{.Org = ParsedOrg(org),
                                               .Confirm = HandleOf(ParsedOrg(org)),
                                               .Class = "owner",
                                               .Actor = "user:u1"});
  ASSERT_TRUE(started.err) << started.err.error().text();
  const OrgDeletion& d = started.answer;
  ASSERT_TRUE(d.approval) << d.keys;
  // Three hashes: one for the retire body and one for each of the two CAs' ca-retire statements.
  // The body's comes first.
  ASSERT_EQ(d.approval->approval.hashes.size(), 3u);
  EXPECT_EQ(d.approval->approval.hashes[0],
            protocol::BodyHash(signer::OrgRetireBodyOf(ParsedOrg(org), "retire", d.id, "owner")));
  const std::string apr = d.approval->approval.id;
  Approve(*d.approval);

  // The registry takes the first statement only.
  int before = Submits();
  {
    // The inner block ends the lock's life before the finish step talks to the registry and before
    // Submits locks again.
    auto lock = reg.Lock();
    reg.accept_submits = 1;
  }
  auto partial = FinishOrgRetire(core, ctx, ParsedOrg(org), apr, "user:u1");
  ASSERT_FALSE(partial);
  // One statement went in out of two, so one CA is still live. That half-done state is the
  // starting point for the repeat.
  EXPECT_EQ(Submits(), before + 1);
  EXPECT_EQ(LiveCAs(org).size(), 1u);
  EXPECT_EQ(Retire(org), "") << "no retire request before every statement is in";
  // The approval must stay approved after a partial run; if it were used up here, the Owner would
  // have to approve again to finish.
  EXPECT_EQ(ApprovalState(apr), "approved");

  // The registry takes everything; the signer refuses the request.
  {
    auto lock = reg.Lock();
    reg.accept_submits = -1;
  }
  // Plants a proof already used for this deletion, which makes the signer refuse after the
  // registry part has gone through.
  Sql(
      fmt::format("INSERT INTO signer_org_retire_proofs (org_id, proof, op, deletion_id, "
                  "used_at) VALUES ('{}', 'seen', 'retire', '{}', now())",
                  org, d.id));
  auto refused = FinishOrgRetire(core, ctx, ParsedOrg(org), apr, "user:u1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrRefused));
  EXPECT_TRUE(refused.error().text().starts_with(
      "refused by policy: the signer refused the retire request: "))
      << refused.error().text();
  // The total is two and not three: the statement accepted in the first run is recognised and not
  // sent again.
  EXPECT_EQ(Submits(), before + 2) << "only the missing statement";
  EXPECT_TRUE(LiveCAs(org).empty());
  EXPECT_EQ(ApprovalState(apr), "approved");

  // Takes the planted proof away, so the third run meets no obstacle and has only the signer's
  // request left to do.
  Sql(fmt::format("DELETE FROM signer_org_retire_proofs WHERE org_id = '{}' AND proof = 'seen'",
                  org));
  auto done = FinishOrgRetire(core, ctx, ParsedOrg(org), apr, "user:u1");
  ASSERT_TRUE(done) << done.error().text();
  // Both CAs are already retired, so this run reaches the signer without adding to the count.
  EXPECT_EQ(Submits(), before + 2) << "no statement twice";
  EXPECT_EQ(done->state, OrgRetireState::kRequested);
  EXPECT_EQ(done->deletion, d.id);
  EXPECT_EQ(Retire(org), "requested " + d.id);
  EXPECT_EQ(ApprovalState(apr), "used");
  // The audit line is written for the run in which the signer took the request, and it names the
  // deletion.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || (detail->>'deletion')"),
            "org.delete.keys.requested " + d.id);
  // Success uses up the approval, so the same call that could be repeated after a failure is now
  // refused.
  auto again = FinishOrgRetire(core, ctx, ParsedOrg(org), apr, "user:u1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "refused by policy: approval " + apr +
                                      " isn't an Owner's approval to retire this "
                                      "deletion");

  // The cancel: an approval first, then the signer's cancel with it.
  auto pending =
      CancelOrgDeletion(core, ctx, ParsedOrg(org), {.caller_class = "owner", .actor = "user:u1"});
  // The call returns an error and an answer together: the error says that an approval is pending,
  // and the answer carries the deletion with the approval to be signed.
  ASSERT_FALSE(pending.err);
  ASSERT_TRUE(Is(pending.err.error(), kErrPendingApproval)) << pending.err.error().text();
  const OrgDeletion& held = pending.answer;
  ASSERT_TRUE(held.id == d.id && held.approval);
  OwnerApprovalReq cancel = *held.approval;
  Approve(cancel);
  // The same call again, now with the approval's id; without that id the first call could only
  // file a request.
  auto cancelled = CancelOrgDeletion(
      core, ctx, ParsedOrg(org),
      {.caller_class = "owner", .actor = "user:u1", .approval_id = cancel.approval.id});
  ASSERT_TRUE(cancelled.err) << cancelled.err.error().text();
  EXPECT_EQ(cancelled.answer.state, DeletionState::kCancelled);
  EXPECT_EQ(Retire(org), "cancelled " + d.id);
  EXPECT_EQ(ApprovalState(cancel.approval.id), "used");
  // Cancelling restores the org's status from before the deletion, which was active.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "active");
  EXPECT_TRUE(LiveCAs(org).empty()) << "the registry's CAs stay retired";
}

// One approval covers the retire body and 15 statements: an org the
// registry lists with 16 live CAs gets no approval, and the start says why
// in its keys text while the deletion stands.
TEST_F(OrgRetireRegistryTest, SixteenLiveCAsFileNoApproval) {
  std::string org = Registered();
  ASSERT_FALSE(org.empty());
  // The new statements have to continue the org's chain, so the test starts from the registry's
  // current sequence number and last hash. value() throws if the head can't be read.
  ChainHead head = orgChainHead(core, ctx, ParsedOrg(org)).value();
  int64_t oseq = head.oseq;
  std::string prev = head.last_hash;
  std::vector<Bytes> more;
  // Fourteen new CAs and the two from Registered make 16, one more than an approval covers. The 14
  // statements themselves still fit in a single approval.
  for (int i = 0; i < 14; ++i) {
    signer::CreateCAResp ca;
    Status st = core.Signer->Call(ctx, "CreateCA", signer::CreateCAReq{.org = ParsedOrg(org)}, &ca);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<std::string> nets;
    for (const IPPrefix& p : ca.networks) nets.push_back(p.String());
    // oseq and prev pass through each call, so the statements link one to the next; built from the
    // same head, they would compete for one place in the chain.
    more.push_back(
        nextStatement(ParsedOrg(org), registry::kTypeCA,
                      json::Marshal(registry::CAPayload{.ca_sha = ca.ca_sha,
                                                        .curve = "CURVE25519",
                                                        .networks = nets,
                                                        .not_after = FormatRFC3339(ca.not_after),
                                                        .pem = ca.pem}),
                      oseq, prev, Clock(core)));
  }
  auto filed = requestStatements(core, ctx, ParsedOrg(org), "user:u1", "registry:ca", more);
  ASSERT_TRUE(filed) << filed.error().text();
  Approve(*filed);
  ASSERT_TRUE(FinishStatements(core, ctx, ParsedOrg(org), filed->approval.id, "user:u1"));
  // Confirms the premise: with 15 or fewer live CAs an approval would be filed and the rest of the
  // test would say nothing.
  ASSERT_EQ(LiveCAs(org).size(), 16u);

  // Taken after the approvals that registered the CAs, so any increase would come from the
  // deletion.
  int64_t approvals = Count("FROM approvals");
  auto d = StartOrgDeletion(core, ctx,
                            DeleteOrgReq{.Org = ParsedOrg(org),
                                         .Confirm = HandleOf(ParsedOrg(org)),
                                         .Class = "owner",
                                         .Actor = "user:u1"});
  // Starting the deletion succeeds even though its key retirement couldn't be requested, so
  // callers have to read keys to learn of it.
  ASSERT_TRUE(d.err) << d.err.error().text();
  // The text is built in layers: what the start attempted, the step that failed, then the refusal
  // with the count and the limit.
  EXPECT_EQ(d.answer.keys,
            "the Owner's approval couldn't be requested: building the registry's ca-retire "
            "statements: refused by policy: the registry lists 16 live CAs for this org: retire "
            "some first (an approval covers 15)");
  EXPECT_FALSE(d.answer.approval);
  EXPECT_EQ(Count("FROM approvals"), approvals);
  // The org has left the active state in spite of the failed request, so the deletion isn't rolled
  // back with it.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM orgs WHERE id = '{}'", org)), "leaving");
}

}  // namespace
}  // namespace korvel::core
