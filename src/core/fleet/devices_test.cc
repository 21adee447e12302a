/*
 * Runs the device verbs against a real database. Tests seed rows through the fixture, call a verb
 * with the shared core and ctx, and then read devices, certificates, blocklist, leases and the
 * audit log back with SQL. Refusals are mostly compared by their whole text, because that text is
 * what tells the person how to get out of the situation. Around a refusal the org's Gen value and
 * audit line count are read after seeding and handed to ExpectUntouched, so seeding can't be
 * mistaken for the verb's own work. SetDevice has its own fixture, which adds zones, tags and a
 * recorder for relay addresses.
 */
#include "core/fleet/devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/test_ids.h"
#include "core/fleet/test_fleet_devices_fixture.h"
#include "core/identity/actor_role.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

// Adds nothing to the row fixture. The separate name keeps these tests apart from SetDeviceTest,
// whose SetUp seeds zones and tags that would get in the way of tests seeding their own.
class DevicesTest : public testing::DeviceRowsFixture {};

// A second suspend of the same device succeeds rather than being refused. It stamps status_at
// again but must not add a second blocklist entry for a fingerprint that is already listed.
TEST_F(DevicesTest, SuspendTwiceRestampsAndKeepsOneEntry) {
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  std::string fp = SeedCert(ParsedDevice(dev), "live");
  std::string flagged = SeedCert(ParsedDevice(dev), "live");
  // Blocks one of the two live certificates beforehand, so the suspension meets both an unlisted
  // fingerprint and one that already has a reason.
  SeedBlock(flagged, "tags-removed");
  Sql(fmt::format("UPDATE devices SET status_at = now() - interval '1 hour' WHERE id = '{}'", dev));
  ASSERT_TRUE(SuspendDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  std::string first = Value(fmt::format("SELECT status_at FROM devices WHERE id = '{}'", dev));
  ASSERT_TRUE(SuspendDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  std::string second = Value(fmt::format("SELECT status_at FROM devices WHERE id = '{}'", dev));
  // Equal stamps would mean the second call returned early without writing the row.
  EXPECT_NE(first, second);
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "suspended");
  EXPECT_EQ(Count(fmt::format("FROM blocklist WHERE fp = '{}'", fp)), 1);
  EXPECT_EQ(Reason(fp), "suspended");
  EXPECT_EQ(Reason(flagged), "tags-removed");  // a suspension never overwrites
  EXPECT_EQ(CertState(fp), "live");            // a suspension leaves certificate states alone
  // LastAudit gives the verb and its detail by default, and a suspend has an empty detail. The
  // revoke test below passes its own SQL expression to see the subject instead.
  EXPECT_EQ(LastAudit(ParsedOrg(org)), "device.suspend {}");
}

// Whether an earlier blocklist reason survives depends on which one it is: "suspended" stays,
// while "tags-removed" gives way to "revoked". The four certificates cover both of these plus two
// unlisted fingerprints, one of them already expired.
TEST_F(DevicesTest, RevokeKeepsEarlierReasonsButReplacesTagsRemoved) {
  std::string dev = SeedDevice(ParsedOrg(org), "laptop");
  std::string suspended = SeedCert(ParsedDevice(dev), "live");
  std::string tags_removed =
      SeedCert(ParsedDevice(dev), "superseded", "now() + interval '2 hours'");
  std::string fresh = SeedCert(ParsedDevice(dev), "staged", "now() + interval '3 days'");
  std::string expired = SeedCert(ParsedDevice(dev), "expired", "now() - interval '1 day'");
  SeedBlock(suspended, "suspended");
  SeedBlock(tags_removed, "tags-removed");
  SeedLease(ParsedDevice(dev), "fd00::a1");
  // The first lease has no hold and this one is already held for two days, so the two checks on
  // held_until below can tell a new hold from a kept one.
  SeedLease(ParsedDevice(dev), "fd00::a2", "now() + interval '2 days'");
  int64_t gen = Gen(ParsedOrg(org));

  ASSERT_TRUE(RevokeDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"))
      << "no TLS bundle to retire";
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "revoked");
  EXPECT_EQ(Reason(suspended), "suspended");
  EXPECT_EQ(Reason(tags_removed), "revoked");
  EXPECT_EQ(Reason(fresh), "revoked");
  EXPECT_EQ(Reason(expired), "revoked");  // expired ones are listed too
  // Certificate state and blocklist reason move separately: the certificate whose reason stays
  // "suspended" still ends in state "revoked", as does the expired one.
  for (const std::string& fp : {suspended, tags_removed, fresh, expired}) {
    EXPECT_EQ(CertState(fp), "revoked") << fp;
  }
  // The unheld lease is held for 30 days; an earlier hold stays.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until BETWEEN "
                              "now() + interval '29 days' AND now() + interval '31 days'",
                              dev)),
            1);
  // The seeded hold of two days falls under the three-day bound. Had the revoke rewritten it to 30
  // days, this count would be 0 and the one above would be 2.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until < now() + "
                              "interval '3 days'",
                              dev)),
            1);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "device.revoke " + dev);
}

// A revoke whose TLS retirement fails stays committed and says so.
TEST_F(DevicesTest, RevokeReportsTheTLSCertStillLive) {
  std::string dev = SeedDevice(ParsedOrg(org), "web");
  // Ties a bundle with 30 days left to the device through device_id, which gives the revoke a TLS
  // certificate to retire. Its fp, tlsfp1, comes back in the error text.
  Sql(fmt::format(
      "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
      "spki_sha256) VALUES ('{}', 'tlsfp1', 'PEM', now() + interval '30 days', 'z.example', '{}', "
      "'web', '{}')",
      org, dev, HexEncode(RandomBytes(32))));
  // Checks that the retirement is asked for as a key compromise, then fails it, so the revoke has
  // to end with the TLS certificate still outstanding.
  ports::testing::FakeIntegrations(core).RevokeTLS = [](const Context&, std::string_view,
                                                        std::string_view, bool key_compromise) {
    EXPECT_TRUE(key_compromise);
    return Status(Fail(Error::New("acme: unavailable")));
  };
  Status st = RevokeDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(st);
  // An error from RevokeDevice is therefore no proof that the device is unchanged. The text opens
  // with what did happen, then names the certificate and the cause.
  EXPECT_EQ(st.error().text(),
            "device revoked, but its TLS cert isn't revoked yet (the tls issuer retries): cert "
            "tlsfp1: acme: unavailable");
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "revoked");
  // The bundle row stays after the failed retirement, so the certificate that is still live keeps
  // its record.
  EXPECT_EQ(Count(fmt::format("FROM tls_bundles WHERE device_id = '{}'", dev)), 1);
}

// A resumed device is active and would be issued a fresh certificate at its
// next check-in, so a revoked or decommissioned one can't be suspended.
TEST_F(DevicesTest, SuspendRefusesABlockedDevice) {
  // Both end states get the same refusal, with the status that was found filled in. Each pass
  // seeds its own device, so neither depends on rows left by the other.
  for (std::string_view status : {"revoked", "decommissioned"}) {
    std::string dev = SeedDevice(ParsedOrg(org), "old");
    SetStatus(ParsedDevice(dev), status);
    std::string fp = SeedCert(ParsedDevice(dev), "revoked");
    SeedBlock(fp, status == "revoked" ? "revoked" : "decommissioned");
    int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
    Status st = SuspendDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: device is {}: a revoked or decommissioned device "
                          "stays blocked (`device release` or `device forget` it)",
                          status));
    EXPECT_EQ(DevStatus(ParsedDevice(dev)), status);
    ExpectUntouched(gen, lines);
  }
}

// Tables the starting status each verb accepts. Approve takes pending and dormant, resume takes
// suspended, and both refuse an active device. Deny on an active device points to the revoke,
// since it is meant for join requests.
TEST_F(DevicesTest, StatusGates) {
  struct Case {
    std::string_view name;
    std::string_view from;
    // The status verbs share one signature, which lets the table hold them as plain values.
    // SetDevice takes a request as well and wouldn't fit here.
    std::function<korvel::Status(Core&, const Context&, const OrgID&, const DeviceID&,
                                 std::string_view)>
        verb;
    std::string_view want_status;  // empty: refused
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"approve pending", "pending", ApproveDevice, "active", ""},
      {"approve dormant", "dormant", ApproveDevice, "active", ""},
      {"approve active", "active", ApproveDevice, "",
       "refused by policy: device is active, not pending or dormant"},
      {"resume suspended", "suspended", ResumeDevice, "active", ""},
      {"resume active", "active", ResumeDevice, "", "refused by policy: device is active"},
      {"deny active", "active", DenyDevice, "",
       "refused by policy: device is active, not pending: only a join request is denied "
       "(`device revoke` blocks a device for good)"},
  };
  for (const Case& tc : cases) {
    std::string dev = SeedDevice(ParsedOrg(org), "d");
    SetStatus(ParsedDevice(dev), tc.from);
    int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
    korvel::Status st = tc.verb(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1");
    // An empty want_status picks the refusal branch. For "approve dormant" it is "active", so the
    // call must succeed and move dormant to active; for "approve active" the status must still
    // equal `from` afterwards.
    if (tc.want_status.empty()) {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().text(), tc.refusal) << tc.name;
      EXPECT_EQ(DevStatus(ParsedDevice(dev)), tc.from) << tc.name;
      ExpectUntouched(gen, lines);
    } else {
      ASSERT_TRUE(st) << tc.name << ": " << Err(st);
      EXPECT_EQ(DevStatus(ParsedDevice(dev)), tc.want_status) << tc.name;
      // A successful verb writes exactly one audit line, neither none nor one per row it touches.
      EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1) << tc.name;
    }
  }
}

TEST_F(DevicesTest, ApproveLeavesTheSignersApprovalRecord) {
  std::string dev = SeedDevice(ParsedOrg(org), "d");
  SetStatus(ParsedDevice(dev), "pending");
  ASSERT_TRUE(ApproveDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u7"));
  // Joins the columns into one string so a single comparison covers the whole record. In SQL a
  // null part makes the whole concatenation null, so an unset column fails the check too. The
  // approver stands as both requester and decider.
  EXPECT_EQ(Value(fmt::format("SELECT kind || ' ' || state || ' ' || requested_by || ' ' || "
                              "decided_by || ' ' || (subject->>'device') || ' ' || "
                              "(id LIKE 'apr_%')::text FROM approvals WHERE org_id = '{}'",
                              org)),
            "device approved user:u7 user:u7 " + dev + " true");
}

TEST_F(DevicesTest, DenyPurgesANeverCertifiedJoin) {
  std::string dev = SeedDevice(ParsedOrg(org), "newbie");
  SetStatus(ParsedDevice(dev), "pending");
  SeedLease(ParsedDevice(dev), "fd00::b1");
  // Read before the deny, because the device row is gone afterwards and the audit detail has to be
  // compared with this value.
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", dev));
  ASSERT_TRUE(DenyDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1"));
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE id = '{}'", dev)), 0);
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}'", dev)), 0);
  // No certificate was ever issued, so there is no fingerprint to block and the denied join leaves
  // no blocklist entry.
  EXPECT_EQ(Count(fmt::format("FROM blocklist WHERE org_id = '{}'", org)), 0);
  // The row is deleted, so the audit detail has to carry what identified the device: its kid,
  // kind, name and hostname.
  EXPECT_EQ(LastAudit(ParsedOrg(org)),
            fmt::format(R"(device.deny {{"kid": "{}", "kind": "endpoint", "name": "newbie", )"
                        R"("hostname": ""}})",
                        kid));

  // One that has held a certificate is revoked, not denied.
  std::string held = SeedDevice(ParsedOrg(org), "held");
  SetStatus(ParsedDevice(held), "pending");
  // An expired certificate is enough to stop the deny. The rule asks whether the device ever held
  // one, not whether one is still valid.
  SeedCert(ParsedDevice(held), "expired", "now() - interval '1 day'");
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
  korvel::Status st = DenyDevice(core, ctx, ParsedOrg(org), ParsedDevice(held), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("refused by policy: device {} has held a cert: `device revoke` it instead",
                        held));
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE id = '{}'", held)), 1);
  ExpectUntouched(gen, lines);
}

TEST_F(DevicesTest, MissingDeviceIsNotFound) {
  // A newly made ID is well formed but has no row, so the calls get past parsing and reach the
  // lookup. A read and a verb must both report the same kErrNotFound.
  const std::string missing = NewID("dev");
  EXPECT_TRUE(
      Is(GetDevice(core, ctx, ParsedOrg(org), ParsedDevice(missing)).error(), kErrNotFound));
  korvel::Status st = SuspendDevice(core, ctx, ParsedOrg(org), ParsedDevice(missing), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotFound));
}

// Checks what a restricted role may approve. Three of the devices are each out of a Tech's reach
// for a different reason: the kind of node, an ordinary tag Techs may not apply, and a system
// name.
TEST_F(DevicesTest, TechLimits) {
  SeedTag(ParsedOrg(org), "desks", true);
  SeedTag(ParsedOrg(org), "servers", false);
  std::string ok = SeedDevice(ParsedOrg(org), "a");
  PlaceDevice(ParsedDevice(ok), "user", "desks");
  // Gets no tags, so its refusal can come only from its being an edge node.
  std::string gateway = SeedDevice(ParsedOrg(org), "gw", "gateway");
  std::string outside = SeedDevice(ParsedOrg(org), "b");
  PlaceDevice(ParsedDevice(outside), "user", "desks,servers");
  std::string system = SeedDevice(ParsedOrg(org), "c");
  // Approval counts system names against a Tech. SetDevice differs: there a device's current
  // system names are passed over, as a case in Refusals shows.
  PlaceDevice(ParsedDevice(system), "user", "desks,korvel:probe");
  for (const std::string& d : {ok, gateway, outside, system}) SetStatus(ParsedDevice(d), "pending");

  struct Case {
    std::string role;
    std::string dev;
    std::string refusal;  // empty: passes
  };
  // Order matters here. The gateway is refused to the Tech first and approved by the admin last,
  // which works only if the refusal left it pending. The "requester" row shows that the limits
  // aren't tied to the role name "tech".
  const std::vector<Case> cases = {
      {"tech", ok, ""},
      {"tech", gateway,
       fmt::format("refused by policy: {} is an edge node (gateway): the Admin's (decision 208)",
                   gateway)},
      {"tech", outside,
       fmt::format("refused by policy: {} is in group \"servers\", which isn't on tech_mintable: "
                   "the Admin's (decision 208)",
                   outside)},
      {"requester", system,
       fmt::format("refused by policy: {} is in group \"korvel:probe\", which isn't on "
                   "tech_mintable: the Admin's (decision 208)",
                   system)},
      {"admin", gateway, ""},
  };
  for (const Case& tc : cases) {
    // The status verbs take the caller's role from the context, whereas SetDevice takes it from
    // the request's ActorRole.
    korvel::Status st = ApproveDevice(core, WithActorRole(ctx, tc.role), ParsedOrg(org),
                                      ParsedDevice(tc.dev), "user:t1");
    if (tc.refusal.empty()) {
      EXPECT_TRUE(st) << tc.role << " " << tc.dev << ": " << Err(st);
    } else {
      ASSERT_FALSE(st) << tc.role << " " << tc.dev;
      EXPECT_EQ(st.error().text(), tc.refusal);
    }
  }
}

TEST_F(DevicesTest, HostedInstanceIsTheOperators) {
  std::string dev = SeedDevice(ParsedOrg(org), "relay1", "relay");
  HostElsewhere(ParsedDevice(dev));
  // A second relay that isn't hosted serves as the control: the same admin may suspend it, so the
  // refusal comes from the hosting and not from the relay kind.
  std::string plain = SeedDevice(ParsedOrg(org), "relay2", "relay");
  const std::string refusal = fmt::format(
      "refused by policy: {} is a hosted edge instance, operated by the edge host's operator: "
      "contact support (it's re-placed, not revoked or suspended, by its org)",
      dev);
  korvel::Status st = SuspendDevice(core, WithActorRole(ctx, "admin"), ParsedOrg(org),
                                    ParsedDevice(dev), "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), refusal);
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "active");
  EXPECT_TRUE(SuspendDevice(core, WithActorRole(ctx, "admin"), ParsedOrg(org), ParsedDevice(plain),
                            "user:u1"));
  EXPECT_TRUE(SuspendDevice(core, WithActorRole(ctx, "operator"), ParsedOrg(org), ParsedDevice(dev),
                            "operator:local"));
  // Undoes the operator's suspension with a context that carries no role. The device was suspended
  // just before, so the final "active" shows that this call took effect.
  ASSERT_TRUE(ResumeDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev),
                           "device:x"));  // internal callers pass
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "active");
}

TEST_F(DevicesTest, LiveCert) {
  // Read once and used both for the table and for the guard. A second reading would be later, and
  // the row that expires exactly now would no longer test the boundary.
  const Time now = Clock(core);
  struct Case {
    std::string_view name;
    std::string_view state;
    Time not_after;
    bool live;
  };
  // A certificate counts as live while its expiry is strictly after now and it isn't revoked. With
  // an expiry equal to now it is already dead, while a superseded one with an hour left still
  // counts.
  const std::vector<Case> cases = {
      {"expires exactly now", "live", now, false},
      {"superseded, unexpired", "superseded", now + std::chrono::hours(1), true},
      {"revoked, unexpired", "revoked", now + std::chrono::hours(1), false},
      {"expired", "live", now - std::chrono::seconds(1), false},
  };
  for (const Case& tc : cases) {
    std::string dev = SeedDevice(ParsedOrg(org), "d");
    // The expiry argument is spliced in as an SQL expression, as in "now() + interval '3 days'"
    // elsewhere, so a literal time has to bring its own quotes.
    SeedCert(ParsedDevice(dev), tc.state, fmt::format("'{}'", FormatRFC3339Nano(tc.not_after)));
    korvel::Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> korvel::Status {
      auto d = GetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev));
      if (!d) return Fail(d.error());
      return liveCert(ctx, tx, *d, now);
    });
    // liveCert is a guard, so success means it found no live certificate. The rows with live set
    // to true are the ones that must fail.
    if (!tc.live) {
      EXPECT_TRUE(st) << tc.name << ": " << Err(st);
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: device {} holds a live cert until {}: never forget "
                          "a device with a live cert",
                          dev, FormatRFC3339(tc.not_after)));
  }
}

// Decommission works in a transaction the caller already holds, and takes neither an org nor an
// actor. It blocks certificates and holds leases, and leaves the bookkeeping to its caller.
TEST_F(DevicesTest, DecommissionInTheCallersTransaction) {
  std::string dev = SeedDevice(ParsedOrg(org), "old");
  std::string fp = SeedCert(ParsedDevice(dev), "live");
  SeedBlock(fp, "tags-removed");
  SeedLease(ParsedDevice(dev), "fd00::c1");
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
  const Time now = Clock(core);
  ASSERT_TRUE(core.DB->InOrg(
      ctx, org, [&](store::Tx& tx) { return Decommission(ctx, tx, ParsedDevice(dev), now); }));
  EXPECT_EQ(DevStatus(ParsedDevice(dev)), "decommissioned");
  // Like a revoke, a decommission replaces the earlier "tags-removed" reason with its own.
  EXPECT_EQ(Reason(fp), "decommissioned");
  EXPECT_EQ(CertState(fp), "revoked");
  // The lease is kept and held, where a denied join has its leases deleted.
  EXPECT_EQ(
      Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until IS NOT NULL", dev)),
      1);
  ExpectUntouched(gen, lines);  // the caller bumps and audits
}

// device set: an org with its four zones (default "user"), a few listed
// tags, and a recorder in the relay address slot.
class SetDeviceTest : public testing::DeviceRowsFixture {
 protected:
  void SetUp() override {
    DeviceRowsFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one must
    // check before it seeds anything.
    if (IsSkipped() || HasFatalFailure()) return;
    SeedNewOrgZones(ParsedOrg(org));
    // The setting is stored as JSON, hence the quotes inside the string. This zone is what an
    // empty zone in a request turns into.
    SetSetting(ParsedOrg(org), "default_zone", "\"user\"");
    SeedTag(ParsedOrg(org), "desks", true);
    SeedTag(ParsedOrg(org), "lab", true);
    SeedTag(ParsedOrg(org), "servers", false);
    core::ports::testing::FakeEdge(core).SetSiteRelayPublic =
        [this](const Context&, store::Tx&, const OrgID& o, std::string_view value,
               const DeviceID& dev) -> Status {
      // Notes the org, device and value of the call, so tests can check what reached the slot and,
      // after a refusal, that nothing did.
      relay_calls.push_back(fmt::format("{} {} {}", o, dev, value));
      return Ok();
    };
  }
  // An endpoint in zone user with the tags (a text[] body).
  std::string Endpoint(std::string_view tags = "") {
    std::string dev = SeedDevice(ParsedOrg(org), "d");
    PlaceDevice(ParsedDevice(dev), "user", tags);
    return dev;
  }
  // Puts the columns SetDevice can change into one line for comparison. concat_ws drops nulls, so
  // the nullable site and ring become "-" to keep nine fields in place. A plain endpoint reads "{}
  // | user | default | {} | d | false | false | - | -".
  std::string Row(const std::string& dev) {
    return Value(fmt::format(
        "SELECT concat_ws(' | ', groups::text, zone, posture, profiles::text, name, "
        "tls_serving::text, allow_rekey::text, coalesce(site_id, '-'), coalesce(ring, '-')) FROM "
        "devices WHERE id = '{}'",
        dev));
  }

  std::vector<std::string> relay_calls;
};

// Only a name: no tag lock (a held tag row doesn't block it), no
// membership check, every column written back as it was.
TEST_F(SetDeviceTest, NameOnlyRewritesTheRestUnchanged) {
  std::string dev = Endpoint("desks,korvel:share:grt_01");
  // Moves ring and tls_serving to values a new row wouldn't have, so a write that reset them
  // instead of keeping them would show up.
  Sql(fmt::format("UPDATE devices SET ring = 'early', tls_serving = true WHERE id = '{}'", dev));
  std::string before = Row(dev);
  int64_t gen = Gen(ParsedOrg(org));

  // A connection of its own holds the lock on the "desks" row, so a SetDevice that tried to lock
  // its tags would have to wait for it.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << Err(holder);
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT 1 FROM groups WHERE org_id = '{}' AND name = 'desks' FOR "
                       "UPDATE",
                       org)));
  // Runs on another thread because this one must stay free to end the holder's transaction.
  auto set = std::async(std::launch::async, [&] {
    return SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1",
                     {.ActorRole = CallerRoleOf("admin"), .name = "renamed"});
  });
  // The result is only noted here and checked after the COMMIT. If the set were waiting on the
  // lock, calling get() before the release would hang the test instead of failing it.
  bool waited = set.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  Status st = set.get();
  EXPECT_FALSE(waited) << "a name-only set waited on a tag row";
  ASSERT_TRUE(st) << Err(st);

  std::string want = before;
  // Searches with the bars on both sides, seven characters in all, so that the "d" of "desks" or
  // another field can't match.
  want.replace(want.find(" | d | "), 7, " | renamed | ");
  EXPECT_EQ(Row(dev), want);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(device.set {"name": "renamed"})");
  EXPECT_TRUE(Notices().empty());
}

// New tags are stored in the order given, followed by the system names.
TEST_F(SetDeviceTest, TagsKeepTheSystemNames) {
  std::string dev = Endpoint("korvel:share:grt_01,desks,korvel:partner-picks");
  ASSERT_TRUE(SetDevice(
      core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1",
      {.ActorRole = CallerRoleOf("owner"), .groups = std::vector<std::string>{"lab", "servers"}}));
  EXPECT_EQ(Value(fmt::format("SELECT groups::text FROM devices WHERE id = '{}'", dev)),
            "{lab,servers,korvel:share:grt_01,korvel:partner-picks}");
  // An empty list isn't the same as an unset one: it removes the ordinary tags and is audited as
  // [], while an unset list leaves the tags alone. The system names survive both calls.
  ASSERT_TRUE(
      SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1",
                {.ActorRole = CallerRoleOf("owner"), .groups = std::vector<std::string>{}}));
  EXPECT_EQ(Value(fmt::format("SELECT groups::text FROM devices WHERE id = '{}'", dev)),
            "{korvel:share:grt_01,korvel:partner-picks}");
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(device.set {"groups": []})");
}

TEST_F(SetDeviceTest, Refusals) {
  using Opt = std::optional<std::string>;
  using Tags = std::optional<std::vector<std::string>>;
  std::string site_a = SeedSite(ParsedOrg(org), "north"),
              site_b = SeedSite(ParsedOrg(org), "south");
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::function<void(const std::string&)> setup;  // may be empty
    DeviceSet req;
    std::string want;  // {} is the device id
  };
  // Some cases break several rules to fix the order of the checks. The first has a tag, a ring and
  // an address a Tech may not set, and must get the ring's message. The reserved "relay" tag must
  // be reported as reserved, not as unlisted.
  const std::vector<Case> cases = {
      {"a Tech's ring, follow too, before anything else",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("tech"),
        .groups = Tags{{"nope"}},
        .ring = Opt{"follow"},
        .public_ = Opt{"x"}},
       "refused by policy: a device's update ring is the Admin's (decision 205)"},
      {"an empty role is restricted",
       "relay",
       nullptr,
       {.public_ = Opt{"198.51.100.1:4242"}},
       "refused by policy: a site relay's public address is the Admin's (decision 394)"},
      {"a public address on an endpoint",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("admin"), .public_ = Opt{"198.51.100.1:4242"}},
       "refused by policy: only a site relay declares a public address; {} is a endpoint"},
      {"a hosted relay, even for the operator",
       "relay",
       [this](const std::string& d) { HostElsewhere(ParsedDevice(d)); },
       {.ActorRole = CallerRoleOf("operator"), .public_ = Opt{""}},
       "refused by policy: {} is a hosted relay: peers reach it at its edge host's declared "
       "address"},
      {"a Tech's tag Techs may not apply",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("tech"), .groups = Tags{{"desks", "servers"}}},
       "refused by policy: a Tech moves devices only between tags Techs may apply; \"servers\" "
       "isn't one (decisions 205, 443)"},
      {"a Tech's current system name counts not, its current tag does",
       "endpoint",
       [this](const std::string& d) {
         // The system name comes first, yet the refusal names "servers", so the system name was
         // passed over. Moving to "desks" is allowed in itself; taking the device out of "servers"
         // is what a Tech may not do.
         PlaceDevice(ParsedDevice(d), "user", "korvel:share:grt_01,servers");
       },
       {.ActorRole = CallerRoleOf("tech"), .groups = Tags{{"desks"}}},
       "refused by policy: a Tech moves devices only between tags Techs may apply; \"servers\" "
       "isn't one (decisions 205, 443)"},
      {"a reserved tag before the list is asked",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("admin"), .groups = Tags{{"desks", "relay"}}},
       "refused by policy: group \"relay\" is reserved"},
      {"an unknown zone",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("admin"), .zone = Opt{"attic"}},
       "refused by policy: the org has no zone \"attic\""},
      {"a site on an endpoint",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("admin"), .site = Opt{"north"}},
       "refused by policy: only a gateway is in a site: a endpoint is on the org's overlay "
       "wherever it is (decision 237)"},
      {"a gateway moving site",
       "gateway",
       [&](const std::string& d) {
         // Starts the gateway in north while the request names south. Naming its present site
         // again is accepted, as SitesRingsFlagsAndProfiles shows.
         Sql(fmt::format("UPDATE devices SET site_id = '{}' WHERE id = '{}'", site_a, d));
       },
       {.ActorRole = CallerRoleOf("admin"), .site = Opt{site_b}},
       "refused by policy: a gateway changes site only by re-enrolling with an infra code for the "
       "new site"},
      {"a gateway leaving its site",
       "gateway",
       [&](const std::string& d) {
         // Clearing the site counts as a move for a gateway, although the same empty value is
         // accepted for an endpoint.
         Sql(fmt::format("UPDATE devices SET site_id = '{}' WHERE id = '{}'", site_a, d));
       },
       {.ActorRole = CallerRoleOf("admin"), .site = Opt{""}},
       "refused by policy: a gateway changes site only by re-enrolling with an infra code for the "
       "new site"},
      {"a ring outside the four",
       "endpoint",
       nullptr,
       {.ActorRole = CallerRoleOf("admin"), .ring = Opt{"weekly"}},
       "refused by policy: ring \"weekly\": canary, early, main or late (default is accepted as "
       "main)"},
  };
  for (const Case& tc : cases) {
    std::string dev = SeedDevice(ParsedOrg(org), "d", tc.kind);
    // Comes before setup because a case may place the device again with tags of its own.
    PlaceDevice(ParsedDevice(dev), "user");
    if (tc.setup) tc.setup(dev);
    std::string before = Row(dev);
    int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
    relay_calls.clear();
    Status st = SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1", tc.req);
    ASSERT_FALSE(st) << tc.name;
    // The expected text is picked at run time, so fmt::runtime is needed in place of fmt's
    // compile-time check. Texts without {} simply ignore the device id.
    EXPECT_EQ(st.error().text(), fmt::format(fmt::runtime(tc.want), dev)) << tc.name;
    EXPECT_EQ(Row(dev), before) << tc.name;
    EXPECT_TRUE(relay_calls.empty()) << tc.name;
    ExpectUntouched(gen, lines);
  }
  EXPECT_TRUE(Notices().empty());
}

// The hint names the way out when the org has no tag Techs may apply.
TEST_F(SetDeviceTest, TechTagHintWithoutAnyTechTag) {
  Sql(fmt::format("UPDATE groups SET techs_may_apply = false WHERE org_id = '{}'", org));
  std::string dev = Endpoint();
  // Calls as "viewer", which is restricted as a Tech like any role that isn't Owner, Admin or
  // operator. "desks" exists but no longer lets Techs apply it, so the refusal gains the hint that
  // Refusals doesn't see.
  Status st =
      SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:t1",
                {.ActorRole = CallerRoleOf("viewer"), .groups = std::vector<std::string>{"desks"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "refused by policy: a Tech moves devices only between tags Techs may apply; "
            "\"desks\" isn't one (decisions 205, 443); no tag here lets Techs apply it: an Admin "
            "runs `korvel group create --name <tag> --techs`");
}

TEST_F(SetDeviceTest, RelayAddressGoesToTheSlot) {
  std::string relay = SeedDevice(ParsedOrg(org), "r", "relay");
  ASSERT_TRUE(
      SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(relay), "user:u1",
                {.ActorRole = CallerRoleOf("admin"), .public_ = std::string("198.51.100.1:4242")}));
  EXPECT_EQ(relay_calls, (std::vector<std::string>{org + " " + relay + " 198.51.100.1:4242"}));
  // The audit key is "public" although the field is public_, as public is a C++ keyword.
  EXPECT_EQ(LastAudit(ParsedOrg(org)), R"(device.set {"public": "198.51.100.1:4242"})");

  // Without the edge subsystem the slot refuses before anything is written.
  core::ports::testing::FakeEdge(core).SetSiteRelayPublic =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::SetSiteRelayPublic);
  int64_t gen = Gen(ParsedOrg(org)), lines = AuditLines(ParsedOrg(org));
  // Sends a new name along with the address, so the name check below shows that the slot's refusal
  // stops the whole request and not just the address.
  Status st =
      SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(relay), "user:u1",
                {.ActorRole = CallerRoleOf("admin"), .name = "r2", .public_ = std::string("")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), NotBuilt("setSiteRelayPublic").text());
  EXPECT_EQ(Value(fmt::format("SELECT name FROM devices WHERE id = '{}'", relay)), "r");
  ExpectUntouched(gen, lines);
}

TEST_F(SetDeviceTest, SitesRingsFlagsAndProfiles) {
  std::string site = SeedSite(ParsedOrg(org), "north");
  std::string gateway = SeedDevice(ParsedOrg(org), "gw", "gateway");
  Sql(fmt::format("UPDATE devices SET site_id = '{}', ring = 'late' WHERE id = '{}'", site,
                  gateway));
  std::string ep = Endpoint();
  // Puts the endpoint in a site through SQL, because SetDevice refuses to place one there. The
  // doubled braces are fmt's escape and store the array {web}.
  Sql(
      fmt::format("UPDATE devices SET site_id = '{}', ring = 'late', profiles = '{{web}}', zone "
                  "= 'resource-internal' WHERE id = '{}'",
                  site, ep));
  struct Case {
    std::string_view name;
    std::string dev;
    DeviceSet req;
    std::string want;  // Row()
  };
  // The first two cases share the gateway and run in order: its ring goes from late to main by way
  // of "default", then to null by way of "follow". In the third, the empty zone becomes "user" and
  // the ring, which wasn't sent, stays late.
  const std::vector<Case> cases = {
      {"the gateway's own site again, by its slug; ring default",
       gateway,
       {.ActorRole = CallerRoleOf("admin"),
        .site = std::string("north"),
        .ring = std::string("default")},
       fmt::format("{{}} | default | default | {{}} | gw | false | false | {} | main", site)},
      {"follow clears the ring; flags set",
       gateway,
       {.ActorRole = CallerRoleOf("admin"),
        .tls_serving = true,
        .allow_rekey = true,
        .ring = std::string("follow")},
       fmt::format("{{}} | default | default | {{}} | gw | true | true | {} | -", site)},
      {"an empty site clears an endpoint's; empty profiles check the zone again",
       ep,
       {.ActorRole = CallerRoleOf("admin"),
        .zone = std::string(""),
        .profiles = std::vector<std::string>{},
        .site = std::string("")},
       "{} | user | default | {} | d | false | false | - | late"},
  };
  for (const Case& tc : cases) {
    Status st = SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(tc.dev), "user:u1", tc.req);
    ASSERT_TRUE(st) << tc.name << ": " << Err(st);
    EXPECT_EQ(Row(tc.dev), tc.want) << tc.name;
  }
}

// The membership guard's notice goes out after the commit, never on a dry
// run; a Tech is refused a tag an egress scope uses.
TEST_F(SetDeviceTest, MembershipNotices) {
  SeedEgress(ParsedOrg(org), "out", R"({"ips": [], "groups": ["lab"]})");
  std::string dev = Endpoint("desks");
  // Used for both the dry run and the real call, so the difference in outcome comes from the
  // context alone.
  DeviceSet into{.ActorRole = CallerRoleOf("admin"),
                 .groups = std::vector<std::string>{"desks", "lab"}};

  // A dry run reports success like a real one, so the empty notices and the unchanged tags are
  // what prove that nothing was kept.
  ASSERT_TRUE(
      SetDevice(core, store::WithDryRun(ctx), ParsedOrg(org), ParsedDevice(dev), "user:u1", into));
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Value(fmt::format("SELECT groups::text FROM devices WHERE id = '{}'", dev)), "{desks}");

  // "lab" lets Techs apply it in this fixture, so the refusal is due to the egress scope that uses
  // the tag and not to the tag's own setting.
  Status tech = SetDevice(
      core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:t1",
      {.ActorRole = CallerRoleOf("tech"), .groups = std::vector<std::string>{"desks", "lab"}});
  ASSERT_FALSE(tech);
  EXPECT_TRUE(Is(tech.error(), kErrRefused)) << Err(tech);
  EXPECT_TRUE(Notices().empty());

  ASSERT_TRUE(SetDevice(core, ctx, ParsedOrg(org), ParsedDevice(dev), "user:u1", into));
  std::vector<testing::Notice> got = Notices();
  // One notice for a request with two tags: the device was already in "desks", so only "lab" is a
  // change. The assertion is fatal because got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "tag-membership-change");
  EXPECT_EQ(
      got[0].msg,
      fmt::format("user:u1 put {} into the tag lab, which the egress scope of out uses", dev));
}

}  // namespace
}  // namespace korvel::core
