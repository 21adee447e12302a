// The access query file against the migrated schema, run through the
// store's scoped runners as korvel_control and korvel_signer.
#include "store/db/access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/admin_device_state.h"
#include "base/tech_device_state.h"
#include "base/test_ids.h"
#include "store/db/access_testing.h"
#include "store/db/models_access.h"

namespace korvel::store::db {
namespace {

using testing::At;
using testing::ErrText;
using testing::SqlState;

// Adds nothing to the base fixture. The tests work in orgs they create themselves, and an InOrg
// call is one transaction under the control role, or under the signer role when its last argument
// is true. A refused statement therefore undoes its own call and leaves the rows of earlier calls
// in place, which the tables of cases below depend on.
class AccessTest : public testing::QueryTest {};

// The default of 32 bytes is a length the schema accepts; InviteInsertsKeepTheSchemaRules shows 31
// refused. Hashes of equal length sort by b, so Hash(1) comes before Hash(2) wherever a test
// checks an order by hash.
Bytes Hash(uint8_t b, size_t n = 32) { return Bytes(n, b); }

// Bindings are written, read back through three queries, then deleted by exact binding, by rule
// source and by person. The deletes share one transaction, so each count depends on what the
// earlier ones left.
TEST_F(AccessTest, RoleBindingsKeepOneRowPerSourceAndDeleteBySource) {
  std::string org = NewOrg(), other = NewOrg(), ann = NewUser(), bob = NewUser();
  const OrgID o = ParsedOrg(org);
  std::vector<std::tuple<std::string, Role, std::string>> binds = {
      {bob, Role::kViewer, "direct"}, {ann, Role::kAdmin, "direct"},
      {ann, Role::kAdmin, "direct"},  {ann, Role::kAdmin, "oidc-rule:r1"},
      {ann, Role::kTech, "direct"},
  };
  std::vector<RoleBinding> all;
  std::vector<UserRolesRow> roles, after;
  std::vector<UserBindingsRow> bindings;
  std::vector<RoleBinding> other_org;
  // Counts start at -1, which no delete reports, so a 0 later means that the query ran and matched
  // nothing. Tests further down use the same start value.
  int64_t direct = -1, nobody = -1, rule = -1, person = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // The repeated ann/admin/direct entry must be accepted quietly: an error would leave the
    // lambda through KORVEL_TRY and fail the assertion around it.
    for (const auto& [user, role, source] : binds)
      KORVEL_TRY(InsertRoleBinding(ctx, tx, {o, user, role, source}));
    all = KORVEL_TRY(ListRoleBindings(ctx, tx, ParsedOrg(org)));
    roles = KORVEL_TRY(UserRoles(ctx, tx, {ParsedOrg(org), NamedPerson(ann)}));
    bindings = KORVEL_TRY(UserBindings(ctx, tx, {ParsedOrg(org), NamedPerson(ann)}));
    // Another org's id inside this org's scope: row security shows nothing.
    other_org = KORVEL_TRY(ListRoleBindings(ctx, tx, ParsedOrg(other)));
    // Placed between the reads into roles and after, so that the two snapshots differ by this one
    // row.
    direct = KORVEL_TRY(DeleteRoleBinding(ctx, tx, {o, ann, Role::kAdmin, "direct"}));
    after = KORVEL_TRY(UserRoles(ctx, tx, {ParsedOrg(org), NamedPerson(ann)}));
    nobody = KORVEL_TRY(DeleteRuleBindings(ctx, tx, {o, "oidc-rule:r9"}));
    // No person is named here: the delete goes by org and source. Ann's admin role is the one
    // binding that r1 gave, hence a count of 1, while r9 above gave none.
    rule = KORVEL_TRY(DeleteRuleBindings(ctx, tx, {o, "oidc-rule:r1"}));
    person = KORVEL_TRY(DeleteUserBindings(ctx, tx, {ParsedOrg(org), bob}));
    return Ok();
  }));
  // The duplicate direct binding left one row; two sources make two rows.
  ASSERT_EQ(all.size(), 4u);
  // The order is by the role's text, not by its enum value. Ann's two admin rows compare equal
  // here, so which source comes first is left open.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return std::tie(a.user_id, Text(a.role)) < std::tie(b.user_id, Text(b.role));
  }));
  // Takes both row types, since UserRolesRow and UserBindingsRow each have a role and a source. A
  // multiset ignores the order of the rows but still counts a row that comes back twice.
  auto pairs = [](const auto& rows) {
    std::multiset<std::string> out;
    for (const auto& r : rows) out.insert(Text(r.role) + "/" + r.source);
    return out;
  };
  std::multiset<std::string> want = {"admin/direct", "admin/oidc-rule:r1", "tech/direct"};
  EXPECT_EQ(pairs(roles), want);
  EXPECT_EQ(pairs(bindings), want);
  EXPECT_TRUE(other_org.empty());
  EXPECT_EQ(direct, 1);
  // Deleting the direct binding left the rule's binding of the same role.
  EXPECT_EQ(pairs(after), (std::multiset<std::string>{"admin/oidc-rule:r1", "tech/direct"}));
  EXPECT_EQ(nobody, 0);
  EXPECT_EQ(rule, 1);
  EXPECT_EQ(person, 1);
  // The schema keeps the person's org index from the bindings.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM person_orgs WHERE user_id = '{}'", ann)), "1");
  // Bob's one binding is gone, and his index row went with it. Ann still holds tech/direct after
  // the deletes, which is why her count above is 1 and not 0.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM person_orgs WHERE user_id = '{}'", bob)), "0");

  // An unscoped transaction sees no row of an org table.
  std::vector<RoleBinding> unscoped{RoleBinding{}};
  // The vector starts with one element, so finding it empty afterwards proves that the query ran
  // and returned nothing. Ann's tech/direct row still exists in this org at that point, so it is
  // hidden, not missing.
  ASSERT_TRUE(Unscoped([&](DBTX& tx) -> Status {
    unscoped = KORVEL_TRY(ListRoleBindings(ctx, tx, ParsedOrg(org)));
    return Ok();
  }));
  EXPECT_TRUE(unscoped.empty());
}

// Two of the five rules are stored and three are refused by the schema. Both database roles then
// have to read the same two rows, and a delete has to report whether it found its rule.
TEST_F(AccessTest, TrustRulesRefuseDuplicatesOwnerAndSelfHome) {
  std::string org = NewOrg(), home = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The rules differ in id, role and home org alone, so a refusal can come from nothing else. They
  // also share one issuer, which the issuer_orgs count further down relies on.
  auto rule = [&](std::string id, Role role, std::optional<std::string> home_org) {
    return InsertOIDCRuleParams{o,     id,   "https://idp.example",  "client", "groups",
                                "ops", role, {R"({"amr":["hwk"]})"}, true,     home_org};
  };
  struct Case {
    const char* name;
    InsertOIDCRuleParams p;
    // PostgreSQL error codes: 23505 is a unique violation and 23514 a check violation. Comparing
    // the code, and not just the failure, shows which kind of constraint refused the row.
    const char* sqlstate;
  } cases[] = {
      {"rule for any person", rule("r2", Role::kAdmin, std::nullopt), ""},
      {"rule for another home org", rule("r1", Role::kViewer, home), ""},
      {"rule id used again", rule("r1", Role::kTech, std::nullopt), "23505"},
      {"owner is never granted by a rule", rule("r3", Role::kOwner, std::nullopt), "23514"},
      {"home org is the org itself", rule("r4", Role::kAdmin, org), "23514"},
  };
  // The order of the cases counts. The second must have committed r1 before the third can clash
  // with it, and r2 goes in before r1 so that the listing below has to sort by id to return r1
  // first.
  for (const Case& c : cases) {
    Status st = InOrg(org, [&](DBTX& tx) { return InsertOIDCRule(ctx, tx, c.p); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << ErrText(st);
  }
  std::vector<OidcTrustRule> control, signer;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    control = KORVEL_TRY(ListOIDCRules(ctx, tx, ParsedOrg(org)));
    return Ok();
  }));
  // The same rules read through the signer's own query and role. The comparison of signer with
  // control covers whole rows, so a column that one query leaves out or fills differently would
  // show.
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        signer = KORVEL_TRY(SignerOIDCRules(ctx, tx, ParsedOrg(org)));
        return Ok();
      },
      /*signer=*/true));
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].id, "r1");
  EXPECT_EQ(control[0].home_org, home);
  EXPECT_EQ(control[1].id, "r2");
  EXPECT_EQ(control[1].home_org, std::nullopt);
  // The claim went in without a space after the colon and comes back with one. It is equal as JSON
  // but not as bytes, so code must not hash or compare this text against what was sent.
  EXPECT_EQ(control[1].mfa_claim.text, R"({"amr": ["hwk"]})");
  EXPECT_EQ(signer, control);
  // The index holds one row per org and issuer, not one per rule: both stored rules name the same
  // issuer and still count once.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM issuer_orgs WHERE org_id = '{}'", org)), "1");

  int64_t gone = -1, again = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    gone = KORVEL_TRY(DeleteOIDCRule(ctx, tx, {ParsedOrg(org), "r1"}));
    // Deleting a rule that is already gone is no error; the caller learns it from the count of 0.
    again = KORVEL_TRY(DeleteOIDCRule(ctx, tx, {ParsedOrg(org), "r1"}));
    return Ok();
  }));
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(again, 0);
}

// Each case files one role invite with expiry T0 and acts on it at a given
// moment: redemption and revocation hold only strictly before expiry, and
// InviteRevoked tells a revoked invite from a used or expired one.
TEST_F(AccessTest, InviteRedemptionAndRevocation) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // The expiry is a fixed date and the queries are handed the moment to judge by, so the exact
  // boundary can be tested without waiting for a clock.
  const Time t0 = At("2030-01-01T00:00:00Z");
  const Time before = t0 - std::chrono::hours(1);
  struct Case {
    const char* name;
    std::function<Status(DBTX&, const Bytes&)> prepare;  // before the redemption
    // Three values probe the boundary. At t0 the invite is already refused, while at t0 minus one
    // microsecond, the finest step of a PostgreSQL timestamp, it is still redeemed.
    Time redeem_at;
    bool redeemed;
    // What InviteRevoked reports after the redemption attempt. With redeemed also false it
    // separates the two kinds of refusal: true for a revoked invite, false for one that was used
    // or had expired.
    bool revoked;
  } cases[] = {
      {"open invite", nullptr, before, true, false},
      {"invite expiring at the moment", nullptr, t0, false, false},
      {"invite expiring a microsecond later", nullptr, t0 - std::chrono::microseconds(1), true,
       false},
      {"invite redeemed already",
       [&](DBTX& tx, const Bytes& h) -> Status {
         // Uses the invite up as another user, at a moment when it is still open, so the
         // redemption by user:new fails because of the earlier use and not because of the time.
         KORVEL_TRY(RedeemInvite(ctx, tx, {o, h, "user:first", before}));
         return Ok();
       },
       before, false, false},
      {"revoked invite",
       [&](DBTX& tx, const Bytes& h) -> Status {
         // The count is checked at once, because a revocation that matched no row is not an error
         // by itself and the case would go on with an open invite.
         int64_t n = KORVEL_TRY(RevokeInvite(ctx, tx, {o, h, "user:admin", before}));
         if (n != 1) return Fail("revoke changed " + std::to_string(n));
         return Ok();
       },
       before, false, true},
      {"revoked invite read after its expiry",
       [&](DBTX& tx, const Bytes& h) -> Status {
         // The invite is revoked while open and then tried an hour after its expiry. Both reasons
         // to refuse it hold, and the revocation must still be reported.
         KORVEL_TRY(RevokeInvite(ctx, tx, {o, h, "user:admin", before}));
         return Ok();
       },
       t0 + std::chrono::hours(1), false, true},
  };
  // The cases share one org, so each needs a hash of its own. The increment comes first, giving 1
  // to 6, and none of these meets the 0xee used after the loop.
  uint8_t n = 0;
  for (const Case& c : cases) {
    Bytes h = Hash(++n);
    // Starts as a failure that is not kErrNoRows. If the redemption were skipped, a case that
    // expects a refusal would fail instead of passing by accident.
    Result<RedeemInviteRow> row = Fail("not run");
    bool revoked = false;
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      KORVEL_TRY(InsertInvite(
          ctx, tx,
          {o, h, Role::kAdmin, "user:inviter", t0, "Ann", "ann", true, "ann@example.com"}));
      if (c.prepare) KORVEL_TRY(c.prepare(tx, h));
      // The result is stored without KORVEL_TRY because a refusal is an expected outcome here.
      // Finding no row leaves the transaction usable, so InviteRevoked can still run in it and see
      // the state the attempt left.
      row = RedeemInvite(ctx, tx, {o, h, "user:new", c.redeem_at});
      revoked = KORVEL_TRY(InviteRevoked(ctx, tx, {ParsedOrg(org), h}));
      return Ok();
    });
    ASSERT_TRUE(st) << c.name << ": " << ErrText(st);
    if (c.redeemed) {
      ASSERT_TRUE(row) << c.name << ": " << ErrText(row);
      // Redemption hands back what was filed with the invite, so the caller needs no second read.
      // The one empty field is one that InsertInvite was not given.
      EXPECT_EQ(*row, (RedeemInviteRow{Role::kAdmin, "user:inviter", "Ann", "ann", std::nullopt,
                                       true, "ann@example.com"}))
          << c.name;
    } else {
      ASSERT_FALSE(row) << c.name;
      // Used, expired and revoked invites all give the same kErrNoRows. A caller that must tell
      // them apart has to ask InviteRevoked as well.
      EXPECT_TRUE(Is(row.error(), kErrNoRows)) << c.name << ": " << ErrText(row);
    }
    EXPECT_EQ(revoked, c.revoked) << c.name;
  }

  // Revocation of an invite that is not open changes nothing; without a
  // revoker the schema refuses it.
  Bytes h = Hash(0xee);
  int64_t at_expiry = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertInvite(ctx, tx, {o, h, Role::kViewer, "user:i", t0, {}, {}, false, {}}));
    // Exactly at the expiry the invite counts as closed, so nothing is written. That also leaves
    // the row unrevoked for the next step, which needs it that way.
    at_expiry = KORVEL_TRY(RevokeInvite(ctx, tx, {o, h, "user:admin", t0}));
    return Ok();
  }));
  EXPECT_EQ(at_expiry, 0);
  // The moment is one hour before the expiry, so the update does reach the row and the check
  // constraint can fire. At t0 no row would match, and the absent revoker would go unnoticed with
  // a count of 0.
  Status st = InOrg(org, [&](DBTX& tx) -> Result<void> {
    KORVEL_TRY(RevokeInvite(ctx, tx, {o, h, std::nullopt, before}));
    return Ok();
  });
  EXPECT_EQ(SqlState(st), "23514") << ErrText(st);
}

// Covers both kinds of invite, those that give a role and those that add a device for a known
// person. The constraints, not the queries, are what refuse the bad rows.
TEST_F(AccessTest, InviteInsertsKeepTheSchemaRules) {
  std::string org = NewOrg(), ann = NewUser();
  const OrgID o = ParsedOrg(org);
  const Time exp = At("2030-01-01T00:00:00Z");
  struct Case {
    const char* name;
    // Holds the whole insert, because the two kinds of invite go through different queries with
    // different parameters.
    std::function<Status(DBTX&)> insert;
    const char* sqlstate;
  } cases[] = {
      {"role invite",
       [&](DBTX& tx) {
         return InsertInvite(ctx, tx, {o, Hash(1), Role::kTech, "user:i", exp, {}, {}, true, {}});
       },
       ""},
      {"hash already present",
       [&](DBTX& tx) {
         // Repeats the hash of the case before it, which must therefore have committed. The
         // changed device flag does not matter, since the hash alone has to be unique.
         return InsertInvite(ctx, tx, {o, Hash(1), Role::kTech, "user:i", exp, {}, {}, false, {}});
       },
       "23505"},
      {"role absent",
       [&](DBTX& tx) {
         // InsertInvite takes no person, so a row without a role would grant nothing to nobody.
         // The add-device case at the end of the table meets the same rule from the other side,
         // with neither a role nor a person.
         return InsertInvite(ctx, tx, {o, Hash(2), {}, "user:i", exp, {}, {}, false, {}});
       },
       "23514"},
      {"owner invite approving the device",
       [&](DBTX& tx) {
         // Differs from the accepted first case in the role and the hash. Approving the device
         // along with the invite is allowed for a tech but refused for an owner.
         return InsertInvite(ctx, tx, {o, Hash(3), Role::kOwner, "user:i", exp, {}, {}, true, {}});
       },
       "23514"},
      {"work sign-in name not in lower case",
       [&](DBTX& tx) {
         // The schema refuses mixed case and does not fold it, so callers have to lower the name
         // before the insert.
         return InsertInvite(
             ctx, tx, {o, Hash(4), Role::kAdmin, "user:i", exp, {}, {}, false, "Ann@Example.com"});
       },
       "23514"},
      {"hash of 31 bytes",
       [&](DBTX& tx) {
         return InsertInvite(ctx, tx,
                             {o, Hash(5, 31), Role::kAdmin, "user:i", exp, {}, {}, false, {}});
       },
       "23514"},
      {"add-device invite",
       [&](DBTX& tx) {
         // This query has no parameter for a role or for approving the device. The check after the
         // loop reads back what is stored for the latter.
         return InsertAddDeviceInvite(ctx, tx, {o, Hash(6), ann, "user:i", exp});
       },
       ""},
      {"add-device invite without a person",
       [&](DBTX& tx) {
         return InsertAddDeviceInvite(ctx, tx, {o, Hash(7), {}, "user:i", exp});
       },
       "23514"},
  };
  for (const Case& c : cases) {
    Status st = InOrg(org, c.insert);
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << ErrText(st);
  }
  // A person is set on the one add-device invite that was accepted, so the query finds a single
  // row. Its flag is false: such an invite never approves the device by itself.
  EXPECT_EQ(
      Value(fmt::format(
          "SELECT approve_device FROM user_invites WHERE org_id = '{}' AND user_id IS NOT NULL",
          org)),
      "false");
}

TEST_F(AccessTest, InviteListsAndHandles) {
  std::string org = NewOrg(), ann = NewUser();
  const OrgID o = ParsedOrg(org);
  // The queries for pending handles and for the list are given no moment, so these times are set
  // around the current one. An hour on either side leaves room for a slow run or for clocks that
  // differ a little.
  Time soon = Now() + std::chrono::hours(1), past = Now() - std::chrono::hours(1);
  std::vector<Bytes> pending;
  std::vector<ListInvitesRow> list;
  // This invite gets a transaction of its own so that it can be made old before the others exist.
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(
        InsertInvite(ctx, tx, {o, Hash(9), Role::kAdmin, "user:i", soon, {}, "old", false, {}}));
    return Ok();
  }));
  // The update touches every invite of the org, so it has to run before the next block. Run later,
  // it would give all rows the same date and the test of newest first would be lost.
  Sql(fmt::format("UPDATE user_invites SET created_at = '2020-01-01' WHERE org_id = '{}'", org));
  // All of these belong in one transaction. PostgreSQL's now() stands still within a transaction,
  // so the rows share a creation time and their hashes decide the order. In separate transactions,
  // newest first would give 7, 6, 5, 4, 2, 1, 3 instead.
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Three made at one instant, in an order other than their hashes'.
    KORVEL_TRY(
        InsertInvite(ctx, tx, {o, Hash(3), Role::kAdmin, "user:i", soon, {}, "Ann.B", false, {}}));
    KORVEL_TRY(
        InsertInvite(ctx, tx, {o, Hash(1), Role::kAdmin, "user:i", soon, {}, "ann.b", false, {}}));
    KORVEL_TRY(
        InsertInvite(ctx, tx, {o, Hash(2), Role::kAdmin, "user:i", past, {}, "ANN.B", false, {}}));
    KORVEL_TRY(
        InsertInvite(ctx, tx, {o, Hash(4), Role::kAdmin, "user:i", soon, {}, {}, false, {}}));
    KORVEL_TRY(InsertAddDeviceInvite(ctx, tx, {o, Hash(5), ann, "user:i", soon}));
    KORVEL_TRY(InsertAddDeviceInvite(ctx, tx, {o, Hash(6), ann, "user:i", soon}));
    KORVEL_TRY(InsertAddDeviceInvite(ctx, tx, {o, Hash(7), ann, "user:i", past}));
    // Uses up one of ann's three add-device invites. The others stay unused, one still open and
    // one expired, so the delete below meets each state once.
    KORVEL_TRY(RedeemInvite(ctx, tx, {o, Hash(5), ann, Now()}));
    // The spelling matches none of the stored handles exactly. Hash(4) has no handle and Hash(9)
    // has another one, so both stay out along with the expired Hash(2).
    pending = KORVEL_TRY(InviteHandlePending(ctx, tx, {o, "aNn.b"}));
    list = KORVEL_TRY(ListInvites(ctx, tx, ParsedOrg(org)));
    // Comes after the list is read, which still has to show all three add-device invites. Open
    // means unused here: Hash(6) goes, and so does Hash(7) although it has expired.
    KORVEL_TRY(DeleteOpenAddDeviceInvites(ctx, tx, {o, ann}));
    return Ok();
  }));
  // Both open invites whatever the letter case; the expired one is left out.
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<Bytes>{Hash(1), Hash(3)}));
  // Newest first, equal times by hash; used and expired invites are listed.
  std::vector<Bytes> order;
  for (const auto& r : list) order.push_back(r.hash);
  // Hash(9) comes last because of its date in 2020; by hash order alone the list would look the
  // same, so the equal dates of the first seven are what the hashes settle.
  EXPECT_EQ(order, (std::vector<Bytes>{Hash(1), Hash(2), Hash(3), Hash(4), Hash(5), Hash(6),
                                       Hash(7), Hash(9)}));
  // Index 4 is Hash(5), the invite ann redeemed, by the order checked just above. An add-device
  // invite carries a person and no role.
  EXPECT_EQ(list[4].used_by, ann);
  EXPECT_EQ(list[4].user_id, ann);
  EXPECT_EQ(list[4].role, std::nullopt);
  // Only the person's used add-device invite stays.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(get_byte(hash, 0)::text, ',' ORDER BY hash) "
                              "FROM user_invites WHERE org_id = '{}' AND user_id IS NOT NULL",
                              org)),
            "5");
}

// Follows one device key from request through approval to revocation. A request may refresh a row
// while it is pending and belongs to the same person; a decided row changes through the status
// queries alone.
TEST_F(AccessTest, AdminDeviceRequestsRefreshOnlyTheirOwnPendingRow) {
  std::string org = NewOrg(), ann = NewUser(), bob = NewUser(), kid = NewKey(), kid2 = NewKey();
  const OrgID o = ParsedOrg(org);
  Time exp1 = At("2030-01-01T00:00:00Z"), exp2 = At("2030-01-02T00:00:00Z");
  // Each request uses the same kid, so the calls meet in one row and differ in person, name,
  // expiry and inviter.
  auto request = [&](std::string user, std::string name, Time exp,
                     std::optional<std::string> inviter) {
    return RequestAdminDeviceParams{
        o, kid, user, name, "linux", "192.0.2.7", {R"({"aaguid":"x"})"}, exp, inviter};
  };
  Result<RequestAdminDeviceRow> first = Fail(""), second = Fail(""), other = Fail("");
  // The three results are kept as they are, because the third is meant to be refused and must not
  // end the lambda before the transaction commits.
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    first = RequestAdminDevice(ctx, tx, request(ann, "laptop", exp1, "user:inviter"));
    second = RequestAdminDevice(ctx, tx, request(ann, "laptop 2", exp2, std::nullopt));
    other = RequestAdminDevice(ctx, tx, request(bob, "stolen", exp1, "user:x"));
    return Ok();
  }));
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(*first, (RequestAdminDeviceRow{AdminDeviceStatus::kPending, true}));
  ASSERT_TRUE(second) << ErrText(second);
  // The second field is true when the request made the row and false when it refreshed one, so a
  // caller can tell a new request from a repeated one.
  EXPECT_EQ(*second, (RequestAdminDeviceRow{AdminDeviceStatus::kPending, false}));
  ASSERT_FALSE(other);
  // A key already requested by ann cannot be claimed by bob. He gets no row back, not a constraint
  // error, and the values read next show that his name and inviter were not written.
  EXPECT_TRUE(Is(other.error(), kErrNoRows)) << ErrText(other);
  AdminDevice d;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    d = KORVEL_TRY(SignerGetAdminDevice(ctx, tx, {ParsedOrg(org), NamedKey(kid)}));
    return Ok();
  }));
  // The refresh took the new values and kept the first inviter and person.
  EXPECT_EQ(d.user_id, ann);
  EXPECT_EQ(d.name, "laptop 2");
  EXPECT_EQ(d.expires_at, exp2);
  EXPECT_EQ(d.invited_by, "user:inviter");
  // The passkey comes back spaced by the database, as the claim of a trust rule does, so it is to
  // be compared as JSON and not as the text sent.
  EXPECT_EQ(d.passkey.text, R"({"aaguid": "x"})");

  // Status changes: back to pending keeps the expiry, any other clears it;
  // a decided row is never refreshed by a request.
  struct Step {
    const char* name;
    std::function<Result<int64_t>(DBTX&)> act;
    // Rows the action must report as changed. A 0 is paired with the status of the step before,
    // which shows that a refused action wrote nothing.
    int64_t rows;
    AdminDeviceStatus status;
    // The expiry stays exp2 for as long as the row is pending and is empty from the approval on,
    // so a decided device cannot lapse through the time limit of its request.
    std::optional<Time> expires;
  } steps[] = {
      {"approve for another person",
       [&](DBTX& tx) {
         // The approval has to name the person who made the request. The key is ann's, so naming
         // bob matches no row.
         return ApproveJoinAdminDevice(ctx, tx, {o, kid, "user:j", bob});
       },
       0, AdminDeviceStatus::kPending, exp2},
      {"set pending again",
       [&](DBTX& tx) {
         return SetAdminDeviceStatus(ctx, tx, {o, kid, AdminDeviceStatus::kPending, "user:a"});
       },
       1, AdminDeviceStatus::kPending, exp2},
      {"approve at a join",
       [&](DBTX& tx) {
         return ApproveJoinAdminDevice(ctx, tx, {o, kid, "user:j", ann});
       },
       1, AdminDeviceStatus::kApproved, std::nullopt},
      {"approve a decided row at a join",
       [&](DBTX& tx) {
         return ApproveJoinAdminDevice(ctx, tx, {o, kid, "user:j", ann});
       },
       0, AdminDeviceStatus::kApproved, std::nullopt},
      {"request a decided row",
       [&](DBTX& tx) -> Result<int64_t> {
         // Fits the request into the shape of the other steps: a returned row counts as 1, no row
         // as 0, and any other error is passed on so that it cannot be taken for a refusal.
         Result<RequestAdminDeviceRow> r = RequestAdminDevice(ctx, tx, request(ann, "x", exp1, {}));
         if (r) return 1;
         if (Is(r.error(), kErrNoRows)) return 0;
         return Fail(r.error());
       },
       0, AdminDeviceStatus::kApproved, std::nullopt},
      {"lift a block that is not one",
       [&](DBTX& tx) {
         // The delete matches revoked rows alone. The device is approved at this point, so it
         // survives and the next step can still revoke it.
         return DeleteRevokedAdminDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid)});
       },
       0, AdminDeviceStatus::kApproved, std::nullopt},
      {"revoke",
       [&](DBTX& tx) {
         return SetAdminDeviceStatus(ctx, tx, {o, kid, AdminDeviceStatus::kRevoked, {}});
       },
       1, AdminDeviceStatus::kRevoked, std::nullopt},
  };
  // The steps form a sequence on one row, from pending to approved to revoked. Moving or removing
  // one changes what the later ones should find.
  for (const Step& s : steps) {
    int64_t n = -1;
    Status st = InOrg(org, [&](DBTX& tx) -> Status {
      n = KORVEL_TRY(s.act(tx));
      // Read in the same transaction as the action, so the status and expiry are exactly what that
      // step left behind.
      d = KORVEL_TRY(SignerGetAdminDevice(ctx, tx, {ParsedOrg(org), NamedKey(kid)}));
      return Ok();
    });
    ASSERT_TRUE(st) << s.name << ": " << ErrText(st);
    EXPECT_EQ(n, s.rows) << s.name;
    EXPECT_EQ(d.status, s.status) << s.name;
    EXPECT_EQ(d.expires_at, s.expires) << s.name;
  }

  int64_t revoked = -1, lifted = -1;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // An existing key is left as it was.
    KORVEL_TRY(
        InsertAdminDevice(ctx, tx, {o, kid, bob, AdminDeviceStatus::kApproved, "user:x", "other"}));
    KORVEL_TRY(
        InsertAdminDevice(ctx, tx, {o, kid2, ann, AdminDeviceStatus::kApproved, "user:a", "desk"}));
    // Counts the rows whose status it changes, not the person's devices: ann has two keys here,
    // but just kid2 was still approved.
    revoked = KORVEL_TRY(RevokeUserAdminDevices(ctx, tx, {ParsedOrg(org), ann}));
    lifted = KORVEL_TRY(DeleteRevokedAdminDevice(ctx, tx, {ParsedOrg(org), ParsedKey(kid)}));
    return Ok();
  }));
  EXPECT_EQ(revoked, 1);  // kid was revoked already
  // Also proves that the insert for bob changed nothing. Had it overwritten the row with an
  // approved status, this delete would have matched nothing and returned 0.
  EXPECT_EQ(lifted, 1);
  // Lifting the block on kid removed that row alone; ann's other key remains, and remains revoked.
  EXPECT_EQ(Value(fmt::format("SELECT status FROM admin_devices WHERE kid = '{}'", kid2)),
            "revoked");
}

// An approval passes through pending, decided and used, and each move is allowed once. Expiry is
// judged when a query runs and is not written to the row.
TEST_F(AccessTest, ApprovalsLapseAndAreDecidedAndUsedOnce) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  Time soon = Now() + std::chrono::hours(1), past = Now() - std::chrono::hours(1);
  // Fills in the org and the requester, which stay the same, and wraps the subject as JSON.
  // Without an expiry an approval never lapses.
  auto approval = [&](std::string id, std::string kind, std::string subject,
                      std::optional<Time> exp) {
    return InsertApprovalFullParams{id, o, kind, {subject}, "user:r", exp};
  };
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertApprovalFull(ctx, tx, approval("apr_none", "device", "{}", std::nullopt)));
    KORVEL_TRY(InsertApprovalFull(ctx, tx, approval("apr_lapsed", "device", "{}", past)));
    KORVEL_TRY(InsertApprovalFull(ctx, tx, approval("apr_soon", "device", "{}", soon)));
    KORVEL_TRY(InsertApprovalFull(ctx, tx, approval("apr_denied", "device", "{}", soon)));
    return Ok();
  }));
  // The four rows were made in one transaction and share a creation time, so apr_soon is moved
  // back a day to give the list a definite order. The denied one keeps its future expiry, so its
  // state is the sole reason for leaving it out.
  Sql(fmt::format(
      "UPDATE approvals SET created_at = now() - interval '1 day' WHERE id = 'apr_soon';"
      "UPDATE approvals SET state = 'denied' WHERE id = 'apr_denied'"));

  // A decision envelope with escapes, stored as the bytes of its text.
  const std::string decision = R"({"sig":"a\"b\\c","n":1})";
  std::vector<Approval> pending;
  int64_t lapsed = -1, decided = -1, twice = -1;
  Approval got;
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    pending = KORVEL_TRY(ListPendingApprovals(ctx, tx, ParsedOrg(org)));
    lapsed =
        KORVEL_TRY(DecideApprovalWith(ctx, tx, {o, "apr_lapsed", "approved", "user:o", {"{}"}}));
    decided =
        KORVEL_TRY(DecideApprovalWith(ctx, tx, {o, "apr_none", "approved", "user:o", {decision}}));
    // Tries the opposite decision on a row that is already approved. It changes nothing, and the
    // read that follows still finds the first decision with its envelope.
    twice = KORVEL_TRY(DecideApprovalWith(ctx, tx, {o, "apr_none", "denied", "user:o", {"{}"}}));
    got = KORVEL_TRY(GetApproval(ctx, tx, {ParsedOrg(org), "apr_none"}));
    return Ok();
  }));
  // Oldest first; the lapsed one is not listed though it is still pending.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, "apr_soon");
  EXPECT_EQ(pending[1].id, "apr_none");
  EXPECT_EQ(lapsed, 0);
  // The table goes on saying pending after the lapse. Code that reads the state alone would take
  // this approval for a live one and has to check the expiry too.
  EXPECT_EQ(Value("SELECT state FROM approvals WHERE id = 'apr_lapsed'"), "pending");
  EXPECT_EQ(decided, 1);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(Text(got.state), "approved");
  EXPECT_EQ(got.decided_by, "user:o");
  EXPECT_TRUE(got.decided_at.has_value());
  ASSERT_TRUE(got.decision.has_value());
  // The envelope returns byte for byte, with its escapes and without added spaces, unlike the JSON
  // columns of trust rules and devices. A signature over this text would still match it.
  EXPECT_EQ(got.decision->text, decision);
  EXPECT_EQ(Value("SELECT convert_from(decision, 'UTF8') FROM approvals WHERE id = 'apr_none'"),
            decision);

  struct Use {
    const char* id;
    int64_t rows;
  } uses[] = {{"apr_soon", 0}, {"apr_denied", 0}, {"apr_none", 1}, {"apr_none", 0}};
  // An approval can be used when it is approved, and then once: apr_soon is still pending and
  // apr_denied was refused, so both give 0, while apr_none gives 1 and then 0.
  for (const Use& u : uses) {
    int64_t n = -1;
    ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
      n = KORVEL_TRY(UseApproval(ctx, tx, {ParsedOrg(org), u.id}));
      return Ok();
    }));
    EXPECT_EQ(n, u.rows) << u.id;
  }

  Result<Approval> missing = Fail("");
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    // Reading an unknown id is reported as kErrNoRows, and since the result is only stored, the
    // transaction itself still succeeds.
    missing = GetApproval(ctx, tx, {ParsedOrg(org), "apr_missing"});
    return Ok();
  }));
  EXPECT_TRUE(!missing && Is(missing.error(), kErrNoRows)) << ErrText(missing);

  // One pending over-limit approval per key and person; ids are unique.
  const std::string over = R"({"kid":"k1","user":"u1"})";
  struct Insert {
    const char* name;
    InsertApprovalFullParams p;
    const char* sqlstate;
  } inserts[] = {
      {"first over-limit", approval("apr_o1", "tech-mint-overlimit", over, soon), ""},
      {"second pending over-limit", approval("apr_o2", "tech-mint-overlimit", over, soon), "23505"},
      {"over-limit of another person",
       approval("apr_o3", "tech-mint-overlimit", R"({"kid":"k1","user":"u2"})", soon), ""},
      {"id used again", approval("apr_none", "device", "{}", soon), "23505"},
  };
  // The first insert must still be pending when the second clashes with it. The rule holds for the
  // over-limit kind alone, as the device approvals above were filed several times with the same
  // subject. An id stays taken even after its approval is used.
  for (const Insert& i : inserts) {
    Status st = InOrg(org, [&](DBTX& tx) { return InsertApprovalFull(ctx, tx, i.p); });
    EXPECT_EQ(SqlState(st), i.sqlstate) << i.name << ": " << ErrText(st);
  }
}

TEST_F(AccessTest, LatestTrustApprovalByPurposeSinceATime) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // Two approvals share a purpose and kind, a third differs in purpose and a fourth in kind, so
  // leaving out either condition would return a wrong row.
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    KORVEL_TRY(InsertApprovalFull(
        ctx, tx, {"apr_t1", o, "anchor-use", {R"({"purpose":"trust:ca-rotate"})"}, "user:r", {}}));
    KORVEL_TRY(InsertApprovalFull(
        ctx, tx, {"apr_t2", o, "anchor-use", {R"({"purpose":"trust:ca-rotate"})"}, "user:r", {}}));
    KORVEL_TRY(InsertApprovalFull(
        ctx, tx, {"apr_t3", o, "anchor-use", {R"({"purpose":"trust:other"})"}, "user:r", {}}));
    KORVEL_TRY(InsertApprovalFull(
        ctx, tx, {"apr_t4", o, "device", {R"({"purpose":"trust:ca-rotate"})"}, "user:r", {}}));
    return Ok();
  }));
  // Gives the rows fixed dates to search by. The newest one for the ca-rotate purpose is apr_t4,
  // but it is a device approval; a query that ignored the kind would return it in place of apr_t2.
  Sql("UPDATE approvals SET created_at = '2030-01-01T00:00:00Z' WHERE id = 'apr_t1';"
      "UPDATE approvals SET created_at = '2030-01-02T00:00:00Z' WHERE id = 'apr_t2';"
      "UPDATE approvals SET created_at = '2030-01-03T00:00:00Z' WHERE id IN ('apr_t3', 'apr_t4')");
  struct Case {
    const char* purpose;
    // The bound is inclusive: a search from the very moment apr_t2 was created finds it, and one
    // starting a microsecond later does not.
    const char* since;
    const char* want;  // "" for no row
  } cases[] = {
      {"trust:ca-rotate", "2029-01-01T00:00:00Z", "apr_t2"},
      {"trust:ca-rotate", "2030-01-02T00:00:00Z", "apr_t2"},
      {"trust:ca-rotate", "2030-01-02T00:00:00.000001Z", ""},
      {"trust:other", "2030-01-01T00:00:00Z", "apr_t3"},
      {"trust:none", "2029-01-01T00:00:00Z", ""},
  };
  for (const Case& c : cases) {
    Result<GetLatestTrustApprovalRow> r = Fail("");
    ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
      r = GetLatestTrustApproval(ctx, tx, {o, c.purpose, At(c.since)});
      return Ok();
    }));
    if (*c.want) {
      ASSERT_TRUE(r) << c.purpose << " " << c.since << ": " << ErrText(r);
      EXPECT_EQ(r->id, c.want) << c.purpose << " " << c.since;
      // The row is returned although nobody has decided it. Finding one is therefore no sign of
      // consent, and callers have to look at the state that comes with it.
      EXPECT_EQ(Text(r->state), "pending");
    } else {
      EXPECT_TRUE(!r && Is(r.error(), kErrNoRows)) << c.purpose << " " << c.since;
    }
  }
}

// Covers a person who belongs to another org but uses a device in this one, next to the keys the
// same person has enrolled here.
TEST_F(AccessTest, OutsideDevicesAreRecordedOnceAndTechKeysListed) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(home), kid = NewKey(), live = NewKey(),
              gone = NewKey();
  const OrgID o = ParsedOrg(org);
  int64_t first = -1, again = -1;
  std::vector<OutsideDevice> list;
  std::vector<std::string> tech;
  // Puts in one approved and one revoked key for ann, so that the listing of her tech keys has
  // something to leave out.
  Sql(
      fmt::format("INSERT INTO tech_devices (org_id, kid, user_id, status) VALUES "
                  "('{0}', '{1}', '{3}', 'approved'), ('{0}', '{2}', '{3}', 'revoked')",
                  org, live, gone, ann));
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    first = KORVEL_TRY(
        InsertOutsideDevice(ctx, tx, {o, ParsedKey(kid), ParsedPerson(ann), ParsedOrg(home)}));
    // Same key and person but another home org. The repeat reports 0 and does not move the record,
    // so the home org first written is the one that stays.
    again = KORVEL_TRY(InsertOutsideDevice(
        ctx, tx, {o, ParsedKey(kid), ParsedPerson(ann), ParsedOrg("org_elsewhere")}));
    list = KORVEL_TRY(ListOutsideDevices(ctx, tx, ParsedOrg(org)));
    tech = KORVEL_TRY(UserTechDevices(ctx, tx, {ParsedOrg(org), ann}));
    return Ok();
  }));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(again, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].home_org, home);
  // The revoked key is missing, and so is the outside device: recording one does not enrol it as a
  // tech key here.
  EXPECT_EQ(tech, std::vector<std::string>{live});
}

// Writes credentials as the signer, shows that the control role may read but not insert them, and
// then checks how a stored signature count is replaced.
TEST_F(AccessTest, OwnerCredentialsAreWrittenByTheSignerOnly) {
  std::string org = NewOrg(), ann = NewUser(), bob = NewUser();
  const OrgID o = ParsedOrg(org);
  const Bytes c1 = {1, 2, 3}, c2 = {4, 5, 6};
  int64_t before = -1, after = -1;
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        before = KORVEL_TRY(SignerCountOwnerCredentials(ctx, tx, ParsedOrg(org)));
        // The 7 is the signature count, deliberately higher than the one set later in the test.
        KORVEL_TRY(SignerInsertOwnerCredential(ctx, tx, {o, ann, c1, {9}, 7, "first-owner"}));
        return Ok();
      },
      true));
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        KORVEL_TRY(SignerInsertOwnerCredential(ctx, tx, {o, bob, c2, {8}, 0, "owner:" + ann}));
        after = KORVEL_TRY(SignerCountOwnerCredentials(ctx, tx, ParsedOrg(org)));
        return Ok();
      },
      true));
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 2);
  Status dup = InOrg(
      org,
      [&](DBTX& tx) {
        // The credential id has to be unique by itself. Bob is refused c1 because ann holds it,
        // even though the person and the key differ.
        return SignerInsertOwnerCredential(ctx, tx, {o, bob, c1, {1}, 0, "x"});
      },
      true);
  EXPECT_EQ(SqlState(dup), "23505") << ErrText(dup);
  Status by_control = InOrg(org, [&](DBTX& tx) {
    // The id {7} is new and the person exists, so no other rule stands in the way. The refusal,
    // 42501 for insufficient privilege, comes from the rights of the role.
    return SignerInsertOwnerCredential(ctx, tx, {o, bob, {7}, {1}, 0, "x"});
  });
  EXPECT_EQ(SqlState(by_control), "42501") << ErrText(by_control);

  OwnerCredential got;
  Result<OwnerCredential> missing = Fail("");
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        // The query stores the number it is given, here going from 7 down to 3, and does not
        // compare it with the old one. A check that the count rises belongs to the caller, before
        // this call.
        KORVEL_TRY(SignerSetOwnerCount(ctx, tx, {o, c1, 3}));   // lower than stored
        // Setting the count of an unknown credential succeeds and changes nothing, so the caller
        // gets no hint that the id was wrong. The read below does report it.
        KORVEL_TRY(SignerSetOwnerCount(ctx, tx, {o, {0}, 3}));  // no such credential
        got = KORVEL_TRY(SignerOwnerCredential(ctx, tx, {o, c1}));
        missing = SignerOwnerCredential(ctx, tx, {o, {0}});
        return Ok();
      },
      true));
  EXPECT_EQ(got.user_id, ann);
  EXPECT_EQ(got.public_key, Bytes{9});
  EXPECT_EQ(got.sign_count, 3);
  EXPECT_EQ(got.bound_by, "first-owner");
  EXPECT_TRUE(!missing && Is(missing.error(), kErrNoRows)) << ErrText(missing);

  std::vector<ListOwnerCredentialsRow> list, none;
  std::string empty = NewOrg();
  ASSERT_TRUE(InOrg(org, [&](DBTX& tx) -> Status {
    list = KORVEL_TRY(ListOwnerCredentials(ctx, tx, ParsedOrg(org)));
    return Ok();
  }));
  ASSERT_TRUE(InOrg(empty, [&](DBTX& tx) -> Status {
    // An org without owners yields an empty list and not kErrNoRows, which is kept for queries
    // that fetch a single row.
    none = KORVEL_TRY(ListOwnerCredentials(ctx, tx, ParsedOrg(empty)));
    return Ok();
  }));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].credential_id, c1);
  EXPECT_EQ(list[1].credential_id, c2);
  EXPECT_EQ(list[1].bound_by, "owner:" + ann);
  EXPECT_TRUE(none.empty());
}

// The signer's log of past operations doubles as its memory of used approvals and nonces. Each
// query has to look at its own kinds of operation, because they share the same keys in the detail
// column.
TEST_F(AccessTest, SignerReplayTestsReadOnlyTheirOwnOperations) {
  std::string org = NewOrg(), other = NewOrg();
  // One row per kind of operation, plus one that belongs to no org. The two home operations both
  // log their nonce as home_proof_nonce, so the op column is all that separates them. Doubled
  // braces are how fmt writes a single one.
  Sql(fmt::format(
      "INSERT INTO signer_audit (org_id, op, key_ref, purpose, subject, request_id, detail) VALUES "
      "('{0}', 'SignTrustDoc', 'k', 'p', 's', 'r1', '{{\"approval\":\"ap1\",\"hash\":\"h1\"}}'),"
      "('{0}', 'IssueTechCert', 'k', 'p', 's', 'r2', '{{\"approval\":\"ap2\",\"nonce\":\"n1\"}}'),"
      "('{0}', 'SignHomeApproval', 'k', 'p', 's', 'r3', '{{\"home_proof_nonce\":\"hp1\"}}'),"
      "('{0}', 'SignHomeVisitVoucher', 'k', 'p', 's', 'r4', '{{\"home_proof_nonce\":\"hv1\"}}'),"
      "('{0}', 'CancelOrgRetire', 'k', 'p', 's', 'r5', '{{\"approval\":\"ap4\"}}'),"
      "(NULL, 'SignTrustDoc', 'k', 'p', 's', 'r6', '{{\"approval\":\"ap3\",\"hash\":\"h3\"}}')",
      org));
  using Test = std::function<Result<bool>(DBTX&)>;
  // The queries take an optional org, and none stands for an absent one.
  std::optional<std::string> o = org, none;
  struct Case {
    const char* name;
    Test test;
    bool want;
  } cases[] = {
      {"approval seen",
       [&](DBTX& tx) {
         return SignerApprovalSeen(ctx, tx, {o, "ap1"});
       },
       true},
      {"approval seen by a retire cancel",
       [&](DBTX& tx) {
         // Cancelling a retirement consumes an approval just as signing a trust document does, so
         // both operations are searched.
         return SignerApprovalSeen(ctx, tx, {o, "ap4"});
       },
       true},
      {"approval used for this document",
       [&](DBTX& tx) {
         return SignerApprovalUsed(ctx, tx, {o, "ap1", "h1"});
       },
       true},
      {"approval used for another document",
       [&](DBTX& tx) {
         // Seen and used differ: ap1 was spent on h1, so it counts as seen, yet not as used for
         // h2. This lets a caller tell a repeat of the same document from an attempt to reuse the
         // approval.
         return SignerApprovalUsed(ctx, tx, {o, "ap1", "h2"});
       },
       false},
      {"tech issue is no Owner operation",
       [&](DBTX& tx) {
         // The approval ap2 is in the log, but under the issue of a tech certificate. It is found
         // by the tech query next in the table and not by this one.
         return SignerApprovalSeen(ctx, tx, {o, "ap2"});
       },
       false},
      {"tech approval used",
       [&](DBTX& tx) {
         return SignerTechApprovalUsed(ctx, tx, {o, "ap2"});
       },
       true},
      {"Owner approval is no tech approval",
       [&](DBTX& tx) {
         return SignerTechApprovalUsed(ctx, tx, {o, "ap1"});
       },
       false},
      {"tech nonce used",
       [&](DBTX& tx) {
         return SignerTechNonceUsed(ctx, tx, {o, "n1"});
       },
       true},
      {"tech nonce unused",
       [&](DBTX& tx) {
         return SignerTechNonceUsed(ctx, tx, {o, "n2"});
       },
       false},
      {"home proof nonce used",
       [&](DBTX& tx) {
         return SignerHomeProofNonceUsed(ctx, tx, {o, "hp1"});
       },
       true},
      {"visit voucher nonce is no home proof nonce",
       [&](DBTX& tx) {
         // The nonce hv1 is logged under the same key as hp1, so this would be true if the query
         // did not check the operation.
         return SignerHomeProofNonceUsed(ctx, tx, {o, "hv1"});
       },
       false},
      {"visit voucher nonce used",
       [&](DBTX& tx) {
         return SignerHomeVisitVoucherNonceUsed(ctx, tx, {o, "hv1"});
       },
       true},
      {"home proof nonce is no visit voucher nonce",
       [&](DBTX& tx) {
         return SignerHomeVisitVoucherNonceUsed(ctx, tx, {o, "hp1"});
       },
       false},
      {"absent org never matches",
       [&](DBTX& tx) {
         // A row without an org does hold ap3, yet an absent org must not match it. In SQL a
         // comparison with NULL is not true, so two missing orgs are not equal.
         return SignerApprovalSeen(ctx, tx, {none, "ap3"});
       },
       false},
      {"absent org never matches an org's row",
       [&](DBTX& tx) {
         return SignerApprovalSeen(ctx, tx, {none, "ap1"});
       },
       false},
      {"another org's rows",
       [&](DBTX& tx) {
         // Still runs in the scope of the org whose row holds ap1, where the first case finds it.
         // The false therefore comes from the org parameter and not from row security.
         return SignerApprovalSeen(ctx, tx, {other, "ap1"});
       },
       false},
  };
  for (const Case& c : cases) {
    Result<bool> got = Fail("");
    ASSERT_TRUE(InOrg(
        org,
        [&](DBTX& tx) -> Status {
          got = c.test(tx);
          return Ok();
        },
        true));
    ASSERT_TRUE(got) << c.name << ": " << ErrText(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Runs the signer's lookups twice, first while some optional rows are absent and then after they
// are added, so that both the missing and the present answer are checked.
TEST_F(AccessTest, SignerReadsTheRowsThatDecideAccess) {
  std::string org = NewOrg(), home = NewOrg(), ann = NewUser(), bob = NewUser();
  const OrgID o = ParsedOrg(org);
  std::string admin_kid = NewKey(), tech_kid = NewKey(), blocked = NewKey();
  // The key in blocked is both blocked and retired but has no device row, while tech_kid is
  // approved and neither of the two. One serves as the positive and the other as the negative
  // case.
  Sql(fmt::format(
      "INSERT INTO admin_devices (org_id, kid, user_id, status) VALUES ('{0}', '{1}', '{3}', "
      "'approved');"
      "INSERT INTO tech_devices (org_id, kid, user_id, status, tpm_proven) VALUES "
      "('{0}', '{2}', '{3}', 'approved', true);"
      "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id) "
      "VALUES ('{0}', '{3}', '{1}', '{2}', 'tpm', 'join', 'join_1');"
      "INSERT INTO tech_device_blocks (org_id, kid, blocked_by) VALUES ('{0}', '{4}', 'user:a');"
      "INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES "
      "('{0}', '{4}', 'dev_1', 'user:a');"
      "INSERT INTO home_approvals_issued (org_id, kid, user_id, aud, kind) VALUES "
      "('{0}', '{2}', '{3}', '{5}', 'admin');"
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'tech_names', '\"on\"')",
      org, admin_kid, tech_kid, ann, blocked, home));
  TechDevice td;
  Result<TechDevice> td_other = Fail("");
  ComputerLink by_admin, by_tech;
  Result<int64_t> rev_none = Fail("");
  Result<IPPrefix> prefix_none = Fail("");
  Result<json::RawJson> setting_none = Fail("");
  json::RawJson setting;
  // Each flag starts at the opposite of its expected value, so a lookup that never ran cannot
  // pass.
  bool blocked_yes = false, blocked_no = true, retired_yes = false, retired_no = true;
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        td = KORVEL_TRY(SignerGetTechDevice(ctx, tx, {ParsedOrg(org), tech_kid, ann}));
        // The key is right but the person is wrong. The lookup has to match both, or a key could
        // be presented under another user's name.
        td_other = SignerGetTechDevice(ctx, tx, {ParsedOrg(org), tech_kid, bob});
        by_admin = KORVEL_TRY(SignerComputerLinkByAdmin(ctx, tx, {o, admin_kid}));
        by_tech = KORVEL_TRY(SignerComputerLinkByTech(ctx, tx, {o, ann, tech_kid}));
        blocked_yes = KORVEL_TRY(SignerTechDeviceBlocked(ctx, tx, {ParsedOrg(org), blocked}));
        blocked_no = KORVEL_TRY(SignerTechDeviceBlocked(ctx, tx, {ParsedOrg(org), tech_kid}));
        retired_yes = KORVEL_TRY(SignerTechKeyRetired(ctx, tx, {ParsedOrg(org), blocked}));
        retired_no = KORVEL_TRY(SignerTechKeyRetired(ctx, tx, {ParsedOrg(org), tech_kid}));
        // Read before the second block of inserts adds the row. An org with no revision is
        // reported as kErrNoRows and not as 0, so callers must handle that case.
        rev_none = SignerHomeRev(ctx, tx, ParsedOrg(org));
        prefix_none = SignerTechPrefix(ctx, tx, ParsedOrg(org));
        setting = KORVEL_TRY(SignerOrgSetting(ctx, tx, {o, "tech_names"}));
        setting_none = SignerOrgSetting(ctx, tx, {o, "tech_mint_limit"});
        return Ok();
      },
      true));
  EXPECT_EQ(td.status, TechDeviceStatus::kApproved);
  EXPECT_EQ(td.tpm_proven, true);
  EXPECT_FALSE(td.auto_);
  EXPECT_TRUE(!td_other && Is(td_other.error(), kErrNoRows)) << ErrText(td_other);
  // The link can be reached from either end, by the admin key or by the person and tech key, and
  // both ways have to give the same complete row.
  EXPECT_EQ(by_admin, by_tech);
  EXPECT_EQ(by_admin.join_id, "join_1");
  EXPECT_TRUE(blocked_yes);
  EXPECT_FALSE(blocked_no);
  EXPECT_TRUE(retired_yes);
  EXPECT_FALSE(retired_no);
  EXPECT_TRUE(!rev_none && Is(rev_none.error(), kErrNoRows));
  EXPECT_TRUE(!prefix_none && Is(prefix_none.error(), kErrNoRows));
  // Settings are raw JSON, so a string value keeps its quotes: the text is "on" with them, not the
  // bare word.
  EXPECT_EQ(setting.text, R"("on")");
  EXPECT_TRUE(!setting_none && Is(setting_none.error(), kErrNoRows));

  Sql(
      fmt::format("INSERT INTO home_rev (org_id, rev) VALUES ('{0}', 4);"
                  "INSERT INTO prefixes (org_id, prefix, purpose) VALUES ('{0}', 'fd00:1:2::/64', "
                  "'tech')",
                  org));
  // The five values of the row inserted above. The cases below copy this and alter one value at a
  // time.
  SignerHomeApprovalIssuedParams issued{o, tech_kid, ann, home, "admin"};
  struct Case {
    const char* name;
    // Works on a copy made in the loop, so one case cannot leak its change into the next.
    std::function<void(SignerHomeApprovalIssuedParams&)> change;
    bool want;
  } cases[] = {
      {"the same five values", [](auto&) {}, true},
      {"another kind", [](auto& p) { p.kind = "tech"; }, false},
      {"another audience", [&](auto& p) { p.aud = "org_other"; }, false},
      {"another person", [&](auto& p) { p.user_id = bob; }, false},
      {"another key", [&](auto& p) { p.kid = admin_kid; }, false},
  };
  int64_t rev = -1;
  IPPrefix prefix;
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        rev = KORVEL_TRY(SignerHomeRev(ctx, tx, ParsedOrg(org)));
        prefix = KORVEL_TRY(SignerTechPrefix(ctx, tx, ParsedOrg(org)));
        for (const Case& c : cases) {
          SignerHomeApprovalIssuedParams p = issued;
          c.change(p);
          bool got = KORVEL_TRY(SignerHomeApprovalIssued(ctx, tx, p));
          // EXPECT is required inside this lambda: the ASSERT macros leave with a plain return,
          // which does not compile in a function that returns a Status.
          EXPECT_EQ(got, c.want) << c.name;
        }
        return Ok();
      },
      true));
  EXPECT_EQ(rev, 4);
  EXPECT_EQ(prefix.String(), "fd00:1:2::/64");
}

// Four certificates with chosen start and end times are enough to test both limits of both
// queries. The limits are exclusive in each.
TEST_F(AccessTest, SignerTechCertificatesSinceAndLive) {
  std::string org = NewOrg(), ann = NewUser(), kid = NewKey();
  const OrgID o = ParsedOrg(org);
  // The certificates below name ca_1 as their issuer, so it is put in first.
  Sql(fmt::format(
      "INSERT INTO cas (id, org_id, ca_sha, networks, not_before, not_after, pem, state, "
      "signer_key_ref) VALUES ('ca_1', '{0}', repeat('a', 64), '{{fd00::/48}}', "
      "'2020-01-01', '2040-01-01', 'pem', 'active', 'sk_1')",
      org));
  const Time t0 = At("2030-01-01T00:00:00Z");
  // The fingerprint is one character repeated 64 times, which lets fps identify a certificate by
  // its first letter. The network has host bits set on purpose, to see whether they survive
  // storage.
  auto cert = [&](char fp, Time nb, Time na, std::optional<std::string> user) {
    return SignerInsertTechCertParams{std::string(64, fp),
                                      o,
                                      "ca_1",
                                      {1, 2},
                                      {*IPPrefix::Parse("fd00:0:1::5/64")},
                                      {"tech"},
                                      nb,
                                      na,
                                      "pem",
                                      user,
                                      kid};
  };
  auto insert = [&](const SignerInsertTechCertParams& p) {
    return InOrg(
        org, [&](DBTX& tx) { return SignerInsertTechCert(ctx, tx, p); }, true);
  };
  // Against t0, certificate 1 runs from 0 to 24 hours, 2 from 1 to 2, and 3 and 4 from 1 to 48.
  // Number 4 has no tech user, and 3 is put on the blocklist further down.
  ASSERT_TRUE(insert(cert('1', t0, t0 + std::chrono::hours(24), ann)));
  ASSERT_TRUE(insert(cert('2', t0 + std::chrono::hours(1), t0 + std::chrono::hours(2), ann)));
  ASSERT_TRUE(insert(cert('3', t0 + std::chrono::hours(1), t0 + std::chrono::hours(48), ann)));
  ASSERT_TRUE(insert(cert('4', t0 + std::chrono::hours(1), t0 + std::chrono::hours(48), {})));
  Status dup = insert(cert('1', t0, t0, ann));
  EXPECT_EQ(SqlState(dup), "23505") << ErrText(dup);
  // Start and end are equal here, as in the duplicate above. That one got as far as the unique
  // index, so the times are acceptable and it is the fingerprint that fails the check.
  Status bad = insert(cert('G', t0, t0, ann));
  EXPECT_EQ(SqlState(bad), "23514") << ErrText(bad);
  // None of the first four values was passed in; the insert sets them itself. The address keeps
  // its ::5 and is not cut down to the network.
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', subject_kind, issuance_path, state, "
                              "coalesce(device_id, 'none'), networks::text) FROM issued_certs "
                              "WHERE fp = repeat('1', 64)")),
            "tech tech-mint live none {fd00:0:1::5/64}");
  Sql(
      fmt::format("INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES "
                  "('{}', repeat('3', 64), 'revoked', '2040-01-01')",
                  org));

  auto fps = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.fp.substr(0, 1));
    return out;
  };
  struct Since {
    const char* name;
    std::optional<std::string> user;
    // Compared with the start of validity, strictly: certificate 1 begins at t0, so it is left out
    // for t0 and included one microsecond earlier.
    Time since;
    std::vector<std::string> want;
  } since[] = {
      {"strictly after the first issue", ann, t0, {"2", "3"}},
      {"a microsecond before it", ann, t0 - std::chrono::microseconds(1), {"1", "2", "3"}},
      {"absent tech user", std::nullopt, t0 - std::chrono::hours(1), {}},
  };
  struct Live {
    const char* name;
    std::optional<std::string> user;
    // Compared with the end of validity, also strictly. At 2 hours certificate 2 has just ended
    // and 3 is blocklisted, which leaves 1; at 24 hours that one has ended as well.
    Time after;
    std::vector<std::string> want;
  } live[] = {
      {"blocklisted and lapsing at the moment left out", ann, t0 + std::chrono::hours(2), {"1"}},
      {"valid one microsecond past",
       ann,
       t0 + std::chrono::hours(24) - std::chrono::microseconds(1),
       {"1"}},
      {"none valid past the moment", ann, t0 + std::chrono::hours(24), {}},
      {"absent tech user", std::nullopt, t0, {}},
  };
  ASSERT_TRUE(InOrg(
      org,
      [&](DBTX& tx) -> Status {
        for (const Since& c : since) {
          auto rows = KORVEL_TRY(SignerTechIssuedSince(ctx, tx, {o, c.user, c.since}));
          // Certificate 3 is still returned although it is blocklisted, so revoking a certificate
          // does not take it out of the issue history. An absent user matches nothing, not even
          // certificate 4, which has none.
          EXPECT_EQ(fps(rows), c.want) << c.name;
        }
        for (const Live& c : live) {
          auto rows = KORVEL_TRY(SignerTechLive(ctx, tx, {o, c.user, c.after}));
          std::vector<std::string> got = fps(rows);
          // Sorted before comparing, so the test fixes which certificates are live and not the
          // order in which they come back.
          std::sort(got.begin(), got.end());
          EXPECT_EQ(got, c.want) << c.name;
        }
        return Ok();
      },
      true));
}

}  // namespace
}  // namespace korvel::store::db
