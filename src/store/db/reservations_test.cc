// The reservations query file against the migrated schema, as the control
// role: adding, claiming, reopening and removing a reservation with its
// lease, the lost races that show as no row or a count of 0, and the join
// code's rule.
#include "store/db/reservations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/models_net.h"
#include "store/db/net_testing.h"

namespace korvel::store::db::nettest {
namespace {

class ReservationsQueriesTest : public NetQueryTest {
 protected:
  // Adds an open reservation with its lease, as the add step does.
  void Add(const std::string& org, std::string_view addr, std::string hostname) {
    InOrg(org, [&](Tx& tx) {
      ASSERT_TRUE(InsertReservation(ctx, tx,
                                    {ParsedOrg(org),
                                     std::move(hostname),
                                     Addr(addr),
                                     "default",
                                     {"ops"},
                                     {"ssh"},
                                     "user:u"}));
      ASSERT_TRUE(InsertReservationLease(ctx, tx, {ParsedOrg(org), Addr(addr)}));
    });
  }
  // Gives device, purpose and hold in one string, such as "- reservation f" for an unclaimed
  // lease. The coalesce is needed because concat_ws skips NULL values, which would leave out the
  // device without a trace. PostgreSQL writes the boolean as t or f.
  std::string Lease(const std::string& org, std::string_view addr) {
    return Value(
        fmt::format("SELECT concat_ws(' ', coalesce(device_id, '-'), purpose, "
                    "held_until IS NOT NULL) FROM addr_leases WHERE org_id = '{}' AND "
                    "addr = '{}'",
                    org, addr));
  }
};

TEST_F(ReservationsQueriesTest, ClaimReopenAndTheLeaseThatFollows) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  // Two devices of the same org: the first wins the claim, the second then tries every step with a
  // claim it doesn't hold.
  std::string dev = NewDevice(org), late = NewDevice(org);
  Add(org, "10.0.0.9", "nas");
  Time at = At("2024-05-01T00:00:00Z");
  InOrg(org, [&](Tx& tx) {
    // Reads with a lock and then claims in the same transaction, the order a caller uses when it
    // must look at the reservation before deciding.
    Result<Reservation> r =
        GetReservationByAddrForUpdate(ctx, tx, {ParsedOrg(org), Addr("10.0.0.9")});
    ASSERT_TRUE(r) << Text(r);
    EXPECT_FALSE(r->claimed_by || r->claimed_at);
    Result<Reservation> claimed = ClaimReservation(ctx, tx, {o, Addr("10.0.0.9"), dev, at});
    ASSERT_TRUE(claimed) << Text(claimed);
    EXPECT_EQ(claimed->claimed_by, dev);
    EXPECT_EQ(claimed->claimed_at, at);
    // The lease is a second statement on another table, and the claim above doesn't touch it. Both
    // have to report success for the address to belong to the device.
    EXPECT_EQ(ClaimReservationLease(ctx, tx, {o, Addr("10.0.0.9"), dev, "device"}).value_or(-1), 1);
    // A later claimant finds it taken: no row, the first claim stays.
    EXPECT_TRUE(NoRows(ClaimReservation(ctx, tx, {o, Addr("10.0.0.9"), late, at})));
    EXPECT_EQ(ClaimReservationLease(ctx, tx, {o, Addr("10.0.0.9"), late, "device"}).value_or(-1),
              0);
    // A claimed reservation and its lease are not removed.
    EXPECT_EQ(DeleteOpenReservation(ctx, tx, {ParsedOrg(org), Addr("10.0.0.9")}).value_or(-1), 0);
    EXPECT_EQ(DeleteReservationLease(ctx, tx, {o, Addr("10.0.0.9")}).value_or(-1), 0);
  });
  // The lease still names the first device, so the refused claim and the refused delete changed
  // nothing. The f means that no hold time is set.
  EXPECT_EQ(Lease(org, "10.0.0.9"), dev + " device f");
  InOrg(org, [&](Tx& tx) {
    // The losing device has no claim to reopen and no lease to give back, so it can't free what
    // the other one holds.
    EXPECT_TRUE(NoRows(ReopenDeviceReservation(ctx, tx, {o, late})));
    EXPECT_EQ(ReturnReservationLease(ctx, tx, {o, Addr("10.0.0.9"), late}).value_or(-1), 0);
    Result<Reservation> reopened = ReopenDeviceReservation(ctx, tx, {o, dev});
    ASSERT_TRUE(reopened) << Text(reopened);
    EXPECT_EQ(reopened->v4_addr, Addr("10.0.0.9"));
    EXPECT_FALSE(reopened->claimed_by || reopened->claimed_at);
    // The lease has to be returned before it can be deleted, because the delete matches only a
    // lease without a device.
    EXPECT_EQ(ReturnReservationLease(ctx, tx, {o, Addr("10.0.0.9"), dev}).value_or(-1), 1);
    EXPECT_EQ(DeleteOpenReservation(ctx, tx, {ParsedOrg(org), Addr("10.0.0.9")}).value_or(-1), 1);
    EXPECT_EQ(DeleteReservationLease(ctx, tx, {o, Addr("10.0.0.9")}).value_or(-1), 1);
    EXPECT_TRUE(NoRows(GetReservationByAddr(ctx, tx, {ParsedOrg(org), Addr("10.0.0.9")})));
  });
  EXPECT_EQ(Lease(org, "10.0.0.9"), "<null>");  // no lease row
}

TEST_F(ReservationsQueriesTest, ListingsOrderAddressesNumericallyAndMatchHostnamesExactly) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  Add(org, "10.0.0.10", "nas");
  Add(org, "10.0.0.9", "nas");
  Add(org, "10.0.0.100", "printer");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<Reservation>> all = ListReservations(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(all) << Text(all);
    std::vector<IPAddr> addrs;
    for (const Reservation& r : *all) addrs.push_back(r.v4_addr);
    EXPECT_EQ(addrs,
              (std::vector<IPAddr>{Addr("10.0.0.9"), Addr("10.0.0.10"), Addr("10.0.0.100")}));
    Result<std::vector<Reservation>> nas = ListReservationsByHostnameForUpdate(ctx, tx, {o, "nas"});
    ASSERT_TRUE(nas) << Text(nas);
    ASSERT_EQ(nas->size(), 2u);
    EXPECT_EQ((*nas)[0].v4_addr, Addr("10.0.0.9"));
    // Stored names are lower-case, so a name that wasn't folded finds nothing and raises no error.
    // A caller that forgets to fold it would take the host for unknown.
    Result<std::vector<Reservation>> mixed =
        ListReservationsByHostnameForUpdate(ctx, tx, {o, "NAS"});
    ASSERT_TRUE(mixed) << Text(mixed);
    EXPECT_TRUE(mixed->empty());
  });
}

TEST_F(ReservationsQueriesTest, RefusedReservations) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  std::string dev = NewDevice(org);
  Add(org, "10.0.0.1", "held");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(ImportReservation(ctx, tx,
                                  {o,
                                   "old",
                                   Addr("10.0.0.2"),
                                   "default",
                                   {},
                                   {},
                                   dev,
                                   At("2024-01-01T00:00:00Z"),
                                   "system:import"}));
  });
  // Returns a write to be run later, so the strings are captured by copy; references to these
  // parameters would dangle once the call returns.
  auto insert = [&](std::string host, std::string addr, std::string zone) {
    return [=, this](DBTX& tx) {
      return InsertReservation(ctx, tx, {o, host, Addr(addr), zone, {}, {}, "user:u"});
    };
  };
  struct Case {
    std::string name;
    std::function<Status(DBTX&)> write;
    std::string sqlstate;
  } cases[] = {
      {"address reserved", insert("x", "10.0.0.1", "default"), "23505"},
      {"upper-case hostname", insert("Nas", "10.0.0.3", "default"), "23514"},
      {"empty hostname", insert("", "10.0.0.3", "default"), "23514"},
      {"not IPv4", insert("x", "fd00::3", "default"), "23514"},
      {"empty zone", insert("x", "10.0.0.3", ""), "23514"},
      {"claim without time",
       [&](DBTX& tx) {
         // The claimer is given without a time, and the address is unused, so the check on the
         // pair is what refuses the row.
         return ImportReservation(
             ctx, tx, {o, "y", Addr("10.0.0.4"), "default", {}, {}, "dev_x", std::nullopt, "u"});
       },
       "23514"},
      {"second claim of a device",
       [&](DBTX& tx) {
         return StatusOf(
             ClaimReservation(ctx, tx, {o, Addr("10.0.0.1"), dev, At("2024-01-01T00:00:00Z")}));
       },
       "23505"},
      {"lease taken",
       [&](DBTX& tx) {
         // Add has already stored the lease of this address, so a second one breaks the unique
         // rule.
         return InsertReservationLease(ctx, tx, {o, Addr("10.0.0.1")});
       },
       "23505"},
      {"rule for an unknown code",
       [&](DBTX& tx) {
         // No join code with this hash was stored, so the foreign key refuses the rule.
         return InsertJoinCodeReservations(ctx, tx, {Hash32(9), o, "refuse"});
       },
       "23503"},
  };
  for (const Case& c : cases) {
    Status st = TryInOrg(o, [&](Tx& tx) { return c.write(tx); });
    EXPECT_EQ(SqlState(st), c.sqlstate) << c.name << ": " << Text(st);
  }
}

TEST_F(ReservationsQueriesTest, AJoinCodeHasOneReservationRule) {
  std::string org = NewOrg();
  const OrgID o = ParsedOrg(org);
  Bytes code = Hash32(7);
  // The code has to exist before its rule can refer to it. The hash is written in PostgreSQL's hex
  // form for bytea, a backslash and x before the digits.
  Sql(
      fmt::format("INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at) "
                  "VALUES ('\\x{}', '{}', 'fleet', 'user:u', 5, now() + interval '1 day')",
                  HexEncode(code), org));
  InOrg(org, [&](Tx& tx) {
    EXPECT_TRUE(NoRows(GetJoinCodeReservations(ctx, tx, {ParsedOrg(org), code})));
    // The hash comes first in the insert's parameters, while the lookups take the org first.
    ASSERT_TRUE(InsertJoinCodeReservations(ctx, tx, {code, ParsedOrg(org), "allocate"}));
    EXPECT_EQ(GetJoinCodeReservations(ctx, tx, {ParsedOrg(org), code}).value_or(""), "allocate");
    Result<std::vector<ListJoinCodeReservationsRow>> rules =
        ListJoinCodeReservations(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(rules) << Text(rules);
    EXPECT_EQ(*rules, (std::vector<ListJoinCodeReservationsRow>{{code, "allocate"}}));
  });
  // A second rule is refused even though its on_miss differs, so the stored one is not replaced.
  // The attempt has its own transaction, because the error would end the one above.
  Status st = TryInOrg(org, [&](Tx& tx) {
    return InsertJoinCodeReservations(ctx, tx, {code, o, "refuse"});
  });
  EXPECT_EQ(SqlState(st), "23505") << Text(st);
}

}  // namespace
}  // namespace korvel::store::db::nettest
