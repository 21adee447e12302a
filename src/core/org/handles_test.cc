/*
 * Checks the guards, the release and the hand-over against a real database, where raw SQL puts a
 * seeded org into the state a case needs. HandlesTest calls the functions directly inside an org
 * transaction; RecreateCreateTest reaches them through CreateOrg. Results are read back from the
 * org row, the directory row and the audit lines, so a test sees what was committed and not just
 * what was returned. There is no signer, so even a good hand-over ends in a failed create.
 */
#include "core/org/handles.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/org/create.h"
#include "core/org/test_org_fixture.h"
#include "core/service/errors.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::OrgFixture;

// Seeds tombstones and runs the functions under test in a transaction of the org concerned. The
// defaults of Tombstone pass the guards, so a case changes just the one thing it is about.
class HandlesTest : public OrgFixture {
 protected:
  // A deleted org whose keys the signer retires and whose deletion started
  // `ago` before now.
  std::string Tombstone(std::string_view ago = "25 hours", std::string_view retire = "requested") {
    OrgID id = SeedOrg("", "deleted");
    // Leaving the signer's row out altogether is how a case reaches the guard for a missing
    // retire.
    if (!retire.empty()) SetRetire(id, retire);
    AddDeletion(id, ago);
    return id.Text();
  }
  // An org has one retire row, so a second call replaces its state and leaves the other columns as
  // they were.
  void SetRetire(std::string_view org, std::string_view state) {
    Sql(fmt::format(
        "INSERT INTO signer_org_retire (org_id, deletion_id, class, proof, state, requested_at) "
        "VALUES ('{0}', 'odl_{0}', 'operator', 'proof-{0}', '{1}', now()) "
        "ON CONFLICT (org_id) DO UPDATE SET state = EXCLUDED.state",
        org, state));
  }
  // The serial in the id lets one org have several deletions. Times count back from the database's
  // clock: "25 hours" puts the start 25 hours ago and the purge 14 days after that start, 311
  // hours from now.
  void AddDeletion(std::string_view org, std::string_view ago) {
    Sql(fmt::format(
        "INSERT INTO org_deletions (id, org_id, class, started_by, prev_status, state, "
        "started_at, purge_after) VALUES ('odl_{0}_{1}', '{0}', 'operator', 'operator:local', "
        "'active', 'deleted', now() - interval '{2}', now() - interval '{2}' + interval "
        "'14 days')",
        org, Serial(), ago));
  }
  // An error returned by `fn` fails the transaction, which the tests use to see that partial
  // writes are gone.
  Status InOrgTx(const std::string& org, const std::function<Status(store::Tx&)>& fn) {
    return core.DB->InOrg(ctx, org, fn);
  }
  // The transaction hands back just a Status, so the row is carried out through `got`, which is
  // read only once the status is good.
  Result<store::db::Org> Guards(const std::string& org, const std::string& confirm) {
    std::optional<store::db::Org> got;
    Status st = InOrgTx(org, [&](store::Tx& tx) -> Status {
      got = KORVEL_TRY(recreateGuards(core, ctx, tx, org, confirm));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return *got;
  }
  // Shows both halves of a hold in one string: "true -" is released with no handle in the
  // directory, "false acme" is still held. The join goes by org id, so a directory row whose
  // handle was cleared still shows up.
  std::string Released(const std::string& org) {
    return Value(fmt::format(
        "SELECT (o.handle_released_at IS NOT NULL)::text || ' ' || coalesce(h.handle, '-') "
        "FROM orgs o JOIN org_handles h ON h.org_id = o.id WHERE o.id = '{}'",
        org));
  }
};

using testing::Err;

// Each guard in its order, with its text; the latest of several deletions
// counts for the 24 hours.
TEST_F(HandlesTest, RecreateGuards) {
  // The baseline passes the guards, so the refusals below come from what their cases change.
  std::string ok = Tombstone();
  auto passed = Guards(ok, HandleOf(ParsedOrg(ok)));
  ASSERT_TRUE(passed) << Err(passed);
  EXPECT_EQ(passed->id, ok);

  // One hour short of the 24, so the time guard is the one that refuses.
  std::string early = Tombstone("23 hours");
  // The expected time is computed from the stored start by the database itself, since the test's
  // own clock could differ by a second or more. 86400 seconds are the 24 hours, printed in UTC to
  // the second as the message has them.
  std::string want_after = Value(
      fmt::format("SELECT to_char((max(started_at) + interval '86400 seconds') AT TIME ZONE 'UTC', "
                  "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM org_deletions WHERE org_id = '{}'",
                  early));
  // The first deletion, 30 days old, would pass by itself. The second began 2 hours ago and leaves
  // 22 hours to wait, so a check that took the oldest would let this org through.
  std::string several = Tombstone("30 days");
  AddDeletion(several, "2 hours");
  std::string several_after = Value(
      fmt::format("SELECT to_char((max(started_at) + interval '86400 seconds') AT TIME ZONE 'UTC', "
                  "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM org_deletions WHERE org_id = '{}'",
                  several));
  // Confirmed with its right handle below, so it gets past the first guard and is refused for its
  // status.
  OrgID live = SeedOrg();
  std::string unretired = Tombstone("25 hours", "");
  std::string cancelled = Tombstone("25 hours", "cancelled");
  // A destroyed retire passes the signer guard, which leaves the absent deletion row as the cause
  // of the failure.
  OrgID never = SeedOrg("", "deleted");
  SetRetire(never.Text(), "destroyed");

  struct Case {
    std::string org, confirm, want;
  };
  // Listed mostly in guard order. A case passes the guards ahead of its own, so its text also
  // proves that those didn't refuse.
  std::vector<Case> cases = {
      {ok, "other",
       "refused by policy: --confirm must be the deleted org's handle (" + HandleOf(ParsedOrg(ok)) +
           ")"},
      {live.Text(), HandleOf(live),
       "refused by policy: " + HandleOf(live) +
           " is active: only a deleted org is recreated (delete it, or abandon a never-used "
           "one, first)"},
      {unretired, HandleOf(ParsedOrg(unretired)),
       "refused by policy: the signer holds no retire for " + HandleOf(ParsedOrg(unretired)) +
           "'s keys (\"\"): send org-delete for it first, so its old keys sign nothing "
           "(decision 379)"},
      {cancelled, HandleOf(ParsedOrg(cancelled)),
       "refused by policy: the signer holds no retire for " + HandleOf(ParsedOrg(cancelled)) +
           "'s keys (\"cancelled\"): send org-delete for it first, so its old keys sign "
           "nothing (decision 379)"},
      {never.Text(), HandleOf(never), HandleOf(never) + "'s deletion: no rows in result set"},
      {early, HandleOf(ParsedOrg(early)),
       "refused by policy: " + HandleOf(ParsedOrg(early)) + " may be recreated after " +
           want_after + " (24 hours after its deletion started: its import keys expire)"},
      {several, HandleOf(ParsedOrg(several)),
       "refused by policy: " + HandleOf(ParsedOrg(several)) + " may be recreated after " +
           several_after + " (24 hours after its deletion started: its import keys expire)"},
  };
  for (const Case& k : cases) EXPECT_EQ(Err(Guards(k.org, k.confirm)), k.want) << k.org;
}

// What keeps a handle from going back, each with its text; a removed
// delegation no longer does.
TEST_F(HandlesTest, ReleaseBlocked) {
  // The four orgs start as plain tombstones and differ in one row or column, so the text shows
  // which check refused.
  std::string pending = Tombstone();
  Sql(fmt::format("UPDATE orgs SET registry_state = 'pending' WHERE id = '{}'", pending));
  std::string stated = Tombstone();
  // The doubled md5 gives 64 hex digits, a 32-byte hash that differs from org to org.
  Sql(
      fmt::format("INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES "
                  "(decode(md5('{0}') || md5('{0}'), 'hex'), '{0}', 'org', 1, '\\x00', '[]')",
                  stated));
  std::string delegated = Tombstone();
  // The row names the handle and no org id, so the check has to find a delegation by handle.
  Sql(fmt::format(
      "INSERT INTO dns_delegations (zone, handle, state) VALUES ('{0}.zone.test', '{0}', "
      "'delegated')",
      HandleOf(ParsedOrg(delegated))));
  // Same row as above but for its state, which shows that the state decides and not the presence
  // of a row.
  std::string removed = Tombstone();
  Sql(fmt::format(
      "INSERT INTO dns_delegations (zone, handle, state) VALUES ('{0}.zone.test', '{0}', "
      "'removed')",
      HandleOf(ParsedOrg(removed))));

  struct Case {
    std::string org, want;
  };
  std::vector<Case> cases = {
      {pending, "refused by policy: " + HandleOf(ParsedOrg(pending)) +
                    " is pending in the registry: its handle stays held until the registry can "
                    "free it (decision 386)"},
      {stated, "refused by policy: the registry holds 1 statement(s) for " +
                   HandleOf(ParsedOrg(stated)) +
                   ": its handle stays held until the registry can free it (decision 386)"},
      {delegated, "refused by policy: " + HandleOf(ParsedOrg(delegated)) +
                      "'s DNS zone is still delegated: its handle stays held until the purge "
                      "removes the delegation (decision 378(4))"},
      {removed, "ok"},
  };
  for (const Case& k : cases) {
    // The org is read in the same transaction, after the SQL above, so the check sees the changed
    // registry state.
    Status st = InOrgTx(k.org, [&](store::Tx& tx) -> Status {
      store::db::Org org = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(k.org)));
      return releaseBlocked(core, ctx, tx, org);
    });
    EXPECT_EQ(Err(st), k.want) << k.org;
  }
}

// The release sets the time, forgets the directory's handle and audits;
// a directory row that doesn't hold the handle fails and changes nothing.
TEST_F(HandlesTest, ReleaseInTx) {
  std::string t = Tombstone();
  std::string h = HandleOf(ParsedOrg(t));
  Status st = InOrgTx(t, [&](store::Tx& tx) -> Status {
    store::db::Org org = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(t)));
    return releaseInTx(core, ctx, tx, "operator:local", "REQ-7", org);
  });
  ASSERT_TRUE(st) << Err(st);
  // Both halves changed in the one transaction: the release time is set and the directory's handle
  // is cleared.
  EXPECT_EQ(Released(t), "true -");
  EXPECT_EQ(LastAudit(ParsedOrg(t),
                      "verb || ' ' || actor || ' ' || subject || ' ' || (detail->>'handle') "
                      "|| ' ' || (detail->>'operator_request')"),
            "org.handle.release operator:local " + t + " " + h + " REQ-7");

  std::string moved = Tombstone();
  // The org row still counts as unreleased while the directory has lost the handle, so forgetting
  // it matches no row.
  Sql(fmt::format("UPDATE org_handles SET handle = NULL WHERE org_id = '{}'", moved));
  // Taken before the call, so the comparison at the end catches an audit line left by the failed
  // release.
  int64_t lines = AuditLines(ParsedOrg(moved));
  Status miss = InOrgTx(moved, [&](store::Tx& tx) -> Status {
    store::db::Org org = KORVEL_TRY(store::db::GetOrg(ctx, tx, NamedOrg(moved)));
    return releaseInTx(core, ctx, tx, "operator:local", "", org);
  });
  EXPECT_EQ(Err(miss),
            "core: the directory doesn't hold " + HandleOf(ParsedOrg(moved)) + " for org " + moved);
  // The release time was set before the mismatch was found; "false" proves that the rollback took
  // it back.
  EXPECT_EQ(Released(moved), "false -");
  EXPECT_EQ(AuditLines(ParsedOrg(moved)), lines);
}

// Runs creations from a tombstone through CreateOrg. `drawLocalPrefix` is shared by the whole
// process, so it is saved and put back around a test, and a replacement can't leak into the next
// one.
class RecreateCreateTest : public HandlesTest {
 protected:
  void SetUp() override {
    HandlesTest::SetUp();
    saved_ = drawLocalPrefix;
  }
  void TearDown() override {
    drawLocalPrefix = saved_;
    HandlesTest::TearDown();
  }
  // Takes the tombstone's own handle, since the hand-over uses the requested handle as the
  // confirmation and refuses any other.
  CreateOrgReq Req(const std::string& tombstone) {
    return CreateOrgReq{.handle = HandleOf(ParsedOrg(tombstone)),
                        .Actor = "operator:local",
                        .FromTombstone = tombstone,
                        .OperatorRequest = "REQ-1"};
  }
  std::function<Result<IPPrefix>()> saved_;
};

// A create from a tombstone takes its handle over in one transaction; a
// guard's refusal comes back as it is with nothing written.
TEST_F(RecreateCreateTest, HandOver) {
  std::string t = Tombstone();
  CreateOrgReq req = Req(t);
  auto r = CreateOrg(core, ctx, req);
  // The failure comes from the signer step, after the hand-over and the org row were committed, so
  // the effects below can be checked although the create failed.
  ASSERT_FALSE(r) << "no signer: the create stops after the org row";
  EXPECT_NE(r.error().text().find("was created, but the signer's CreateAnchor failed"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(Released(t), "true -");
  EXPECT_EQ(LastAudit(ParsedOrg(t), "verb || ' ' || (detail->>'operator_request')"),
            "org.handle.release REQ-1");
  // Two org rows now carry this handle, the tombstone's and the new one's. The empty release time
  // picks out the new one.
  std::string fresh = Value(fmt::format(
      "SELECT id FROM orgs WHERE handle = '{}' AND handle_released_at IS NULL", req.handle));
  EXPECT_NE(fresh, t);
  EXPECT_EQ(Value(fmt::format("SELECT handle FROM org_handles WHERE org_id = '{}'", fresh)),
            req.handle);

  std::string early = Tombstone("23 hours");
  // Counted before the refused create, to show that the refusal leaves no directory row for a new
  // org.
  int64_t handles = Count("FROM org_handles");
  auto refused = CreateOrg(core, ctx, Req(early));
  ASSERT_FALSE(refused);
  // The error kind has to survive the way out through CreateOrg, not just its text.
  EXPECT_TRUE(Is(refused.error(), kErrRefused)) << refused.error().text();
  EXPECT_NE(refused.error().text().find(" may be recreated after "), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(Count("FROM org_handles"), handles);
  EXPECT_EQ(Released(early), "false " + HandleOf(ParsedOrg(early)));

  // Passes the recreate guards and is stopped later, by the release itself, so it covers the
  // second place a hand-over can be refused.
  std::string registered = Tombstone();
  Sql(fmt::format("UPDATE orgs SET registry_state = 'registered' WHERE id = '{}'", registered));
  auto held = CreateOrg(core, ctx, Req(registered));
  ASSERT_FALSE(held);
  // Compared whole, so a prefix added on the way out would fail the test.
  EXPECT_EQ(held.error().text(), "refused by policy: " + HandleOf(ParsedOrg(registered)) +
                                     " is registered in the registry: its handle stays held "
                                     "until the registry can free it (decision 386)");
  EXPECT_EQ(Released(registered), "false " + HandleOf(ParsedOrg(registered)));
}

// A creation whose org insert fails after the hand-over gives the handle
// back to the tombstone and audits the restore; one whose handle was
// released before restores nothing.
TEST_F(RecreateCreateTest, FailedInsertRestoresTheHold) {
  OrgID holder = SeedOrg();
  // The serial keeps the prefix apart from those of other orgs; printed in hex, 26 would give
  // fd14:4fba:1a::/48.
  std::string held = fmt::format("fd14:4fba:{:x}::/48", Serial());
  Sql(fmt::format("UPDATE orgs SET v6_prefix = '{}' WHERE id = '{}'", held, holder));

  std::string t = Tombstone();
  CreateOrgReq req = Req(t);
  // Asking for a /48 that another org holds makes the org insert fail, which happens after the
  // handle was handed over.
  req.v6_prefix = *IPPrefix::Parse(held);
  auto r = CreateOrg(core, ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "conflict: the /48 " + held + " is held by another org");
  // The release time is cleared and the directory holds the handle again, as before the attempt.
  EXPECT_EQ(Released(t), "false " + req.handle);
  // Exactly one row: the tombstone's is back and the failed org left none behind.
  EXPECT_EQ(Count(fmt::format("FROM org_handles WHERE handle = '{}'", req.handle)), 1);
  EXPECT_EQ(LastAudit(ParsedOrg(t),
                      "verb || ' ' || actor || ' ' || (detail->>'handle') || ' ' || "
                      "(detail->>'why')"),
            "org.handle.restore operator:local " + req.handle + " the recreate failed");

  // Released before the create, so the hand-over reports that it released nothing and the same
  // conflict must leave this tombstone alone.
  std::string gone = Tombstone();
  std::string gone_handle = HandleOf(ParsedOrg(gone));
  Sql(
      fmt::format("UPDATE orgs SET handle_released_at = now() WHERE id = '{0}';"
                  "UPDATE org_handles SET handle = NULL WHERE org_id = '{0}'",
                  gone));
  int64_t lines = AuditLines(ParsedOrg(gone));
  CreateOrgReq again = Req(gone);
  again.v6_prefix = *IPPrefix::Parse(held);
  auto r2 = CreateOrg(core, ctx, again);
  ASSERT_FALSE(r2);
  EXPECT_EQ(Released(gone), "true -");
  // No restore line either: an audit record here would claim a change that never took place.
  EXPECT_EQ(AuditLines(ParsedOrg(gone)), lines);
  EXPECT_EQ(Count(fmt::format("FROM org_handles WHERE handle = '{}'", gone_handle)), 0);
}

}  // namespace
}  // namespace korvel::core
