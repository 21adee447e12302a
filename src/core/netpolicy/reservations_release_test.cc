/*
 * Checks what releasing a reservation does to the reservation row, its address lease, the claiming
 * device and the audit log. The fixture reserves through AddReservation, fakes a claim by direct
 * SQL, and Release runs the code under test with the admin role. Row and Lease read the tables
 * back as short texts, so a test can compare a whole row with one string. The last test runs a
 * release on a second thread against a lock held by another connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/test_ids.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/reservations.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

namespace reservations_release_test {

// Dereferences the parse result unchecked, so the text must be a valid address.
IPAddr V4(std::string_view s) { return *IPAddr::Parse(s); }

}  // namespace reservations_release_test

class ReservationReleaseTest : public testing::PolicyRowsFixture {
 protected:
  // A migrated org with the range 100.64.0.0/24 and the usual zones.
  std::string MigratedOrg() {
    OrgID org = SeedOrg("100.64.0.0/24");
    SeedNewOrgZones(org);
    SetSetting(org, "default_zone", R"("user")");
    return org.Text();
  }
  void Reserve(const std::string& org, std::string_view host, std::string_view v4) {
    auto r = AddReservation(core, ctx, ParsedOrg(org), host, reservations_release_test::V4(v4), "",
                            {}, {}, "user:u1");
    ASSERT_TRUE(r) << Err(r);
  }
  // The claim at enrolment as its rows show it: the reservation names the
  // device and the lease moves to it.
  void Claim(const std::string& org, std::string_view v4, const std::string& device) {
    // Both updates take the same three arguments by position. The lease has to follow the
    // reservation, or the two tables would disagree about who holds the address.
    Sql(fmt::format(
        "UPDATE reservations SET claimed_by = '{2}', claimed_at = now() WHERE org_id = '{0}' AND "
        "v4_addr = '{1}'; UPDATE addr_leases SET device_id = '{2}', purpose = 'endpoint' WHERE "
        "org_id = '{0}' AND addr = '{1}'",
        org, v4, device));
  }
  Result<ReservationRelease> Release(const std::string& org, std::string_view host,
                                     std::optional<std::string_view> v4, bool remove) {
    // Without v4 the optional stays empty and the hostname alone has to pick the reservation.
    std::optional<IPAddr> a;
    if (v4) a = reservations_release_test::V4(*v4);
    return ReleaseReservation(core, WithActorRole(ctx, "admin"), ParsedOrg(org), host, a, remove,
                              "user:u1");
  }
  // Gives "box,-" for an open reservation, and the hostname with the device's id for a claimed
  // one.
  std::string Row(const std::string& org, std::string_view v4) {
    return Value(fmt::format(
        "SELECT hostname || ',' || coalesce(claimed_by, '-') FROM reservations WHERE org_id = "
        "'{}' AND v4_addr = '{}'",
        org, v4));
  }
  // Three parts: the device or "-", the purpose, and whether held_until is set. An open
  // reservation's lease reads "-,reservation,false".
  std::string Lease(const std::string& org, std::string_view v4) {
    return Value(fmt::format(
        "SELECT coalesce(device_id, '-') || ',' || purpose || ',' || (held_until IS NOT NULL) "
        "FROM addr_leases WHERE org_id = '{}' AND addr = '{}'",
        org, v4));
  }
};

// The cases share one set of reservations, which works because a refused release is expected to
// leave them as they were. "twin" stands twice, so its hostname can't pick a row; "open" has
// nothing to release; "taken" must be released before it can be removed.
TEST_F(ReservationReleaseTest, Refusals) {
  std::string org = MigratedOrg();
  Reserve(org, "twin", "100.64.0.10");
  Reserve(org, "twin", "100.64.0.11");
  Reserve(org, "open", "100.64.0.12");
  Reserve(org, "taken", "100.64.0.13");
  std::string dev = SeedDevice(ParsedOrg(org), "taken-dev", "endpoint", "100.64.0.13");
  Claim(org, "100.64.0.13", dev);

  struct Case {
    std::string host;
    std::optional<std::string_view> v4;
    bool remove;
    std::string want;
  } cases[] = {
      {"twin", std::nullopt, true,
       "refused by policy: hostname \"twin\" holds 2 reservations (100.64.0.10, 100.64.0.11): "
       "name one by its address (--v4)"},
      {"nobody", std::nullopt, false, "not found"},
      {"", "100.64.0.99", true, "not found"},
      {"open", std::nullopt, false,
       "refused by policy: \"open\" is open already (--remove deletes it and frees its "
       "address)"},
      {"", "100.64.0.13", true,
       "refused by policy: \"taken\" is claimed by " + dev +
           ": release it first (that revokes the device), then remove it"},
  };
  for (const Case& tc : cases) {
    auto r = Release(org, tc.host, tc.v4, tc.remove);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(r.error().text(), tc.want);
  }
  EXPECT_TRUE(Is(Release(org, "nobody", std::nullopt, false).error(), kErrNotFound));
  // The refused removal left the claim in place and the device unrevoked.
  EXPECT_EQ(Row(org, "100.64.0.13"), "taken," + dev);
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev)), "active");
}

TEST_F(ReservationReleaseTest, RemoveOpenFreesTheAddress) {
  std::string org = MigratedOrg();
  Reserve(org, "twin", "100.64.0.2");
  Reserve(org, "twin", "100.64.0.3");
  // By address where the hostname is ambiguous.
  auto r = Release(org, "", "100.64.0.2", true);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(*r, (ReservationRelease{.hostname = "twin", .state = "removed", .v4 = "100.64.0.2"}));
  EXPECT_EQ(json::Marshal(*r), R"({"hostname":"twin","state":"removed","v4":"100.64.0.2"})");
  // No row matches any more. The lease has to go along with the reservation, or the allocation
  // below couldn't hand the address out.
  EXPECT_EQ(Row(org, "100.64.0.2"), "<null>");
  EXPECT_EQ(Lease(org, "100.64.0.2"), "<null>");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      R"(user:u1 reservation.remove twin {"v4": "100.64.0.2"})");

  // The lowest address of the range a device may take is free again.
  std::string dev = SeedDevice(ParsedOrg(org), "next");
  // Starts as a failure, so a callback that never ran can't pass for an allocation.
  Result<IPAddr> got = Fail("not run");
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The result is kept outside and the callback returns Ok either way, so the two asserts below
    // tell a failed transaction from a failed allocation.
    got = AllocV4(ctx, tx, *IPPrefix::Parse("100.64.0.0/24"), "endpoint", dev);
    return Ok();
  });
  ASSERT_TRUE(st) << Err(st);
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ(got->String(), "100.64.0.2");
}

TEST_F(ReservationReleaseTest, ClaimedReleaseRevokesAndReopens) {
  std::string org = MigratedOrg();
  Reserve(org, "box", "100.64.0.20");
  std::string dev = SeedDevice(ParsedOrg(org), "box-dev", "endpoint", "100.64.0.20");
  Claim(org, "100.64.0.20", dev);

  // The hostname is folded before the lookup, to lower case and cut at the first dot, so
  // "BOX.example.com" finds "box".
  auto r = Release(org, "BOX.example.com", std::nullopt, false);
  ASSERT_TRUE(r) << Err(r);
  EXPECT_EQ(json::Marshal(*r),
            fmt::format(R"({{"hostname":"box","state":"open","revoked":"{}"}})", dev));
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev)), "revoked");
  EXPECT_EQ(Row(org, "100.64.0.20"), "box,-");
  // The address isn't freed: the lease drops its device and becomes the reservation's again, with
  // no hold time, ready for the next claim.
  EXPECT_EQ(Lease(org, "100.64.0.20"), "-,reservation,false");
  auto list = ListReservations(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].state, "open");
  // Ordering by id shows the order of writing: the reopening is logged ahead of the revocation.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND verb IN ('device.revoke', 'reservation.reopen')",
                              org)),
            "reservation.reopen,device.revoke");
}

// A claim that lands between the find and the delete turns the removal into
// a refusal: the delete takes only a still unclaimed row. A share lock on
// the table lets the find's row lock through but holds the delete back; the
// lock's holder claims the row meanwhile and commits.
TEST_F(ReservationReleaseTest, ClaimedMeanwhile) {
  std::string org = MigratedOrg();
  Reserve(org, "late", "100.64.0.30");
  std::string dev = SeedDevice(ParsedOrg(org), "late-dev");

  // A connection of its own, because the lock must live in a transaction that stays open while
  // Release works in another.
  auto claimer = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(claimer) << Err(claimer);
  ASSERT_TRUE((*claimer)->ExecSimple(ctx, "BEGIN; LOCK TABLE reservations IN SHARE MODE"));
  // std::launch::async forces a real thread. A deferred call would run only at get(), and nothing
  // would wait on the lock until then.
  auto release =
      std::async(std::launch::async, [&] { return Release(org, "", "100.64.0.30", true); });
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    // An ungranted lock on the table means that the release has reached its delete. The loop
    // sleeps at most 400 times 10 ms, about four seconds.
    waiting =
        Count(
            "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted AND "
            "a.datname = current_database() AND l.relation = 'reservations'::regclass") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT lets the test go on to the COMMIT that drops the lock. Returning here could hang, since
  // the future's destructor waits for a release that is still held back.
  EXPECT_TRUE(waiting);
  ASSERT_TRUE((*claimer)->ExecSimple(
      ctx, fmt::format("UPDATE reservations SET claimed_by = '{}', claimed_at = now() WHERE "
                       "org_id = '{}' AND v4_addr = '100.64.0.30'; COMMIT",
                       dev, org)));
  auto r = release.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "refused by policy: \"late\" was claimed meanwhile: release it first");
  EXPECT_EQ(Row(org, "100.64.0.30"), "late," + dev);
  // The claimer updated only the reservation, so the lease still being there shows that the
  // refused removal didn't delete it.
  EXPECT_EQ(Lease(org, "100.64.0.30"), "-,reservation,false");
}

}  // namespace
}  // namespace korvel::core
