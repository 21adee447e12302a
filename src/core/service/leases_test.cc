/*
 * Checks Subnet by itself and both allocators inside org transactions, then reads addr_leases back
 * with SQL. Failures are staged in the database: a trigger that refuses inserts, seeded rows that
 * fill a range, and a second transaction that competes for the same address.
 */
#include "core/service/leases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "store/db/query_testing.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// Text that doesn't parse fails the test, and the empty prefix returned lets it run on without
// reading a missing value.
IPPrefix P(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : IPPrefix{};
}

TEST(Subnet, ReplacesBits48To63) {
  EXPECT_EQ(Subnet(P("fd00:1:2::/48"), 1).String(), "fd00:1:2:1::/64");
  // The input has bits set beyond its /48: the ffff group is replaced by abcd and the 1 after it
  // is cleared.
  EXPECT_EQ(Subnet(P("fd00:1:2:ffff:1::/48"), 0xabcd).String(), "fd00:1:2:abcd::/64");
  EXPECT_EQ(Subnet(P("fd00:1:2::/48"), 0).String(), "fd00:1:2::/64");
}

class LeasesTest : public store::db::qtest::QueryFixture {
 protected:
  // The fourth group (bits 48 to 63) of an address.
  static int Group4(IPAddr a) {
    // The group is stored high byte first, so bytes 00 and 01 give 1.
    auto b = a.As16();
    return b[6] << 8 | b[7];
  }
  std::string Leases(const std::string& org) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(host(addr) || '/' || coalesce(device_id, '-') || '/' || "
        "purpose, ' ' ORDER BY addr), '') FROM addr_leases WHERE org_id = '{}'",
        org));
  }
};

TEST_F(LeasesTest, AllocV6PicksTheSubnetByPurpose) {
  std::string org = NewOrg();
  IPPrefix p48 = P(Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", org)));
  struct Case {
    std::string purpose;
    // The last three purposes have no case of their own in AllocV6 and so check its fallback to
    // subnet 0.
    int subnet;
  } cases[] = {{"endpoint", 1}, {"mobile", 1}, {"server", 0}, {"lighthouse", 0}, {"gateway", 0}};
  for (const Case& c : cases) {
    IPAddr leased;
    InOrg(org, [&](store::Tx& tx) {
      auto a = AllocV6(ctx, tx, p48, c.purpose, "dev_" + c.purpose);
      // ASSERT_TRUE leaves only this lambda; the query after it still runs, with leased at its
      // default.
      ASSERT_TRUE(a) << a.error().text();
      EXPECT_TRUE(p48.Contains(*a)) << a->String();
      EXPECT_EQ(Group4(*a), c.subnet) << c.purpose;
      auto b = a->As16();
      // Rebuilds the interface id from the low eight bytes. The address is random, so the test can
      // check its limits but not its value.
      uint64_t iid = 0;
      for (int i = 8; i < 16; ++i) iid = iid << 8 | b[i];
      EXPECT_GT(iid, 255u);
      leased = *a;
    });
    EXPECT_EQ(Value(fmt::format("SELECT device_id || '/' || purpose FROM addr_leases WHERE "
                                "org_id = '{}' AND addr = '{}'",
                                org, leased.String())),
              "dev_" + c.purpose + "/" + c.purpose);
  }
}

// A subnet where every insert fails: at most 16 inserts, then the error,
// with no lease left and the transaction still usable.
TEST_F(LeasesTest, AllocV6GivesUpAfterSixteenFailedInserts) {
  std::string org = NewOrg();
  // The sequence counts insert attempts: nextval isn't undone by a rollback, so inserts taken back
  // to the savepoint still count. The trigger function runs with the inserting role's rights,
  // hence the grant, and the WHEN clause keeps other orgs' inserts working.
  Sql(
      fmt::format("CREATE SEQUENCE lease_tries;"
                  "GRANT USAGE ON SEQUENCE lease_tries TO korvel_control;"
                  "CREATE FUNCTION refuse_lease() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "PERFORM nextval('lease_tries'); RAISE EXCEPTION 'refused'; END $$;"
                  "CREATE TRIGGER refuse_lease BEFORE INSERT ON addr_leases FOR EACH ROW "
                  "WHEN (NEW.org_id = '{}') EXECUTE FUNCTION refuse_lease()",
                  org));
  IPPrefix p48 = P(Value(fmt::format("SELECT v6_prefix FROM orgs WHERE id = '{}'", org)));
  InOrg(org, [&](store::Tx& tx) {
    auto a = AllocV6(ctx, tx, p48, "endpoint", "dev_1");
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), kErrNoFreeAddress));
    EXPECT_EQ(a.error().text(), "core: no free address");
    // This query would fail if the last refused insert hadn't been rolled back to its savepoint.
    EXPECT_EQ(TxNow(tx) > Time{}, true) << "the transaction is still usable";
  });
  int tries = std::stoi(Value("SELECT last_value FROM lease_tries"));
  EXPECT_GE(tries, 1);
  // An upper limit and not exactly 16, because a draw that AllocV6 skips uses an attempt without
  // inserting.
  EXPECT_LE(tries, 16);
  EXPECT_EQ(Leases(org), "");
  Sql("DROP TRIGGER refuse_lease ON addr_leases; DROP FUNCTION refuse_lease()");
}

TEST_F(LeasesTest, AllocV4TakesTheFirstFreeAddress) {
  struct Case {
    std::string name;
    std::string seed;  // host numbers already leased, "r" marks a reservation
    std::string range;
    std::string want;  // the address, or "full"
  } cases[] = {
      {"empty range", "", "10.1.2.0/24", "10.1.2.2"},
      {"a reservation is skipped", "2r", "10.1.2.0/24", "10.1.2.3"},
      {"gaps are filled first", "2 3 5", "10.1.2.0/24", "10.1.2.4"},
      {"never the broadcast address", "all", "10.1.2.0/24", "full"},
      {"a /30 has one usable address", "", "10.9.0.4/30", "10.9.0.6"},
      {"a /31 has none", "", "10.9.0.8/31", "full"},
  };
  for (const Case& c : cases) {
    // A fresh org for each case, since a lease left by one case would change the first free
    // address in the next.
    std::string org = NewOrg();
    IPPrefix range = P(c.range);
    auto base = range.Masked().Addr().As4();
    auto host = [&](int n) {
      return fmt::format("{}.{}.{}.{}", base[0], base[1], base[2], base[3] + n);
    };
    std::string seed;
    if (c.seed == "all") {
      // Hosts 2 to 254 are all that AllocV4 may lease in a /24, so .0, .1 and .255 are still
      // unleased and none of them may be handed out.
      for (int n = 2; n <= 254; ++n)
        seed += fmt::format(
            "INSERT INTO addr_leases (org_id, addr, device_id, purpose) VALUES "
            "('{}', '{}', 'dev_{}', 'endpoint');",
            org, host(n), n);
    } else {
      std::istringstream in(c.seed);
      for (std::string w; in >> w;) {
        // "2r" becomes host 2 with a NULL device and purpose "reservation", which shows that a
        // lease without a holder blocks its address too.
        bool reserved = w.ends_with('r');
        int n = std::stoi(reserved ? w.substr(0, w.size() - 1) : w);
        seed += fmt::format(
            "INSERT INTO addr_leases (org_id, addr, device_id, purpose) VALUES "
            "('{}', '{}', {}, '{}');",
            org, host(n), reserved ? "NULL" : fmt::format("'dev_{}'", n),
            reserved ? "reservation" : "endpoint");
      }
    }
    if (!seed.empty()) Sql(seed);
    InOrg(org, [&](store::Tx& tx) {
      // The empty holder must be stored as NULL, which the query below shows as "-".
      auto a = AllocV4(ctx, tx, range, "gateway", "");
      if (c.want == "full") {
        ASSERT_FALSE(a) << c.name << ": " << a->String();
        EXPECT_TRUE(Is(a.error(), kErrV4RangeFull)) << c.name;
        EXPECT_EQ(a.error().text(), "core: the org's IPv4 range is full");
        return;
      }
      ASSERT_TRUE(a) << c.name << ": " << a.error().text();
      EXPECT_EQ(a->String(), c.want) << c.name;
    });
    if (c.want != "full") {
      EXPECT_EQ(Value(fmt::format("SELECT coalesce(device_id, '-') || '/' || purpose FROM "
                                  "addr_leases WHERE org_id = '{}' AND addr = '{}'",
                                  org, c.want)),
                "-/gateway")
          << c.name;
    }
  }
}

// Another transaction leased the same address first: the insert fails with
// its unique-key error and so does the caller's transaction.
TEST_F(LeasesTest, AllocV4LosesARaceWithTheInsertError) {
  std::string org = NewOrg();
  IPPrefix range = P("10.7.0.0/24");
  // Set once the first transaction has inserted its lease but not yet committed, which is the
  // moment the second one has to start.
  std::promise<void> leased;
  std::thread first([&] {
    Status st = control_->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      IPAddr a = KORVEL_TRY(AllocV4(ctx, tx, range, "endpoint", "dev_x"));
      EXPECT_EQ(a.String(), "10.7.0.2");
      leased.set_value();
      // Long enough for the second insert to wait on this one.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().text();
  });
  leased.get_future().wait();
  Status second = control_->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(AllocV4(ctx, tx, range, "endpoint", "dev_y"));
    return Ok();
  });
  first.join();
  // 23505 is PostgreSQL's code for a unique violation. The lease of dev_x must be the only one
  // left.
  EXPECT_EQ(store::db::qtest::SqlState(second), "23505");
  EXPECT_EQ(Leases(org), "10.7.0.2/dev_x/endpoint");
}

}  // namespace
}  // namespace korvel::core
