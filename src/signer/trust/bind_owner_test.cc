/*
 * Runs Owner binding and removal against the fixture's PostgreSQL database. Refusals are checked
 * by their text, successes by the response and by rows read back with SQL. Audit counts tell a
 * real change from a replay, which must answer without adding an entry. The last test uses threads
 * and an advisory lock to force two removals to overlap.
 */
#include "signer/trust/bind_owner.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/envelope.h"
#include "signer/custody/errors.h"
#include "signer/trust/test_trust_fixture.h"
#include "signer/trust/unbind_owner.h"
#include "store/conn.h"

namespace korvel::signer {
namespace {

using testing::HasText;
using testing::TestOwner;

using testing::kRefused;

class BindOwnerTest : public testing::TrustFixture {};

// An approval covers the hash of these bytes, so their exact form matters: pv 7 comes out as 1,
// the empty admin_kid is left out, the bytes {1, 2} become "AQI=", and angle brackets are escaped.
TEST_F(BindOwnerTest, BodiesAreCompactWithPvForced) {
  Bytes b = OwnerBody(
      {.pv = 7, .org = "org_a", .user = "usr_a", .credential_id = {1, 2}, .public_key = {3}});
  EXPECT_EQ(AsText(b),
            R"({"pv":1,"org":"org_a","user":"usr_a","credential_id":"AQI=","public_key":"Aw=="})");
  EXPECT_EQ(AsText(OwnerUnbindBody(ParsedOrg("org_a"), "usr_<b>")),
            R"({"pv":1,"op":"owner-unbind","org":"org_a","user":"usr_\u003cb\u003e"})");
}

// The refusal cases share one org, which stays without an Owner as long as each is refused; the
// same org then takes its first binding. The first three cases stop in parseBind, the last two at
// the choice of authorisation path.
TEST_F(BindOwnerTest, FirstOwnerRules) {
  OrgID org = NewOrgWithAnchor();
  TestOwner o = NewOwner();
  struct Case {
    const char* name;
    Bytes body;
    bool with_approval;
    std::string want;
  } cases[] = {
      {"malformed pv",
       ToBytes(R"({"pv":2,"org":")" + org.Text() +
               R"(","user":"u","credential_id":"AQ==","public_key":"AQ=="})"),
       false, "signer: malformed owner binding"},
      {"other org", BindBody(ParsedOrg("org_other"), o, "kadmin"), false,
       "signer: malformed owner binding"},
      {"not strict", ToBytes(R"({"pv":1,"pv":1})"), false,
       "protocol: not strict JSON: duplicate key \"pv\""},
      {"approval given", BindBody(org, o, "kadmin"), true,
       std::string(kRefused) + "the org has no Owner to approve this binding"},
      {"no admin kid", BindBody(org, o), false,
       std::string(kRefused) + "an org's first Owner binding names the sign-up device"},
  };
  for (const auto& c : cases) {
    BindOwnerReq req{.org = org, .body = c.body};
    // The approver is not an Owner of this org, but that is never reached: with no Owners, the
    // mere presence of an approval is refused.
    if (c.with_approval) req.owner = Approve(org, o, {protocol::BodyHash(c.body)});
    auto r = BindOwner(s, ctx, req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
  }
  EXPECT_EQ(AuditCount(org, "BindOwner"), "0");

  Bytes body = BindBody(org, o, "kadmin");
  auto r = BindOwner(s, ctx, {.org = org, .body = body});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user, o.user);
  EXPECT_EQ(r->admin_kid, "kadmin");
  EXPECT_EQ(r->bound_by, "first-owner");
  // The expected text starts with a bar because the approval id is empty. In SQL a null operand
  // makes the whole concatenation null, so this also shows that the approval key is written rather
  // than left out.
  EXPECT_EQ(
      Value(fmt::format("SELECT detail->>'approval' || '|' || (detail->>'hash') || '|' || "
                        "(detail->>'by') || '|' || subject || '|' || purpose FROM signer_audit "
                        "WHERE org_id = '{}' AND op = 'BindOwner'",
                        org)),
      "|" + protocol::BodyHash(body) + "|first-owner|" + o.user + "|owner");
  // bound_by followed directly by the initial sign_count of 0.
  EXPECT_EQ(Value(fmt::format(
                "SELECT bound_by || sign_count FROM owner_credentials WHERE org_id = '{}'", org)),
            "first-owner0");
}

TEST_F(BindOwnerTest, FirstOwnerWindowOnTheDatabaseClock) {
  // This org has no anchor key, so there is no age to measure and the binding is refused before
  // the window is compared.
  OrgID no_anchor = ParsedOrg(NewOrg());
  TestOwner o = NewOwner();
  auto none = BindOwner(s, ctx, {.org = no_anchor, .body = BindBody(no_anchor, o, "kadmin")});
  ASSERT_FALSE(none);
  EXPECT_TRUE(HasText(none.error(), std::string(kRefused) + "the org has no anchor key"));

  struct Case {
    int seconds;
    bool ok;
  } cases[] = {{901, false}, {900, true}};
  // Each case needs a new org, since a bound Owner would send the next binding down the approval
  // path. The clock is set relative to the anchor key's own created_at, which makes the one-second
  // difference at the limit exact.
  for (const auto& c : cases) {
    OrgID org = NewOrgWithAnchor();
    FixDbClock(
        fmt::format("min(created_at) + interval '{} seconds' FROM signer_keys WHERE org_id = "
                    "'{}' AND class = 'anchor'",
                    c.seconds, org));
    auto r = BindOwner(s, ctx, {.org = org, .body = BindBody(org, o, "kadmin")});
    EXPECT_EQ(bool(r), c.ok) << c.seconds;
    if (!r) {
      EXPECT_TRUE(HasText(r.error(), std::string(kRefused) +
                                         "the org's first Owner can only be bound within 15m0s of "
                                         "its creation (decision 210)"));
    }
  }
}

// The second Owner's body names no admin_kid, which is allowed once the org has an Owner.
TEST_F(BindOwnerTest, FurtherOwnersAndTheReplay) {
  OrgID org = NewOrgWithAnchor();
  TestOwner first = NewOwner(), second = NewOwner();
  BindFirst(org, first);
  Bytes body = BindBody(org, second);
  auto no_approval = BindOwner(s, ctx, {.org = org, .body = body});
  ASSERT_FALSE(no_approval);
  EXPECT_TRUE(HasText(no_approval.error(),
                      std::string(kRefused) + "this operation needs an Owner passkey approval"));

  // The approval is made over the hash of this very body, by the Owner already bound.
  BindOwnerReq req{
      .org = org, .body = body, .owner = Approve(org, first, {protocol::BodyHash(body)}, "apr_b")};
  auto r = BindOwner(s, ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->bound_by, "owner:" + first.user);
  EXPECT_EQ(AuditCount(org, "BindOwner"), "2");
  // The same request again finds its approval used and the stored row matching, so it returns the
  // stored bound_by. The audit count stays at 2: the first Owner's binding and this one.
  auto again = BindOwner(s, ctx, req);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->bound_by, "owner:" + first.user);
  EXPECT_EQ(again->user, second.user);
  EXPECT_EQ(AuditCount(org, "BindOwner"), "2");
}

TEST_F(BindOwnerTest, UnbindRulesAndTheReplay) {
  OrgID org = NewOrgWithAnchor();
  TestOwner a = NewOwner(), b = NewOwner();
  BindFirst(org, a);
  BindBy(org, b, a, "apr_bind_b");

  // These bodies are refused as malformed although no approval is sent, so the body is judged
  // before the approval.
  struct Case {
    const char* name;
    Bytes body;
    std::string want;
  } malformed[] = {
      {"op", ToBytes(R"({"pv":1,"op":"owner-bind","org":")" + org.Text() + R"(","user":"u"})"),
       "signer: malformed owner removal"},
      {"no user", OwnerUnbindBody(org, ""), "signer: malformed owner removal"},
      {"other org", OwnerUnbindBody(ParsedOrg("org_other"), b.user),
       "signer: malformed owner removal"},
  };
  for (const auto& c : malformed) {
    auto r = UnbindOwner(s, ctx, {.org = org, .body = c.body});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasText(r.error(), c.want)) << c.name;
  }
  Bytes body = OwnerUnbindBody(org, b.user);
  std::string h = protocol::BodyHash(body);
  auto none = UnbindOwner(s, ctx, {.org = org, .body = body});
  ASSERT_FALSE(none);
  EXPECT_TRUE(
      HasText(none.error(),
              std::string(kRefused) + "an Owner's removal needs another Owner's passkey approval"));
  // The approval covers the right hash, so what is wrong here is only who gave it: the Owner being
  // removed.
  auto self =
      UnbindOwner(s, ctx, {.org = org, .body = body, .owner = Approve(org, b, {h}, "apr_self")});
  ASSERT_FALSE(self);
  EXPECT_TRUE(HasText(self.error(), std::string(kRefused) +
                                        "another Owner approves an Owner's removal, not the Owner "
                                        "themselves (decision 206)"));

  UnbindOwnerReq req{.org = org, .body = body, .owner = Approve(org, a, {h}, "apr_rm")};
  auto r = UnbindOwner(s, ctx, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user, b.user);
  EXPECT_EQ(r->removed_by, "owner:" + a.user);
  EXPECT_EQ(r->removed, 1);
  EXPECT_EQ(Value(fmt::format("SELECT (detail->>'removed') || (detail->>'by') FROM signer_audit "
                              "WHERE org_id = '{}' AND op = 'UnbindOwner'",
                              org)),
            "1owner:" + a.user);
  // A replayed removal succeeds with "already" and a count of 0, and writes no second audit entry.
  auto again = UnbindOwner(s, ctx, req);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->removed_by, "already");
  EXPECT_EQ(again->removed, 0);
  EXPECT_EQ(AuditCount(org, "UnbindOwner"), "1");

  // Someone who holds nothing.
  TestOwner c = NewOwner();
  // Unlike the replay, a new approval to remove a user without a credential is an error, so a
  // mistaken name does not pass as done.
  Bytes nobody = OwnerUnbindBody(org, c.user);
  auto gone = UnbindOwner(s, ctx,
                          {.org = org,
                           .body = nobody,
                           .owner = Approve(org, a, {protocol::BodyHash(nobody)}, "apr_c")});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasText(gone.error(),
                      std::string(kRefused) + c.user + " holds no Owner credential in this org"));
}

// Two Owners removing each other at once: both pass the approval check,
// then meet at the "owner-bind:" lock (held here until both wait on it).
TEST_F(BindOwnerTest, TwoOwnersRemovingEachOtherOnlyOneWins) {
  OrgID org = NewOrgWithAnchor();
  TestOwner a = NewOwner(), b = NewOwner();
  BindFirst(org, a);
  BindBy(org, b, a, "apr_bind_b");
  Bytes rm_b = OwnerUnbindBody(org, b.user), rm_a = OwnerUnbindBody(org, a.user);
  // Each approval is given by the Owner whom the other request removes, so whichever commits first
  // takes away the other's approver.
  UnbindOwnerReq by_a{
      .org = org, .body = rm_b, .owner = Approve(org, a, {protocol::BodyHash(rm_b)}, "apr_x")};
  UnbindOwnerReq by_b{
      .org = org, .body = rm_a, .owner = Approve(org, b, {protocol::BodyHash(rm_a)}, "apr_y")};

  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << holder.error().text();
  // The lock is tied to the transaction, so it is held until the COMMIT below, and both removals
  // must queue behind it.
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT pg_advisory_xact_lock(hashtext('owner-bind:{}'))", org)));
  // Each thread writes only its own result, and both are read only after the joins.
  Result<UnbindOwnerResp> r1 = Fail("not run"), r2 = Fail("not run");
  std::thread t1([&] { r1 = UnbindOwner(s, ctx, by_a); });
  std::thread t2([&] { r2 = UnbindOwner(s, ctx, by_b); });
  // Waits up to 500 times 10 ms, about five seconds, for two ungranted advisory locks in this
  // database. Releasing the lock earlier could let one removal finish before the other had its
  // approval checked, and the race would not be tested.
  for (int i = 0;
       i < 500 &&
       Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
             "database = (SELECT oid FROM pg_database WHERE datname = current_database())") != "2";
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A miss is recorded without leaving the test, so that the lock is still released and the
  // threads joined.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
                  "database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "2");
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  t1.join();
  t2.join();
  // Either thread may get the lock first, so the test asks only that exactly one succeeds and then
  // takes the error from the other.
  ASSERT_NE(bool(r1), bool(r2));
  const Error& lost = r1 ? r2.error() : r1.error();
  EXPECT_TRUE(HasText(lost, std::string(kRefused) +
                                "the approving Owner was removed meanwhile: the org keeps its last "
                                "Owner (decision 206)"));
  // One credential is left whichever side won, so the org is never without an Owner.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM owner_credentials WHERE org_id = '{}'", org)),
            "1");
}

}  // namespace
}  // namespace korvel::signer
