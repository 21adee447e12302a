/*
 * Checks the filing and loading of Owner approvals, the naming of an org's zone and the NAT
 * allocation switch. The fixture's tests run the core functions against a database and then read
 * the rows back with plain SQL, so they pin the stored form as well as the returned values. The
 * service clock is fixed in SetUp, which makes expiry times exact. Nothing here produces a real
 * assertion; the test updates the row by hand to play the Owner's part.
 */
#include "core/registry/approval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_ids.h"
#include "core/config/registry_config.h"
#include "core/registry/nat.h"
#include "core/registry/test_fixture.h"
#include "core/registry/zone.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/envelope.h"
#include "store/conn.h"

namespace korvel::core {
namespace {

class Approvals : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    // The base SetUp may have skipped or failed the test without leaving this function, so it is
    // asked before the core is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // The .750 is there to show the rounding: an expiry that kept the fraction would end in
    // 11:00:00.75 and fail the comparison below.
    core.Now = [] { return ParseRFC3339("2026-12-15T10:00:00.750Z").value(); };
  }
  // Reads one SQL expression from an approval's row as text. Both arguments go into the statement
  // unescaped, so pass only literals and generated ids; a boolean expression comes back as "true".
  std::string Of(const std::string& id, const std::string& expr) {
    return Value(fmt::format("SELECT {} FROM approvals WHERE id = '{}'", expr, id));
  }
};

TEST_F(Approvals, FilesTheRowAndItsAuditLine) {
  std::string org = NewOrg();
  std::vector<Bytes> bodies = {ToBytes("one"), ToBytes("two")};
  auto req = requestOwnerApproval(core, ctx, ParsedOrg(org), "user:usr_1", "org-rename",
                                  R"({"to":"x"})", nullptr, bodies);
  ASSERT_TRUE(req) << req.error().text();
  const std::string id = req->approval.id;
  EXPECT_TRUE(id.starts_with("apr_")) << id;
  EXPECT_EQ(req->approval.kind, "anchor-use");
  // The hashes must follow the order of the bodies, so the vectors are compared whole and not as
  // sets.
  EXPECT_EQ(req->approval.hashes, (std::vector<std::string>{protocol::BodyHash(bodies[0]),
                                                            protocol::BodyHash(bodies[1])}));
  EXPECT_EQ(FormatRFC3339Nano(req->approval.not_after), "2026-12-15T11:00:00Z");
  // Recomputing the challenge from the returned approval shows that the answer's two parts agree.
  EXPECT_EQ(req->challenge, B64UrlEncode(auth::ApprovalChallenge(req->approval)));
  EXPECT_EQ(req->summary, "org-rename in " + org + " (2 bodies)");
  EXPECT_EQ(req->next, "korvel approval approve --org " + org + " --id " + id +
                           " --assertion <the Owner's passkey assertion over the challenge>");
  // The filing call passes no state, so this also pins that a new row starts as pending.
  EXPECT_EQ(Of(id, "kind || ' ' || state || ' ' || requested_by"), "anchor-use pending user:usr_1");
  EXPECT_EQ(Of(id, "expires_at = '2026-12-15T11:00:00Z'"), "true");
  EXPECT_EQ(Of(id, "subject->>'purpose'"), "org-rename");
  EXPECT_EQ(Of(id, "subject->'detail'->>'to'"), "x");
  // The hashes are read as jsonb text, which puts a space after each comma; the expected string
  // has to carry that space too.
  EXPECT_EQ(
      Value(fmt::format("SELECT detail->>'purpose' || ' ' || (detail->'hashes')::text FROM "
                        "audit WHERE verb = 'anchor.request' AND subject = '{}'",
                        id)),
      fmt::format(R"(org-rename ["{}", "{}"])", req->approval.hashes[0], req->approval.hashes[1]));

  // A gate's refusal files nothing.
  int64_t before = Count("approvals");
  // The gate fails inside the transaction, so the row count must match the one taken just before.
  auto gated = requestOwnerApproval(
      core, ctx, ParsedOrg(org), "user:usr_1", "org-rename", "",
      [](const Context&, store::Tx&) -> Status { return Fail(Refusef("not now")); }, bodies);
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().text(), "refused by policy: not now");
  EXPECT_EQ(Count("approvals"), before);
}

TEST_F(Approvals, LoadsOnlyAnApprovedOwnerApproval) {
  std::string org = NewOrg();
  auto req = requestOwnerApproval(core, ctx, ParsedOrg(org), "user:usr_1", "p", R"({"k":1})",
                                  nullptr, {ToBytes("b")});
  ASSERT_TRUE(req) << req.error().text();
  const std::string id = req->approval.id;
  // The first load comes before any decision exists and must fail as pending, not as a malformed
  // request.
  auto pending = OwnerApprovalFor(core, ctx, ParsedOrg(org), id);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(Is(pending.error(), kErrPendingApproval));
  EXPECT_EQ(pending.error().text(),
            "pending approval: approval " + id + " has no Owner assertion yet");

  // Stands in for the Owner's approval. The doubled braces are fmt's escape for single ones, and
  // convert_to turns the text into bytes for the decision column.
  Sql(
      fmt::format("UPDATE approvals SET state = 'approved', decision = convert_to('{{\"a\":1}}', "
                  "'UTF8') WHERE id = '{}'",
                  id));
  auto loaded = OwnerApprovalFor(core, ctx, ParsedOrg(org), id);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->purpose, "p");
  EXPECT_EQ(loaded->detail.text, R"({"k": 1})");  // as jsonb gives it back
  // The decision comes back byte for byte, without the space that jsonb adds to the detail above.
  EXPECT_EQ(AsText(loaded->approval.assertion), R"({"a":1})");
  auth::OwnerApproval filed = req->approval;
  // The filed approval has no assertion yet, so the loaded one is copied in; comparing the JSON
  // then shows that every other marshalled field survived the trip through the subject column.
  filed.assertion = loaded->approval.assertion;
  EXPECT_EQ(json::Marshal(loaded->approval), json::Marshal(filed));

  // A row whose subject holds no Owner approval, and a missing row.
  store::db::Approval other{
      .id = "apr_x", .subject = {R"({"purpose":"device"})"}, .state = ApprovalState::kApproved};
  // The row is marked approved on purpose: the refusal must come from its subject, not from its
  // state.
  EXPECT_EQ(loadOwnerApproval(other).error().text(),
            "refused by policy: approval apr_x carries no Owner approval request");
  EXPECT_TRUE(
      Is(OwnerApprovalFor(core, ctx, ParsedOrg(org), "apr_none").error(), store::kErrNoRows));
}

// Walks one org's zone through three calls: without DNS settings nothing is written, with a suffix
// the zone becomes handle plus suffix, and a repeat call returns the same name.
TEST_F(Approvals, EnsureZoneNamesAndResetsTheRow) {
  std::string org = NewOrg();
  std::string handle = Value(fmt::format("SELECT handle FROM orgs WHERE id = '{}'", org));
  auto zone_row = [&] {
    return Value(
        fmt::format("SELECT zone || ' ' || delegation_state FROM zones WHERE org_id = '{}'", org));
  };
  // No suffix: nothing is written.
  EXPECT_EQ(EnsureZone(core, ctx, ParsedOrg(org), "pending").error().text(),
            "core: the DNS settings give no zone suffix");
  // The fixture's Value gives "<null>" here, where the org has no zone row.
  EXPECT_EQ(zone_row(), "<null>");
  core.DNS = std::make_shared<DNSConfig>();
  core.DNS->Suffix = "orgs.example.test";
  EXPECT_EQ(EnsureZone(core, ctx, ParsedOrg(org), "pending").value(),
            handle + ".orgs.example.test");
  EXPECT_EQ(zone_row(), handle + ".orgs.example.test pending");
  // Moving the row to registered first makes the reset visible: the next call must put it back to
  // the pending state it is given.
  Sql(fmt::format("UPDATE zones SET delegation_state = 'registered' WHERE org_id = '{}'", org));
  EXPECT_EQ(EnsureZone(core, ctx, ParsedOrg(org), "pending").value(),
            handle + ".orgs.example.test");
  EXPECT_EQ(zone_row(), handle + ".orgs.example.test pending");
}

// Goes through the three cases in turn: a default Core, settings with the switch at its default of
// false, and the switch turned on. Only the last is let through.
TEST(NatAllocationsOn, FollowsTheRegistrySwitch) {
  Core c;
  Status off = natAllocationsOn(c);
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), kErrRefused));
  EXPECT_TRUE(Is(off.error(), kErrNATAllocationsOff));
  c.Registry = std::make_shared<RegistryConfig>();
  EXPECT_FALSE(natAllocationsOn(c));
  c.Registry->NATAllocations = true;
  EXPECT_TRUE(natAllocationsOn(c));
}

}  // namespace
}  // namespace korvel::core
