/*
 * Tests adding, claiming, listing and reopening reservations, together with the hostname and
 * sorting helpers. The usual path is that Add writes an open reservation and its lease,
 * CutoverCode makes a join code that may claim it, and Claim runs ClaimAtEnrol in an org
 * transaction. The outcome is then read from the result, the lease row, the audit log and the
 * events. A claim needs a code whose groups match the reservation's, so the groups given to Add
 * and CutoverCode have to be changed together.
 */
#include "core/netpolicy/reservations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/join_code_kind.h"
#include "base/random.h"
#include "base/refusal.h"
#include "base/test_ids.h"
#include "core/device/device.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/errors.h"
#include "protocol/answers.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using testing::Err;

// Unchecked dereference: the text has to be a valid address.
IPAddr Addr(std::string_view s) { return *IPAddr::Parse(s); }

class ReservationsTest : public testing::PolicyRowsFixture {
 protected:
  // A migrated org with the range 100.64.0.0/24, the usual zones and the
  // listed tags a and b.
  std::string MigratedOrg() {
    OrgID org = SeedOrg("100.64.0.0/24");
    SeedNewOrgZones(org);
    // The zone a reservation gets when Add passes an empty one.
    SetSetting(org, "default_zone", R"("user")");
    // Add refuses groups that aren't in the org's tag list, so the tags used below are seeded
    // first.
    SeedTag(org, "a");
    SeedTag(org, "b");
    return org.Text();
  }
  Result<db::Reservation> Add(std::string_view org, std::string_view host, std::string_view v4,
                              std::vector<std::string> groups = {}, std::string_view zone = "") {
    return AddReservation(core, ctx, ParsedOrg(org), host, Addr(v4), zone, groups, {}, "user:u1");
  }
  // A cutover code of the org with a reservation rule (on_miss as given;
  // empty: no rule).
  db::JoinCode CutoverCode(const std::string& org, std::string_view on_miss,
                           std::string_view groups = "", JoinCodeKind kind = JoinCodeKind::kFleet) {
    // SeedCode gives the code's hash as hex. The insert needs it as a bytea literal, the lookup as
    // decoded bytes.
    std::string hex = SeedCode(ParsedOrg(org), kind, "resource-internal", groups, "ssh");
    if (!on_miss.empty())
      Sql(fmt::format(
          "INSERT INTO join_code_reservations (hash, org_id, on_miss) VALUES ('\\x{}', '{}', "
          "'{}')",
          hex, org, on_miss));
    db::JoinCode code;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      code = KORVEL_TRY(db::GetJoinCode(ctx, tx, db::OrgAndHash{tx.Org(), *HexDecode(hex)}));
      return Ok();
    });
    // EXPECT, because a function that returns a value can't use ASSERT. After a failure the caller
    // gets a code with nothing loaded into it.
    EXPECT_TRUE(st) << Err(st);
    return code;
  }
  // An enrolling device's id: no row has it yet.
  static DeviceID NewDevice() { return ParsedDevice(NewID("dev")); }
  Result<std::optional<EnrolClaim>> Claim(const std::string& org, const db::JoinCode& code,
                                          std::string_view host,
                                          std::optional<std::string_view> claim_v4,
                                          const DeviceID& device) {
    // Three outcomes: a failure when the claim is refused, an empty optional when the code has no
    // reservation rule, and otherwise the claim, which may be a miss.
    std::optional<EnrolClaim> out;
    std::optional<IPAddr> v4;
    if (claim_v4) v4 = Addr(*claim_v4);
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // The range is written out here and must stay the one MigratedOrg seeds. A refusal leaves
      // the callback as an error and reaches the caller through st.
      out = KORVEL_TRY(ClaimAtEnrol(ctx, tx, IPPrefix(Addr("100.64.0.0"), 24), host, v4, "endpoint",
                                    code, device, Clock(core)));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }
  // A denial's reason; "" unless it is a policy_denied protocol refusal.
  static std::string Denied(const Status& st) {
    // Success gives "", so a test that expects a reason fails if the claim went through.
    if (st) return "";
    const protocol::ProtoError* pe = As<protocol::ProtoError>(st.error());
    // The prefix keeps an unrelated error from passing for a denial with the same words.
    if (!pe || pe->Code != "policy_denied") return "not denied: " + st.error().text();
    return pe->Detail;
  }
  template <class T>
  static std::string Denied(const Result<T>& r) {
    return r ? "" : Denied(Status(Fail(r.error())));
  }
  // An open reservation's lease reads "-,reservation"; a claimed one has the device's id and
  // "endpoint".
  std::string Lease(const std::string& org, std::string_view addr) {
    return Value(fmt::format(
        "SELECT coalesce(device_id, '-') || ',' || purpose FROM addr_leases WHERE org_id = '{}' "
        "AND addr = '{}'",
        org, addr));
  }
};

// Folding trims spaces, lowers the case beyond ASCII too and keeps what stands before the first
// dot; a control character makes the result empty. shortHostname refuses a real domain part but
// lets a lone trailing dot pass. It also accepts the name with the control character, so an empty
// folded name is a separate check.
TEST(FoldHostname, Cases) {
  struct Case {
    std::string in, folded;
    bool short_ok;
  } cases[] = {
      {"PC-7.Corp.Example", "pc-7", false},
      {"Pc-7", "pc-7", true},
      {"pc-7.", "pc-7", true},
      {"  Box  ", "box", true},
      {"ÉCRAN", "écran", true},
      {"bad\x01name", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FoldHostname(c.in), c.folded) << c.in;
    EXPECT_EQ(static_cast<bool>(shortHostname(c.in)), c.short_ok) << c.in;
  }
  EXPECT_EQ(Err(shortHostname("PC-7.corp.example")),
            "refused by policy: a reservation is keyed on the device's short hostname: give "
            "\"pc-7\", not \"PC-7.corp.example\"");
  // Absent and empty stay distinct, and repeats are kept, so two sorted lists are equal only if
  // each tag occurs equally often in both.
  EXPECT_EQ(sortedCopy(std::nullopt), std::nullopt);
  EXPECT_EQ(sortedCopy(std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_EQ(sortedCopy(std::vector<std::string>{"b", "a", "b"}),
            (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(ReservationsTest, AddChecks) {
  std::string org = MigratedOrg();
  std::string kRange = "100.64.0.0/24";
  struct Case {
    std::string host, v4;
    std::vector<std::string> groups;
    std::string want;  // "ok" or the error
  } cases[] = {
      {"Pc-7", "100.64.0.1", {"b", "a"}, "ok"},
      {"PC-7.corp.example",
       "100.64.0.9",
       {},
       "refused by policy: a reservation is keyed on the device's short hostname: give "
       "\"pc-7\", not \"PC-7.corp.example\""},
      {"PC-7.", "100.64.0.254", {}, "ok"},
      {"x",
       "100.64.0.0",
       {},
       "refused by policy: 100.64.0.0 isn't a device address in the org's range " + kRange},
      {"x",
       "100.64.0.255",
       {},
       "refused by policy: 100.64.0.255 isn't a device address in the org's range " + kRange},
      {"x",
       "100.64.1.7",
       {},
       "refused by policy: 100.64.1.7 isn't a device address in the org's range " + kRange},
      {"x",
       "fd00::1",
       {},
       "refused by policy: fd00::1 isn't a device address in the org's range " + kRange},
      {"x", "100.64.0.1", {}, "refused by policy: 100.64.0.1 is reserved already, for \"pc-7\""},
      {"", "100.64.0.3", {}, "refused by policy: a reservation needs the device's hostname"},
      {"x",
       "100.64.0.3",
       {"a", "gateway"},
       "refused by policy: group \"gateway\" is reserved: a reservation's groups are a device's "
       "own"},
  };
  for (const Case& c : cases) {
    auto r = Add(org, c.host, c.v4, c.groups);
    // Err gives "ok" for a success, so one comparison serves both kinds of case.
    EXPECT_EQ(Err(r), c.want) << c.host << " " << c.v4;
  }
  // Unlisted tags and unknown zones are the tag list's and the zone check's refusals.
  EXPECT_TRUE(Is(Add(org, "y", "100.64.0.4", {"nope"}).error(), kErrRefused));
  EXPECT_EQ(Err(Add(org, "y", "100.64.0.4", {}, "gone")),
            "refused by policy: the org has no zone \"gone\"");

  // A lease with no reservation behind it, written directly: the address is taken although the
  // reservations table doesn't know it.
  Sql(fmt::format(
      "INSERT INTO addr_leases (org_id, addr, device_id, purpose) VALUES ('{}', '100.64.0.5', "
      "NULL, 'gateway')",
      org));
  EXPECT_EQ(Err(Add(org, "y", "100.64.0.5")),
            "refused by policy: 100.64.0.5 is in use (a gateway lease)");

  // "Srv" is stored in lower case, the empty zone becomes the default, and a lease without a
  // device holds the address until a claim.
  auto row = Add(org, "Srv", "100.64.0.6", {"a"});
  ASSERT_TRUE(row) << Err(row);
  EXPECT_EQ(row->hostname, "srv");
  EXPECT_EQ(row->zone, "user");
  EXPECT_EQ(Lease(org, "100.64.0.6"), "-,reservation");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
      R"(reservation.add srv {"v4": "100.64.0.6", "zone": "user", "groups": ["a"], "profiles": []})");

  // Seeded without a range, so there is nothing to check an address against.
  OrgID plain = SeedOrg();
  EXPECT_EQ(Err(Add(plain, "x", "100.64.0.1")),
            "refused by policy: the org keeps no IPv4 range: reservations are for a migrated "
            "org's v0 addresses");
}

TEST_F(ReservationsTest, ClaimByHostnameAndAddress) {
  std::string org = MigratedOrg();
  // The higher address goes in first, while the refusal below lists the two in ascending order.
  ASSERT_TRUE(Add(org, "twin", "100.64.0.20", {"a", "b"}));
  ASSERT_TRUE(Add(org, "twin", "100.64.0.10", {"a", "b"}));
  ASSERT_TRUE(Add(org, "solo", "100.64.0.30", {"a", "b"}));
  // The code has the groups as "b,a", the reservations as a, b. They match because order doesn't
  // count.
  db::JoinCode code = CutoverCode(org, "refuse", "b,a");
  const DeviceID d1 = NewDevice(), d2 = NewDevice(), d3 = NewDevice(), d4 = NewDevice();

  // d1 is refused here and claims by address next, so a refused attempt doesn't bar the device.
  EXPECT_EQ(Denied(Claim(org, code, "TWIN", std::nullopt, d1)),
            "refused by policy: hostname \"twin\" holds 2 reservations (100.64.0.10, "
            "100.64.0.20): name one by its address (the device's v0 address, claim_v4)");

  // By address, under another hostname: claimed, with the mismatch noted.
  auto got = Claim(org, code, "other", "100.64.0.20", d1);
  ASSERT_TRUE(got) << Err(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->V4.String(), "100.64.0.20");
  EXPECT_EQ((*got)->Zone, "user");
  EXPECT_EQ((*got)->Hostname, "twin");
  // The address alone picks the reservation, so the differing name is only reported: here, in the
  // audit line's reported_hostname and in an event.
  EXPECT_TRUE((*got)->HostnameMismatch);
  EXPECT_FALSE((*got)->Miss);
  EXPECT_EQ(Lease(org, "100.64.0.20"), d1.Text() + ",endpoint");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || detail::text"),
      fmt::format(
          R"(device:{0} reservation.claim {{"by": "v4", "v4": "100.64.0.20", "zone": "user", "device": "{0}", "reported_hostname": "other"}})",
          d1));
  EXPECT_EQ(Value(fmt::format(
                "SELECT code || ': ' || detail FROM events WHERE org_id = '{}' AND device_id = "
                "'{}'",
                org, d1)),
            "reservation_hostname_mismatch: claimed 100.64.0.20, reserved for hostname \"twin\", "
            "reporting \"other\"");

  EXPECT_EQ(Denied(Claim(org, code, "twin", "100.64.0.20", d2)),
            "the reservation for 100.64.0.20 is claimed by another device");
  // A claim folds the hostname, so a full name is accepted here where AddReservation would refuse
  // it. "Solo.corp" finds "solo" and counts as no mismatch.
  got = Claim(org, code, "Solo.corp", std::nullopt, d3);
  ASSERT_TRUE(got) << Err(got);
  EXPECT_EQ((*got)->V4.String(), "100.64.0.30");
  EXPECT_FALSE((*got)->HostnameMismatch);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'by'"), "hostname");

  EXPECT_EQ(Denied(Claim(org, code, "x", "100.64.1.1", d4)),
            "claim_v4 100.64.1.1 isn't an address in the org's range");
  // This code's on_miss is "refuse", so an unknown hostname ends the claim; ClaimRules shows the
  // "allocate" side.
  EXPECT_EQ(Denied(Claim(org, code, "nobody", std::nullopt, d4)),
            "no reservation for hostname \"nobody\", and this code allocates none");
}

TEST_F(ReservationsTest, ClaimRules) {
  std::string org = MigratedOrg();
  ASSERT_TRUE(Add(org, "one", "100.64.0.40", {"a"}));
  // The repeated group is stored as given, and a refusal below depends on it.
  ASSERT_TRUE(Add(org, "pair", "100.64.0.41", {"a", "a"}));
  const DeviceID dev = NewDevice(), missed = NewDevice();

  // A code without a rule never touches reservations.
  auto none = Claim(org, CutoverCode(org, ""), "one", std::nullopt, dev);
  ASSERT_TRUE(none) << Err(none);
  // Success with an empty optional: neither a denial nor a claim.
  EXPECT_FALSE(*none);

  // Groups are compared with their repeats, so [a a] doesn't match [a].
  EXPECT_EQ(Denied(Claim(org, CutoverCode(org, "refuse", "a"), "pair", std::nullopt, dev)),
            "the reservation for hostname \"pair\" has groups [a a], this code [a]: they must "
            "match");
  // The groups match, so the refusal is due to the code's kind alone.
  EXPECT_EQ(Denied(Claim(org, CutoverCode(org, "refuse", "a", JoinCodeKind::kInfra), "one",
                         std::nullopt, dev)),
            "only a device or fleet code claims reservations");
  // Set by SQL, because AddReservation refuses a zone the org doesn't have. The claim has to check
  // again, as a zone may be gone by then.
  Sql(fmt::format("UPDATE reservations SET zone = 'gone' WHERE org_id = '{}' AND hostname = 'one'",
                  org));
  EXPECT_EQ(
      Denied(Claim(org, CutoverCode(org, "refuse", "a"), "one", std::nullopt, dev)),
      "the reservation for hostname \"one\": refused by policy: the org has no zone \"gone\"");
  // The refused claims left the reservation open and its lease free.
  EXPECT_EQ(Lease(org, "100.64.0.40"), "-,reservation");

  // A miss with "allocate": the lowest free address from the third on, the
  // code's zone and profiles.
  auto miss = Claim(org, CutoverCode(org, "allocate", "a"), "newbox", std::nullopt, missed);
  ASSERT_TRUE(miss) << Err(miss);
  ASSERT_TRUE(*miss);
  EXPECT_TRUE((*miss)->Miss);
  EXPECT_EQ((*miss)->V4.String(), "100.64.0.2");
  EXPECT_EQ((*miss)->Zone, "resource-internal");
  EXPECT_EQ((*miss)->Profiles, (std::vector<std::string>{"ssh"}));
  // claim_v4 is null because the device asked for no particular address.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || detail::text"),
            R"(reservation.miss {"v4": "100.64.0.2", "claim_v4": null, "hostname": "newbox"})");
  EXPECT_EQ(Value(fmt::format("SELECT detail FROM events WHERE org_id = '{}' AND device_id = '{}'",
                              org, missed)),
            "no reservation for hostname \"newbox\": allocated 100.64.0.2");
}

// The winner's transaction stays open until the second claim is seen blocked, which fixes the
// order of the two without a guessed sleep. The loser must then judge the row as committed, not as
// it was when the wait began.
TEST_F(ReservationsTest, ConcurrentClaimsOneWins) {
  std::string org = MigratedOrg();
  ASSERT_TRUE(Add(org, "box", "100.64.0.50", {"a"}));
  db::JoinCode code = CutoverCode(org, "refuse", "a");
  const DeviceID winner = NewDevice(), loser_dev = NewDevice();
  // Written by the loser's thread and read only after join(), which orders the two accesses.
  Status second;
  // Declared outside the callback because the thread outlives it: its claim can finish only once
  // the winner's transaction has ended.
  std::thread loser;
  Status first = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto c = KORVEL_TRY(ClaimAtEnrol(ctx, tx, IPPrefix(Addr("100.64.0.0"), 24), "box", std::nullopt,
                                     "endpoint", code, winner, Clock(core)));
    EXPECT_TRUE(c);
    // The second claim waits on the reservation's row lock, then loses.
    loser = std::thread([&] {
      auto r = Claim(org, code, "box", std::nullopt, loser_dev);
      second = r ? Status() : Status(Fail(r.error()));
    });
    // Returning Ok ends the transaction and with it the row lock, so the blocking has to be
    // observed before that.
    EXPECT_TRUE(SomeoneBlocked());
    return Ok();
  });
  // Joining inside the callback would hang, since the loser waits for a lock that is held until
  // the callback has returned.
  loser.join();
  ASSERT_TRUE(first) << Err(first);
  EXPECT_EQ(Denied(second), "the reservation for hostname \"box\" is claimed by another device");
  EXPECT_EQ(Lease(org, "100.64.0.50"), winner.Text() + ",endpoint");
}

// Three reservations in three states: claimed by a device with a row, claimed by an id without
// one, and open. Listing and address checks run first, because the reopening at the end changes
// the first of them.
TEST_F(ReservationsTest, ReopenListAndReservedAddr) {
  std::string org = MigratedOrg();
  ASSERT_TRUE(Add(org, "box", "100.64.0.60", {"a"}));
  ASSERT_TRUE(Add(org, "gone", "100.64.0.61", {"a"}));
  ASSERT_TRUE(Add(org, "open", "100.64.0.62"));
  std::string dev = SeedDevice(ParsedOrg(org), "box-dev", "endpoint", "100.64.0.60");
  db::JoinCode code = CutoverCode(org, "refuse", "a");
  ASSERT_TRUE(Claim(org, code, "box", std::nullopt, ParsedDevice(dev)));
  ASSERT_TRUE(Claim(org, code, "gone", std::nullopt, NewDevice()));

  auto list = ListReservations(core, ctx, ParsedOrg(org));
  ASSERT_TRUE(list) << Err(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].state, "claimed");
  EXPECT_EQ((*list)[0].device_name, "box-dev");
  EXPECT_EQ((*list)[0].device_status, "active");
  EXPECT_EQ((*list)[1].state, "claimed");
  // The claim counts although the device has no row; its name just stays empty.
  EXPECT_EQ((*list)[1].device_name, "");
  std::string json = json::Marshal((*list)[1]);
  // Empty device fields aren't written, so nothing follows the state.
  EXPECT_TRUE(json.ends_with(R"("state":"claimed"})")) << json;
  EXPECT_EQ((*list)[2].state, "open");
  auto empty = ListReservations(core, ctx, SeedOrg());
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::Marshal(*empty), "[]");

  auto run = [&](auto fn) { return core.DB->InOrg(ctx, org, fn); };
  // A device that exists only in memory, with nothing but an id and perhaps an address set.
  auto dev_row = [&](std::string id, std::optional<std::string_view> v4) {
    db::Device d;
    d.id = std::move(id);
    if (v4) d.v4_addr = Addr(*v4);
    return d;
  };
  EXPECT_EQ(
      Err(run([&](store::Tx& tx) { return reservedAddr(ctx, tx, dev_row(dev, "100.64.0.60")); })),
      "ok");
  EXPECT_EQ(
      Err(run([&](store::Tx& tx) { return reservedAddr(ctx, tx, dev_row("d", std::nullopt)); })),
      "ok");
  EXPECT_EQ(
      Err(run([&](store::Tx& tx) { return reservedAddr(ctx, tx, dev_row("d", "100.64.0.99")); })),
      "ok");
  EXPECT_EQ(
      Err(run([&](store::Tx& tx) { return reservedAddr(ctx, tx, dev_row("d", "100.64.0.62")); })),
      "refused by policy: 100.64.0.62 is reservation \"open\"'s address now: enrol the box "
      "again with the org's cutover code");
  EXPECT_EQ(
      Err(run([&](store::Tx& tx) { return reservedAddr(ctx, tx, dev_row("d", "100.64.0.60")); })),
      "refused by policy: 100.64.0.60 is reservation \"box\"'s address now: enrol the box "
      "again with the org's cutover code");

  // Counted before a reopen for a device that claimed nothing: that must succeed and add no audit
  // line, so a caller needn't know whether the device holds a claim.
  int64_t lines = AuditLines(ParsedOrg(org));
  ASSERT_EQ(Err(run([&](store::Tx& tx) {
              return ReopenReservation(ctx, tx, ParsedDevice(NewID("dev")));
            })),
            "ok");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  ASSERT_EQ(Err(run([&](store::Tx& tx) { return ReopenReservation(ctx, tx, ParsedDevice(dev)); })),
            "ok");
  // The lease passes from the device back to the reservation, so the address stays held.
  EXPECT_EQ(Lease(org, "100.64.0.60"), "-,reservation");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      "system:reservation reservation.reopen box {\"v4\": \"100.64.0.60\", \"device\": \"" + dev +
          "\"}");
  // Reopened, it can be claimed again.
  const DeviceID next = NewDevice();
  // The same code's third claim: the reopening made the row claimable, and the code isn't used up
  // by the earlier two.
  auto again = Claim(org, code, "box", std::nullopt, next);
  ASSERT_TRUE(again) << Err(again);
  EXPECT_EQ(Lease(org, "100.64.0.60"), next.Text() + ",endpoint");
}

}  // namespace
}  // namespace korvel::core
