/*
 * Runs claims and leaves through a test client against the fixture's server and database, then
 * checks both the answer and what was stored. The stored side matters most: the last_claim record,
 * the number of issued certificates, the device status, the audit entry and the key's counter
 * mark. Tests seed a machine's key or device first, because what the server answers depends on
 * which of them it finds. The two refusal tests differ on purpose: a refused claim leaves the
 * counter where it was, while a leave for an unknown device moves it.
 */
#include "deviceapi/handoff.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "deviceapi/test_fixture.h"
#include "protocol/records.h"

namespace korvel::deviceapi {
namespace {

using testing::DeviceAPIFixture;
using testing::Err;
using testing::Machine;

class HandoffTest : public DeviceAPIFixture {
 protected:
  // Builds a well-formed claim whose held trust epoch equals the claimed one; tests change single
  // fields afterwards to reach one refusal at a time.
  protocol::HandoffClaimReq Claim(Machine& m, int64_t epoch) {
    protocol::HandoffClaimReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("handoff-claim");
    req.epoch = epoch;
    req.have = {.config = "fp-config", .trust = epoch};
    return req;
  }
  // With dev left empty the request names no device, and the server finds it by the machine's key.
  protocol::LeaveReq Leave(Machine& m, std::string dev = "", std::string reason = "") {
    protocol::LeaveReq req;
    static_cast<protocol::ReqCommon&>(req) = m.Common("leave");
    req.dev = std::move(dev);
    req.reason = std::move(reason);
    return req;
  }
  // A NULL column reads as an empty string, so "" means nothing was written. The cast to text lets
  // columns of other types, such as last_claim, be compared as strings.
  std::string Column(const std::string& dev, std::string_view col) {
    return Value(
        fmt::format("SELECT coalesce({}::text, '') FROM devices WHERE id = '{}'", col, dev));
  }
  int64_t Certs(const std::string& dev) {
    return Count(fmt::format("FROM issued_certs WHERE device_id = '{}'", dev));
  }
};

TEST_F(HandoffTest, PendingDeviceRecordsTheClaimWithoutDocuments) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m, "pending");
  protocol::HandoffClaimReq req = Claim(m, TrustEpoch(org));
  req.caps = {"watch.v1"};
  req.agent = protocol::AgentInfo{.version = "1.2.3", .hostname = "Desk-7.example."};
  // Taken before the request is sent, as the lower bound for the time in the record.
  Time before = Clock();
  auto out = m.Do(ctx, "handoff-claim", req);
  ASSERT_TRUE(out.result) << Err(out.status);
  EXPECT_TRUE(out.status) << Err(out.status);
  EXPECT_EQ(out.result->status, "pending");
  EXPECT_EQ(out.result->dev, dev);
  EXPECT_TRUE(out.result->docs.empty());
  EXPECT_EQ(Certs(dev), 0);

  claimRecord got;
  ASSERT_TRUE(json::Unmarshal(Column(dev, "last_claim"), &got));
  EXPECT_EQ(got.epoch, TrustEpoch(org));
  ASSERT_TRUE(got.caps);
  EXPECT_EQ(*got.caps, std::vector<std::string>{"watch.v1"});
  ASSERT_TRUE(got.agent);
  EXPECT_EQ(got.agent->version, "1.2.3");
  // The record holds the cleaned host name, not the text the machine sent.
  EXPECT_EQ(got.agent->hostname, protocol::CleanHostname("Desk-7.example."));
  EXPECT_EQ(got.have, req.have);
  auto at = ParseRFC3339(got.at);
  ASSERT_TRUE(at) << got.at;
  // The second of slack allows for a recorded time without its fraction: with before at 10:00:00.7
  // and at read as 10:00:00, adding one second gives 10:00:01, which passes.
  EXPECT_GE(*at + std::chrono::seconds(1), before);
  // A pending device's claim still uses up its counter.
  EXPECT_EQ(Hwm(m), int64_t(req.ctr));

  // Without caps and agent both are null in the record.
  auto again = m.Do(ctx, "handoff-claim", Claim(m, TrustEpoch(org)));
  ASSERT_TRUE(again.result) << Err(again.status);
  auto rec = boost::json::parse(Column(dev, "last_claim")).as_object();
  // at() throws on a missing key, so this also proves that the record keeps both fields and writes
  // them as null.
  EXPECT_TRUE(rec.at("caps").is_null());
  EXPECT_TRUE(rec.at("agent").is_null());
}

TEST_F(HandoffTest, ClaimRefusals) {
  Machine holder = NewMachine();
  std::string dev = SeedDevice(holder, "pending");
  Machine keyOnly = NewMachine();
  // This machine has a known key but no device, which separates "no device" from "unknown key".
  SeedKey(keyOnly);
  std::string leavingOrg = NewSignedOrg();
  Machine inLeaving = NewMachine(leavingOrg);
  SeedDevice(inLeaving, "active");
  // The org is marked only after its device is seeded; the device itself stays active, so the
  // refusal can come only from the org's status.
  Sql(fmt::format("UPDATE orgs SET status = 'leaving' WHERE id = '{}'", leavingOrg));
  int64_t epoch = TrustEpoch(org);

  struct Case {
    const char* name;
    Machine* m;
    // The body is built when its case runs, not when the table is filled, and is text so that a
    // case can send JSON that no request struct would produce.
    std::function<std::string(Machine&)> body;
    std::string code, reason;
  };
  std::vector<Case> cases = {
      {"an epoch one below the current one", &holder,
       [&](Machine& m) { return json::Marshal(Claim(m, epoch - 1)); }, "policy_denied",
       fmt::format("the claimed epoch {} isn't this controller's current trust doc ({})", epoch - 1,
                   epoch)},
      {"no device for this key", &keyOnly,
       [&](Machine& m) { return json::Marshal(Claim(m, epoch)); }, "not_found",
       "this controller doesn't hold the device"},
      {"another key's device", &keyOnly,
       [&](Machine& m) {
         // keyOnly signs the claim but names the holder's device. The answer is the same as for no
         // device at all, so it doesn't reveal that the device exists.
         auto req = Claim(m, epoch);
         req.dev = dev;
         return json::Marshal(req);
       },
       "not_found", "this controller doesn't hold the device"},
      {"a device text not of its form, its key holding a device", &holder,
       [&](Machine& m) {
         auto req = Claim(m, epoch);
         // The holder's key does have a device, so this shows that a malformed dev is refused and
         // not treated as absent.
         req.dev = "dev_1";
         return json::Marshal(req);
       },
       "not_found", "this controller doesn't hold the device"},
      {"an org being deleted", &inLeaving,
       [&](Machine& m) { return json::Marshal(Claim(m, TrustEpoch(leavingOrg))); }, "policy_denied",
       "this org is being deleted"},
      {"a body that doesn't decode", &holder,
       [&](Machine& m) {
         // The claim is valid except that epoch is a string, so decoding alone fails.
         auto o = boost::json::parse(json::Marshal(Claim(m, epoch))).as_object();
         o["epoch"] = "seven";
         return boost::json::serialize(o);
       },
       "policy_denied", "body"},
  };
  for (const Case& tc : cases) {
    // Read for each case just before sending, since the cases share machines and the mark must be
    // compared with its own starting point.
    int64_t hwm = Hwm(*tc.m);
    auto out = tc.m->client->DoBody(ctx, "handoff-claim", tc.body(*tc.m));
    ASSERT_TRUE(out.result) << tc.name << ": " << Err(out.status);
    EXPECT_EQ(out.result->error, tc.code) << tc.name;
    EXPECT_EQ(out.result->reason, tc.reason) << tc.name;
    EXPECT_EQ(Hwm(*tc.m), hwm) << tc.name << ": the counter is rolled back";
  }
  // Covers all the holder's refused cases at once: the device never had a claim, so one stray
  // write would show here.
  EXPECT_EQ(Column(dev, "last_claim"), "") << "no claim written";
}

TEST_F(HandoffTest, ActiveDeviceIsIssuedOnceAndGetsItsDocuments) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m, "active");
  auto first = m.Do(ctx, "handoff-claim", Claim(m, TrustEpoch(org)));
  ASSERT_TRUE(first.result) << Err(first.status);
  EXPECT_TRUE(first.status) << Err(first.status);
  EXPECT_EQ(first.result->status, "active");
  EXPECT_FALSE(first.result->docs.empty());
  // The device was seeded without a certificate, so the claim itself must have led to this one.
  EXPECT_EQ(Certs(dev), 1);
  EXPECT_NE(Column(dev, "last_claim"), "");

  // Holding a valid certificate now: nothing more is issued.
  auto second = m.Do(ctx, "handoff-claim", Claim(m, TrustEpoch(org)));
  ASSERT_TRUE(second.result) << Err(second.status);
  EXPECT_TRUE(second.status) << Err(second.status);
  EXPECT_FALSE(second.result->docs.empty());
  // The count stays at 1 while documents are still delivered, so delivery doesn't depend on a new
  // issuance.
  EXPECT_EQ(Certs(dev), 1);
}

TEST_F(HandoffTest, LeaveDecommissionsAndAudits) {
  // An empty reason is covered too: the audit detail must then still carry the field, as
  // {"reason": ""}. Each pass needs a new machine, because the leave decommissions its device.
  for (std::string reason : {"moving to another office", ""}) {
    Machine m = NewMachine();
    std::string dev = SeedDevice(m, "active");
    int64_t gen = Gen(ParsedOrg(org));
    auto out = m.Do(ctx, "leave", Leave(m, "", reason));
    ASSERT_TRUE(out.result) << Err(out.status);
    EXPECT_TRUE(out.status) << Err(out.status);
    EXPECT_EQ(out.result->status, "decommissioned");
    EXPECT_EQ(out.result->dev, dev);
    EXPECT_EQ(Column(dev, "status"), "decommissioned");
    // A leave must raise the org's generation; gen was read after seeding, so the seeding can't
    // account for the rise.
    EXPECT_GT(Gen(ParsedOrg(org)), gen);
    EXPECT_EQ(
        LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
        fmt::format("device:{0} device.leave {0} {{\"reason\": \"{1}\"}}", dev, reason));
  }
}

TEST_F(HandoffTest, LeaveOfAnUnknownDeviceKeepsTheCounter) {
  Machine owner = NewMachine();
  std::string dev = SeedDevice(owner, "active");
  Machine other = NewMachine();
  SeedKey(other);
  std::string leavingOrg = NewSignedOrg();
  Machine inLeaving = NewMachine(leavingOrg);
  std::string leavingDev = SeedDevice(inLeaving, "active");
  Sql(fmt::format("UPDATE orgs SET status = 'leaving' WHERE id = '{}'", leavingOrg));

  struct Case {
    const char* name;
    protocol::LeaveReq req;
  };
  // Both requests are built here and sent in this order, and each check below compares the mark
  // with that request's own ctr.
  std::vector<Case> cases = {
      {"no device for this key", Leave(other)},
      {"a device another key owns", Leave(other, dev)},
  };
  for (Case& tc : cases) {
    auto out = other.Do(ctx, "leave", tc.req);
    ASSERT_TRUE(out.result) << tc.name << ": " << Err(out.status);
    EXPECT_EQ(out.result->error, "not_found") << tc.name;
    EXPECT_EQ(out.result->reason, "unknown device") << tc.name;
    EXPECT_EQ(Hwm(other), int64_t(tc.req.ctr)) << tc.name << ": the counter is kept";
  }
  // The refused leave that named this device must not have touched it.
  EXPECT_EQ(Column(dev, "status"), "active");

  // A body that doesn't decode is refused before anything is accepted.
  auto o = boost::json::parse(json::Marshal(Leave(owner))).as_object();
  // A number where text is expected makes the decode fail, and the mark read next must stay
  // unchanged.
  o["reason"] = 5;
  int64_t hwm = Hwm(owner);
  auto bad = owner.client->DoBody(ctx, "leave", boost::json::serialize(o));
  ASSERT_TRUE(bad.result) << Err(bad.status);
  EXPECT_EQ(bad.result->reason, "body");
  EXPECT_EQ(Hwm(owner), hwm);

  // A device of an org being deleted may still leave.
  auto left = inLeaving.Do(ctx, "leave", Leave(inLeaving));
  // Unlike a claim, which the same org status refuses, a leave goes through here.
  ASSERT_TRUE(left.result) << Err(left.status);
  EXPECT_EQ(left.result->status, "decommissioned");
  EXPECT_EQ(Column(leavingDev, "status"), "decommissioned");
}

}  // namespace
}  // namespace korvel::deviceapi
