// The devices query file against the migrated schema, as the control role:
// the whole device row, set-once columns, join-code redemption against the
// transaction's time, leases, the release-failure log and its trim, drift
// findings, the event roll-ups and the version census.
#include "store/db/devices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "store/db/core.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/net_testing.h"
#include "store/record.h"

namespace korvel::store::db::nettest {
namespace {

// Each test seeds its own org, runs the query functions inside InOrg and compares whole rows or
// single columns with what was written. What one InOrg call writes is visible to the next and to
// the direct SQL reads, so tests split work into several calls where separate transactions matter.
// Expected refusals go through TryInOrg, which hands back the Status so that its SQLSTATE can be
// checked: 23505 for a unique violation, 23514 for a failed check. Times written with now() are
// compared for equality with TxNow, which works only within the same transaction.
class DevicesQueriesTest : public NetQueryTest {
 protected:
  // Gives a complete row that the schema accepts, so a test can change one field and know which
  // rule refused it. Id, kid and v6 address are new on each call, while the v4 address is the same
  // each time.
  InsertDeviceParams NewDeviceParams(const std::string& org, std::string name) {
    InsertDeviceParams p;
    p.id = DevID(Serial());
    p.org_id = ParsedOrg(org);
    p.kid = NewKey();
    p.kind = "gateway";
    p.name = std::move(name);
    p.hostname = "gw";
    p.status = "active";
    p.groups = {"ops", "net"};
    p.zone = "default";
    p.posture = "standard";
    p.profiles = {"ssh"};
    p.v6_addr = Addr(fmt::format("fd00::{:x}", Serial()));
    p.v4_addr = Addr("100.64.0.9");
    p.host_pub = Bytes{1, 2, 3};
    p.caps = {"tun"};
    p.agent = json::RawJson{R"({"version": "1.2.0", "dadaze": "0.9"})"};
    p.join_code = std::nullopt;
    return p;
  }
  // A join code of the org; its hash.
  Bytes NewCode(const std::string& org, int cap,
                std::string_view expires = "now() + interval '1 day'") {
    Bytes h = Hash32(static_cast<uint8_t>(Serial()));
    // expires goes in unquoted because it is an SQL expression evaluated by the database, not a
    // literal. The kind is 'fleet' because a device code may not have a cap above 1, and the
    // callers here ask for 2 and 5.
    Sql(
        fmt::format("INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at) "
                    "VALUES ('\\x{}', '{}', 'fleet', 'user:u', {}, {})",
                    HexEncode(h), org, cap, expires));
    return h;
  }
};

TEST_F(DevicesQueriesTest, AnInsertedDeviceReadsBackWithEveryDefault) {
  std::string org = NewOrg();
  InsertDeviceParams p = NewDeviceParams(org, "gw-1");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertDevice(ctx, tx, p));
    // Reading in the inserting transaction is what lets status_at below be compared with the
    // transaction's own time.
    Result<Device> d = GetDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice(p.id)});
    ASSERT_TRUE(d) << Text(d);
    EXPECT_EQ(d->kid, p.kid);
    EXPECT_EQ(d->groups, p.groups);
    EXPECT_EQ(d->v4_addr, p.v4_addr);
    EXPECT_EQ(d->host_pub, p.host_pub);
    // None of these columns is in the insert, so their values come from the table's defaults.
    EXPECT_FALSE(d->host_pub_next || d->allow_rekey || d->tls_serving || d->handoff_ready);
    EXPECT_FALSE(d->last_seen || d->last_claim || d->dormant_after || d->site_id || d->ring ||
                 d->join_code || d->have || d->edge_live_since || d->seen_from);
    EXPECT_EQ(d->transport, "v1");
    EXPECT_EQ(d->status_at, TxNow(tx));
    Result<Device> by_kid = GetDeviceByKid(ctx, tx, {ParsedOrg(org), ParsedKey(p.kid)});
    ASSERT_TRUE(by_kid) << Text(by_kid);
    // Compares the whole row, so the two statements must agree on every column and not just find
    // the same device.
    EXPECT_EQ(*by_kid, *d);
    EXPECT_TRUE(
        NoRows(GetDeviceForUpdate(ctx, tx, {ParsedOrg(org), korvel::NamedDevice("dev_none")})));
  });
  // The same key twice in an org, and a kind outside the set, are refused.
  InsertDeviceParams dup = NewDeviceParams(org, "gw-2");
  // The copy has its own id, name and v6 address and takes over the first device's key.
  dup.kid = p.kid;
  InsertDeviceParams odd = NewDeviceParams(org, "odd");
  odd.kind = "toaster";
  for (const auto& [name, params, want] :
       {std::tuple{"same key", dup, "23505"}, std::tuple{"bad kind", odd, "23514"}}) {
    // Each insert has its own transaction, since Postgres refuses further statements in a
    // transaction once one has failed.
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertDevice(ctx, tx, params); });
    EXPECT_EQ(SqlState(st), want) << name << ": " << Text(st);
  }
}

TEST_F(DevicesQueriesTest, DeviceWritesAndSetOnceColumns) {
  std::string org = NewOrg();
  // The seed sets the values the writes have to clear, because a column already at its default
  // would pass unnoticed. status_at lies far in the past so that an unwanted restamp would show.
  std::string dev = NewDevice(org, "b",
                              "allow_rekey = true, host_pub_next = '\\x0202', "
                              "status_at = '2020-01-01Z'");
  // Created second but named to sort first, so the list check at the end tells order by name from
  // order of insertion.
  std::string other = NewDevice(org, "a");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(SetDeviceHostKey(ctx, tx, {ParsedOrg(org), dev, Bytes{7}}));
    ASSERT_TRUE(SetDevicePolicy(ctx, tx,
                                {ParsedOrg(org), dev, {"x"}, "lab", "strict", {"web"}, "renamed"}));
    ASSERT_TRUE(SetDeviceGroups(ctx, tx, {ParsedOrg(org), other, {"y", "z"}}));
    ASSERT_TRUE(
        SetDeviceClaim(ctx, tx, {ParsedOrg(org), dev, json::RawJson{R"({"via":"enrol"})"}}));
    // value_or(-1) keeps an error apart from a write that matched no row. The first call returns
    // 1, the second 0, and the address read back below is still the first one.
    EXPECT_EQ(SetDeviceV4Addr(ctx, tx, {ParsedOrg(org), dev, Addr("100.64.0.5")}).value_or(-1), 1);
    EXPECT_EQ(SetDeviceV4Addr(ctx, tx, {ParsedOrg(org), dev, Addr("100.64.0.6")}).value_or(-1), 0);
    // Both calls run in one transaction and would stamp the same now(), so the time alone could
    // not show a second write. The counts 1 and 0 do.
    EXPECT_EQ(LatchSiteRelayLive(ctx, tx, {ParsedOrg(org), dev}).value_or(-1), 1);
    EXPECT_EQ(LatchSiteRelayLive(ctx, tx, {ParsedOrg(org), dev}).value_or(-1), 0);
    ASSERT_TRUE(RecordCheckin(ctx, tx,
                              {ParsedOrg(org),
                               dev,
                               {"tun"},
                               json::RawJson{R"({"version":"2"})"},
                               json::RawJson{R"({"ok":true})"},
                               json::RawJson{}}));
    ASSERT_TRUE(RecordSeenFrom(ctx, tx, {ParsedOrg(org), dev, Addr("198.51.100.7")}));
    Result<Device> d = GetDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice(dev)});
    ASSERT_TRUE(d) << Text(d);
    EXPECT_EQ(d->host_pub, Bytes{7});
    EXPECT_FALSE(d->host_pub_next.has_value());
    EXPECT_FALSE(d->allow_rekey);
    EXPECT_EQ(d->name + " " + d->zone + " " + d->posture, "renamed lab strict");
    EXPECT_EQ(d->v4_addr, Addr("100.64.0.5"));
    EXPECT_EQ(d->edge_live_since, TxNow(tx));
    EXPECT_EQ(d->last_seen, TxNow(tx));
    EXPECT_EQ(d->seen_from, Addr("198.51.100.7"));
    EXPECT_FALSE(d->have.has_value());                    // empty JSON stores NULL
    EXPECT_EQ(d->status_at, At("2020-01-01T00:00:00Z"));  // only a status change restamps
    // Has to follow the check for the 2020 stamp above, since this is the one write in the test
    // that moves status_at.
    ASSERT_TRUE(SetDeviceStatus(ctx, tx, {ParsedOrg(org), dev, "dormant"}));
    EXPECT_EQ(GetDevice(ctx, tx, {ParsedOrg(org), korvel::NamedDevice(dev)})->status_at, TxNow(tx));
    Result<std::vector<Device>> all = ListDevices(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(all) << Text(all);
    ASSERT_EQ(all->size(), 2u);
    // The other device is now called "renamed", so "a" comes first. Its groups show that
    // SetDeviceGroups reached this row and the policy write did not.
    EXPECT_EQ((*all)[0].name, "a");
    EXPECT_EQ((*all)[0].groups, (std::vector<std::string>{"y", "z"}));
  });
}

// A render reads the edge devices and the named devices instead of the
// whole fleet: each list must be exactly what the whole list, filtered,
// would give, in the same order.
TEST_F(DevicesQueriesTest, TheRenderListsHoldTheEdgeAndTheNamedDevicesOnly) {
  std::string org = NewOrg();
  std::string other = NewOrg();
  struct Row {
    const char* name;
    const char* kind;
    const char* status;
  };
  std::map<std::string, std::string> id;  // by name
  // The names are out of order to exercise the sort. "b" and "f" have an edge kind but are not
  // active, and "e" and "h" are endpoints, so each half of the filter has rows to reject.
  for (const Row& r : {Row{"c", "relay", "active"}, Row{"a", "gateway", "active"},
                       Row{"b", "lighthouse", "pending"}, Row{"d", "fedlighthouse", "active"},
                       Row{"e", "endpoint", "active"}, Row{"f", "relay", "suspended"},
                       Row{"g", "lighthouse", "active"}, Row{"h", "endpoint", "dormant"}})
    id[r.name] =
        NewDevice(org, r.name, fmt::format("kind = '{}', status = '{}'", r.kind, r.status));
  const std::string foreign = NewDevice(other, "x", "kind = 'gateway'");
  // "e" is targeted twice, "h" is dormant, n4 points into the other org, n5 is not a device target
  // and n6 names no existing device. Only "e" and "h" should come back.
  Sql(fmt::format(
      "INSERT INTO names (org_id, label, target, state) VALUES "
      "('{0}', 'n1', 'device:{1}', 'internal'), ('{0}', 'n2', 'device:{1}', 'internal'), "
      "('{0}', 'n3', 'device:{2}', 'internal'), ('{0}', 'n4', 'device:{3}', 'internal'), "
      "('{0}', 'n5', 'aaaa:fd00::1', 'internal'), ('{0}', 'n6', 'device:dev_none', 'internal')",
      org, id["e"], id["h"], foreign));
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<Device>> edge = ListEdgeDevices(ctx, tx, org);
    Result<std::vector<Device>> all = ListDevices(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(edge && all) << Text(edge) << Text(all);
    std::vector<Device> want;
    // Filtering the full list in its own order makes the comparison below cover the sort as well
    // as the members.
    for (const Device& d : *all)
      if (d.status == DeviceStatus::kActive && d.kind != DeviceKind::kEndpoint) want.push_back(d);
    EXPECT_EQ(*edge, want);
    std::vector<std::string> names;
    for (const Device& d : *edge) names.push_back(d.name);
    // The names are also written out, so the test does not rest on the two queries agreeing with
    // each other: two empty lists would be equal too.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d", "g"}));

    // Each targeted device of the org once, whatever its status; another
    // org's device and a missing one are not there.
    Result<std::vector<NamedDevice>> named = ListNamedDevices(ctx, tx, org);
    ASSERT_TRUE(named) << Text(named);
    std::map<std::string, std::string> got;
    for (const NamedDevice& n : *named) got[n.id] = n.status;
    // The dormant device is expected here although the edge list would leave it out, because a
    // name may point at a device in any status.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{id["e"], "active"}, {id["h"], "dormant"}}));
  });
}

TEST_F(DevicesQueriesTest, AJoinCodeIsRedeemedAtMostCapTimes) {
  std::string org = NewOrg();
  Bytes code = NewCode(org, 2);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // A new transaction per attempt, so each redemption meets the count its predecessor left
    // behind.
    InOrg(org, [&](Tx& tx) {
      Result<JoinCode> r = RedeemJoinCode(ctx, tx, {ParsedOrg(org), code});
      // Three outcomes are kept apart: the count after redeeming, a refusal as "none", and a
      // database error as its text, which would then show in the failed comparison.
      got.push_back(r ? std::to_string(r->used) : NoRows(r) ? "none" : Text(r));
    });
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "none"}));
  // The refused third attempt must not have counted: used stays at the cap of 2.
  EXPECT_EQ(Value("SELECT used FROM join_codes"), "2");
}

TEST_F(DevicesQueriesTest, RedemptionRefusesRevokedAndExpiredCodes) {
  std::string org = NewOrg();
  // A cap of 5 rules out the limit as the reason for a refusal. The third hash was never stored
  // and must look the same to the caller as the other two.
  Bytes revoked = NewCode(org, 5), ends_now = NewCode(org, 5), unknown = Hash32(0xee);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(RevokeJoinCode(ctx, tx, {ParsedOrg(org), revoked}));
    // Expiring exactly at the transaction's start is expired.
    ASSERT_TRUE(
        tx.Exec(ctx, "UPDATE join_codes SET expires_at = now() WHERE hash = $1", Args(ends_now)));
    for (const Bytes& h : {revoked, ends_now, unknown}) {
      Result<JoinCode> r = RedeemJoinCode(ctx, tx, {ParsedOrg(org), h});
      EXPECT_TRUE(NoRows(r)) << HexEncode(h) << ": " << Text(r);
    }
    // The code can still be read after revocation, and used is 0, so the refused attempt was not
    // counted.
    Result<JoinCode> c = GetJoinCode(ctx, tx, {ParsedOrg(org), revoked});
    ASSERT_TRUE(c) << Text(c);
    EXPECT_TRUE(c->revoked);
    EXPECT_EQ(c->used, 0);
  });
}

TEST_F(DevicesQueriesTest, JoinCodesAndTheirRings) {
  std::string org = NewOrg();
  // Groups, profiles and the bound fields stay as the type initialises them, so this also shows
  // that a code without them is accepted.
  InsertJoinCodeParams p;
  p.hash = Hash32(1);
  p.org_id = *OrgID::Parse(org);
  // A device code with a cap of 1 is valid; the device_cap case below changes just the cap to 2.
  p.kind = JoinCodeKind::kDevice;
  p.created_by = "user:u";
  p.zone = "default";
  p.posture = "standard";
  p.cap = 1;
  p.expires_at = At("2030-01-01T00:00:00Z");
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertJoinCode(ctx, tx, p));
    ASSERT_TRUE(InsertJoinCodeRing(ctx, tx, {p.hash, ParsedOrg(org), "canary"}));
    EXPECT_EQ(GetJoinCodeRing(ctx, tx, {ParsedOrg(org), p.hash}).value_or(""), "canary");
    // A hash without a ring row must give no rows, not an empty ring.
    EXPECT_TRUE(NoRows(GetJoinCodeRing(ctx, tx, {ParsedOrg(org), Hash32(2)})));
    Result<std::vector<JoinCode>> codes = ListJoinCodes(ctx, tx, org);
    ASSERT_TRUE(codes) << Text(codes);
    ASSERT_EQ(codes->size(), 1u);
    EXPECT_EQ((*codes)[0].expires_at, p.expires_at);
    Result<std::vector<ListJoinCodeRingsRow>> rings = ListJoinCodeRings(ctx, tx, org);
    ASSERT_TRUE(rings) << Text(rings);
    ASSERT_EQ(rings->size(), 1u);
  });
  struct Case {
    std::string name;
    InsertJoinCodeParams params;
  };
  // Copies of a row already accepted, each breaking one rule. Each has a hash other than the
  // stored one, so a refusal cannot come from a repeated key.
  InsertJoinCodeParams short_hash = p, device_cap = p, zero_cap = p;
  // One byte short of the 32 a hash must have.
  short_hash.hash = Bytes(31, 3);
  device_cap.hash = Hash32(4), device_cap.cap = 2;
  // The kind changes to fleet so that the rule for device codes plays no part and only the lower
  // bound of the cap can refuse 0.
  zero_cap.hash = Hash32(5), zero_cap.kind = JoinCodeKind::kFleet, zero_cap.cap = 0;
  for (const Case& c : {Case{"hash length", short_hash}, Case{"device code cap", device_cap},
                        Case{"cap below 1", zero_cap}}) {
    Status st = TryInOrg(org, [&](Tx& tx) { return InsertJoinCode(ctx, tx, c.params); });
    EXPECT_EQ(SqlState(st), "23514") << c.name << ": " << Text(st);
  }
}

// Two addresses of one device show that a single hold covers all its leases.
TEST_F(DevicesQueriesTest, LeasesLockTheAddressAndKeepTheFirstHold) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(InsertAddrLease(ctx, tx, {ParsedOrg(org), Addr("fd00::a"), dev, "device"}));
    ASSERT_TRUE(InsertAddrLease(ctx, tx, {ParsedOrg(org), Addr("100.64.0.1"), dev, "device"}));
    ASSERT_TRUE(HoldDeviceLeases(ctx, tx, {ParsedOrg(org), dev, At("2030-01-01T00:00:00Z")}));
    // A year later than the first hold. It succeeds but matches no row, because both leases
    // already have held_until set.
    ASSERT_TRUE(HoldDeviceLeases(ctx, tx, {ParsedOrg(org), dev, At("2031-01-01T00:00:00Z")}));
    // "dev_other" has no leases and must add nothing, so two rows are expected, one per address.
    Result<std::vector<ListDeviceLeaseHoldsRow>> holds =
        ListDeviceLeaseHolds(ctx, tx, {ParsedOrg(org), {dev, "dev_other"}});
    ASSERT_TRUE(holds) << Text(holds);
    ASSERT_EQ(holds->size(), 2u);
    for (const ListDeviceLeaseHoldsRow& h : *holds)
      EXPECT_EQ(h.held_until, At("2030-01-01T00:00:00Z"));
  });
  // A held lease still occupies its address. Asking for it again is refused even as a reservation
  // without a device, until the row itself is gone.
  Status st = TryInOrg(org, [&](Tx& tx) {
    return InsertAddrLease(ctx, tx, {ParsedOrg(org), Addr("fd00::a"), std::nullopt, "reservation"});
  });
  EXPECT_EQ(SqlState(st), "23505") << Text(st);
}

TEST_F(DevicesQueriesTest, ReleaseFailuresWidenTheirSpanAndTrimToTheNewest) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org), other = NewDevice(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(RecordReleaseFailure(ctx, tx,
                                     {ParsedOrg(org), ParsedDevice(dev), "agent", "1.2.0", 7,
                                      At("2024-01-02T00:00:00Z"), "first"}));
    // Same key, but reported with a time one day earlier. The start of the span moves back to 1
    // January, the end stays at 2 January, and the detail becomes "second" because it follows the
    // order of calls.
    ASSERT_TRUE(RecordReleaseFailure(ctx, tx,
                                     {ParsedOrg(org), ParsedDevice(dev), "agent", "1.2.0", 7,
                                      At("2024-01-01T00:00:00Z"), "second"}));
  });
  EXPECT_EQ(Value("SELECT concat_ws(' ', count(*), min(first_at)::date, max(last_at)::date, "
                  "max(detail)) FROM release_failures"),
            "1 2024-01-01 2024-01-02 second");
  // 40 distinct failures, one per day; the trim keeps the 32 newest.
  InOrg(org, [&](Tx& tx) {
    // Counters 0 to 39 fall on successive days from 1 February, so a higher counter is also a
    // later failure. All are newer than the January agent row.
    for (int i = 0; i < 40; ++i) {
      Time t = At("2024-02-01T00:00:00Z") + std::chrono::hours(24 * i);
      ASSERT_TRUE(RecordReleaseFailure(
          ctx, tx, {ParsedOrg(org), ParsedDevice(dev), "dadaze", "0.9", i, t, "x"}));
    }
    // Older than every failure just recorded for the first device, so it would be among the first
    // to go if the trim looked beyond one device.
    ASSERT_TRUE(RecordReleaseFailure(ctx, tx,
                                     {ParsedOrg(org), ParsedDevice(other), "dadaze", "0.9", 1,
                                      At("2024-01-05T00:00:00Z"), "other"}));
    ASSERT_TRUE(TrimReleaseFailures(ctx, tx, {ParsedOrg(org), ParsedDevice(dev), 32}));
  });
  // The device had 41 rows, 40 here and the agent row. Keeping 32 removes nine, the agent row and
  // counters 0 to 7, so the smallest counter left is 8.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || ' ' || min(counter) FROM release_failures "
                              "WHERE device_id = '{}'",
                              dev)),
            "32 8");
  EXPECT_EQ(
      Value(fmt::format("SELECT count(*) FROM release_failures WHERE device_id = '{}'", other)),
      "1");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<ReleaseFailuresByVersionRow>> v =
        ReleaseFailuresByVersion(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(v) << Text(v);
    ASSERT_EQ(v->size(), 1u);  // the agent rows were trimmed away
    const ReleaseFailuresByVersionRow& r = (*v)[0];
    EXPECT_EQ(r.component + " " + r.version + " " + r.detail, "dadaze 0.9 x");
    // The group spans both devices: the highest counter is 39 from the first, and the earliest
    // time, 5 January, is from the other. The detail checked above is "x" because the newest
    // failure, not the earliest, supplies it.
    EXPECT_EQ(r.counter, 39);
    EXPECT_EQ(r.devices, 2);
    EXPECT_EQ(r.first_at, At("2024-01-05T00:00:00Z"));
  });
  // The component has a fixed set of values in the schema, and "kernel" is not in it.
  Status st = TryInOrg(org, [&](Tx& tx) {
    return RecordReleaseFailure(
        ctx, tx,
        {ParsedOrg(org), ParsedDevice(dev), "kernel", "1", 1, At("2024-01-01T00:00:00Z"), ""});
  });
  EXPECT_EQ(SqlState(st), "23514") << Text(st);
}

TEST_F(DevicesQueriesTest, DriftKeepsWhenItWasFirstSeen) {
  std::string org = NewOrg();
  std::string dev = NewDevice(org);
  InOrg(org, [&](Tx& tx) {
    ASSERT_TRUE(UpsertDeviceDrift(
        ctx, tx,
        {ParsedOrg(org), dev, "config", "d1", "o1", At("2024-01-01T00:00:00Z"), std::nullopt}));
    // Passes a drift_since two months later, which the update must ignore, along with new
    // fingerprints and a first offer, which it must take over.
    ASSERT_TRUE(UpsertDeviceDrift(ctx, tx,
                                  {ParsedOrg(org), dev, "config", "d2", "o2",
                                   At("2024-03-01T00:00:00Z"), At("2024-03-02T00:00:00Z")}));
    Result<std::vector<DeviceDrift>> d = ListDeviceDrift(ctx, tx, org);
    ASSERT_TRUE(d) << Text(d);
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0].drift_since, At("2024-01-01T00:00:00Z"));
    EXPECT_EQ((*d)[0].desired_fp + (*d)[0].observed_fp, "d2o2");
    EXPECT_EQ((*d)[0].offered_at, At("2024-03-02T00:00:00Z"));
    ASSERT_TRUE(DeleteDeviceDrift(ctx, tx, {ParsedOrg(org), dev, "config"}));
    // The pair was a single row for org, device and kind, so one delete leaves the list empty.
    EXPECT_TRUE(ListDeviceDrift(ctx, tx, org)->empty());
  });
}

TEST_F(DevicesQueriesTest, EventRollUpsCountPerCodeSinceTheBound) {
  std::string org = NewOrg();
  std::string a = NewDevice(org, "a", "last_seen = '2024-05-01Z'"), b = NewDevice(org, "b");
  // created_at is set by hand because the roll-ups filter on it; t is now() throughout and has no
  // part in the results. One held event of b, on 1 April, lies before the bound, and 'other' is a
  // code the roll-up does not ask for.
  Sql(
      fmt::format("INSERT INTO events (org_id, device_id, t, code, detail, created_at) VALUES "
                  "('{0}', '{1}', now(), 'apply_held_without_lighthouse', '', '2024-05-01Z'),"
                  "('{0}', '{1}', now(), 'apply_held_without_lighthouse', '', '2024-05-03Z'),"
                  "('{0}', '{2}', now(), 'apply_held_without_lighthouse', '', '2024-04-01Z'),"
                  "('{0}', '{2}', now(), 'update_failed', '', '2024-05-02Z'),"
                  "('{0}', '{1}', now(), 'update_failed', '', '2024-05-04Z'),"
                  "('{0}', '{1}', now(), 'other', '', '2024-05-04Z')",
                  org, a, b));
  Time since = At("2024-04-15T00:00:00Z");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<RollupEventCodesRow>> r = RollupEventCodes(
        ctx, tx, {ParsedOrg(org), since, {"update_failed", "apply_held_without_lighthouse"}});
    ASSERT_TRUE(r) << Text(r);
    ASSERT_EQ(r->size(), 2u);
    // a has two held events, on 1 and 3 May, so this counts one device and two events. The event
    // of b is too old to add a second device.
    EXPECT_EQ((*r)[0], (RollupEventCodesRow{"apply_held_without_lighthouse", 1, 2,
                                            At("2024-05-03T00:00:00Z")}));
    // One event from each device gives two devices and two events, and the newest is that of 4
    // May.
    EXPECT_EQ((*r)[1], (RollupEventCodesRow{"update_failed", 2, 2, At("2024-05-04T00:00:00Z")}));
    // An empty list of codes means none, not all.
    Result<std::vector<RollupEventCodesRow>> none =
        RollupEventCodes(ctx, tx, {ParsedOrg(org), since, {}});
    ASSERT_TRUE(none) << Text(none);
    EXPECT_TRUE(none->empty());
    Result<std::vector<HeldWithoutLighthouseRow>> held =
        HeldWithoutLighthouse(ctx, tx, {ParsedOrg(org), since});
    ASSERT_TRUE(held) << Text(held);
    // b has only the event from before the bound, so it is missing here as well, although its
    // update_failed event is recent.
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].id, a);
    EXPECT_EQ((*held)[0].last_seen, At("2024-05-01T00:00:00Z"));
    EXPECT_EQ((*held)[0].held_at, At("2024-05-03T00:00:00Z"));
    // Comes after the roll-ups, whose expected counts for update_failed do not include this event.
    ASSERT_TRUE(InsertEvent(ctx, tx,
                            {ParsedOrg(org), a, At("2024-05-05T00:00:00Z"), "update_failed", "d"}));
  });
}

TEST_F(DevicesQueriesTest, VersionCensusGroupsActiveDevicesByRingAndVersions) {
  std::string org = NewOrg();  // ring "main"
  NewDevice(org, "a", R"(agent = '{"version": "1.0", "dadaze": "0.9"}')");
  NewDevice(org, "b", R"(agent = '{"version": "1.0", "dadaze": "0.9"}')");
  // Without a version the report must count under an empty text and not drop out. The device's own
  // ring takes precedence over the org's "main".
  NewDevice(org, "c", R"(agent = '{"dadaze": "0.9"}', ring = 'canary')");
  // Revoked, so neither its ring nor its version may appear in the census.
  NewDevice(org, "d", R"(agent = '{"version": "2.0"}', status = 'revoked')");
  InOrg(org, [&](Tx& tx) {
    Result<std::vector<DeviceVersionCensusRow>> c = DeviceVersionCensus(ctx, tx, ParsedOrg(org));
    ASSERT_TRUE(c) << Text(c);
    // "canary" sorts before "main", and a and b fall into one group because ring and both versions
    // are equal.
    EXPECT_EQ(*c, (std::vector<DeviceVersionCensusRow>{{"canary", "", "0.9", 1},
                                                       {"main", "1.0", "0.9", 2}}));
  });
}

// The status and kind columns read through the one parse and bind as the
// stored text; a text of neither list is an error where the row is read.
TEST_F(DevicesQueriesTest, StatusAndKindColumnsReadAsTheirEnums) {
  InOrg(NewOrg(), [&](Tx& tx) {
    // Selecting a literal tests the parse of the column text by itself, with no device row needed.
    Result<DeviceKind> kind = QueryOne<DeviceKind>(ctx, tx, "SELECT 'fedlighthouse'::text");
    ASSERT_TRUE(kind) << kind.error().text();
    EXPECT_EQ(*kind, DeviceKind::kFedLighthouse);
    // The schema would not be the one to refuse this text, so the error has to come from reading
    // the row, and its identity is checked, not just that it failed.
    Result<DeviceStatus> gone = QueryOne<DeviceStatus>(ctx, tx, "SELECT 'gone'::text");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), kErrUnknownDeviceStatus)) << gone.error().text();
    // The casts give the parameters a type, which Postgres could not take from the expression
    // alone. Joining the two texts shows that each enum is sent as its stored word and not as a
    // number.
    Result<std::string> bound =
        QueryOne<std::string>(ctx, tx, "SELECT $1::text || '/' || $2::text",
                              Args(DeviceStatus::kDecommissioned, DeviceKind::kEdgeHost));
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(*bound, "decommissioned/edgehost");
  });
}

}  // namespace
}  // namespace korvel::store::db::nettest
