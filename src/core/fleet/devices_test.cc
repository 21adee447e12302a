#include "core/fleet/devices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/access/actor_role.h"
#include "core/netpolicy/test_netpolicy_fixture.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::Err;

class DevicesTest : public testing::PolicyRowsFixture {
 protected:
  void SetUp() override {
    PolicyRowsFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    ca = SeedCA(org, "active", "fd00::/48");
  }

  // An issued certificate of the device; expiry as SQL, its fingerprint.
  std::string SeedCert(const std::string& dev, std::string_view state,
                       std::string_view not_after = "now() + interval '1 day'") {
    std::string fp = HexEncode(RandomBytes(32));
    Sql(fmt::format(
        "INSERT INTO issued_certs (fp, org_id, ca_id, device_id, subject_kind, host_pub, networks, "
        "not_before, not_after, issuance_path, state, pem) VALUES ('{}', '{}', '{}', '{}', "
        "'endpoint', '\\x01', '{{fd00::1/128}}', now() - interval '1 day', {}, 'join', '{}', "
        "'pem')",
        fp, org, ca, dev, not_after, state));
    return fp;
  }
  void SeedBlock(std::string_view fp, std::string_view reason) {
    Sql(fmt::format(
        "INSERT INTO blocklist (org_id, fp, reason, cert_not_after) VALUES ('{}', '{}', '{}', "
        "now() + interval '1 day')",
        org, fp, reason));
  }
  // A lease of the device; held_until as SQL (NULL for none).
  void SeedLease(const std::string& dev, std::string_view addr, std::string_view held = "NULL") {
    Sql(fmt::format(
        "INSERT INTO addr_leases (org_id, addr, device_id, purpose, held_until) VALUES ('{}', "
        "'{}', '{}', 'device', {})",
        org, addr, dev, held));
  }
  void SetStatus(const std::string& dev, std::string_view status) {
    Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", status, dev));
  }
  std::string DevStatus(const std::string& dev) {
    return Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev));
  }
  std::string Reason(std::string_view fp) {
    return Value(fmt::format("SELECT reason FROM blocklist WHERE fp = '{}'", fp));
  }
  std::string CertState(std::string_view fp) {
    return Value(fmt::format("SELECT state FROM issued_certs WHERE fp = '{}'", fp));
  }
  // Places the device on an edge host that belongs to another org.
  void HostElsewhere(const std::string& dev) {
    std::string other = SeedOrg();
    std::string host = NewID("dev");
    std::string kid = NewKey();
    Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
        "VALUES ('{1}', '{2}', '{0}', 'relay', '203.0.113.7', 2000, 3000, 4);"
        "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{1}', 2001, '{3}', 'relay');"
        "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, "
        "device_id) VALUES ('{4}', '{3}', '{1}', 'relay', 'hosted', 2001, 'fd00::77', 'img', "
        "'{5}')",
        kid, host, other, org, NewID("plc"), dev));
  }
  // What a refused verb must leave: the same generation and audit lines.
  void ExpectUntouched(int64_t gen, int64_t lines) {
    EXPECT_EQ(Gen(org), gen);
    EXPECT_EQ(AuditLines(org), lines);
  }

  std::string org, ca;
};

TEST_F(DevicesTest, SuspendTwiceRestampsAndKeepsOneEntry) {
  std::string dev = SeedDevice(org, "laptop");
  std::string fp = SeedCert(dev, "live");
  std::string flagged = SeedCert(dev, "live");
  SeedBlock(flagged, "tags-removed");
  Sql(fmt::format("UPDATE devices SET status_at = now() - interval '1 hour' WHERE id = '{}'", dev));
  ASSERT_TRUE(SuspendDevice(core, ctx, org, dev, "user:u1"));
  std::string first = Value(fmt::format("SELECT status_at FROM devices WHERE id = '{}'", dev));
  ASSERT_TRUE(SuspendDevice(core, ctx, org, dev, "user:u1"));
  std::string second = Value(fmt::format("SELECT status_at FROM devices WHERE id = '{}'", dev));
  EXPECT_NE(first, second);
  EXPECT_EQ(DevStatus(dev), "suspended");
  EXPECT_EQ(Count(fmt::format("FROM blocklist WHERE fp = '{}'", fp)), 1);
  EXPECT_EQ(Reason(fp), "suspended");
  EXPECT_EQ(Reason(flagged), "tags-removed");  // a suspension never overwrites
  EXPECT_EQ(CertState(fp), "live");            // a suspension leaves certificate states alone
  EXPECT_EQ(LastAudit(org), "device.suspend {}");
}

TEST_F(DevicesTest, RevokeKeepsEarlierReasonsButReplacesTagsRemoved) {
  std::string dev = SeedDevice(org, "laptop");
  std::string suspended = SeedCert(dev, "live");
  std::string tags_removed = SeedCert(dev, "superseded", "now() + interval '2 hours'");
  std::string fresh = SeedCert(dev, "staged", "now() + interval '3 days'");
  std::string expired = SeedCert(dev, "expired", "now() - interval '1 day'");
  SeedBlock(suspended, "suspended");
  SeedBlock(tags_removed, "tags-removed");
  SeedLease(dev, "fd00::a1");
  SeedLease(dev, "fd00::a2", "now() + interval '2 days'");
  int64_t gen = Gen(org);

  ASSERT_TRUE(RevokeDevice(core, ctx, org, dev, "user:u1")) << "no TLS bundle to retire";
  EXPECT_EQ(DevStatus(dev), "revoked");
  EXPECT_EQ(Reason(suspended), "suspended");
  EXPECT_EQ(Reason(tags_removed), "revoked");
  EXPECT_EQ(Reason(fresh), "revoked");
  EXPECT_EQ(Reason(expired), "revoked");  // expired ones are listed too
  for (const std::string& fp : {suspended, tags_removed, fresh, expired}) {
    EXPECT_EQ(CertState(fp), "revoked") << fp;
  }
  // The unheld lease is held for 30 days; an earlier hold stays.
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until BETWEEN "
                              "now() + interval '29 days' AND now() + interval '31 days'",
                              dev)),
            1);
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until < now() + "
                              "interval '3 days'",
                              dev)),
            1);
  EXPECT_GT(Gen(org), gen);
  EXPECT_EQ(LastAudit(org, "verb || ' ' || subject"), "device.revoke " + dev);
}

// A revoke whose TLS retirement fails stays committed and says so.
TEST_F(DevicesTest, RevokeReportsTheTLSCertStillLive) {
  std::string dev = SeedDevice(org, "web");
  Sql(fmt::format(
      "INSERT INTO tls_bundles (org_id, fp, cert_pem, not_after, zone, device_id, label, "
      "spki_sha256) VALUES ('{}', 'tlsfp1', 'PEM', now() + interval '30 days', 'z.example', '{}', "
      "'web', '{}')",
      org, dev, HexEncode(RandomBytes(32))));
  core.RevokeTLS = [](const Context&, std::string_view, std::string_view, bool key_compromise) {
    EXPECT_TRUE(key_compromise);
    return Status(Fail(Error::New("acme: unavailable")));
  };
  Status st = RevokeDevice(core, ctx, org, dev, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "device revoked, but its TLS cert isn't revoked yet (the tls issuer retries): cert "
            "tlsfp1: acme: unavailable");
  EXPECT_EQ(DevStatus(dev), "revoked");
  EXPECT_EQ(Count(fmt::format("FROM tls_bundles WHERE device_id = '{}'", dev)), 1);
}

// A resumed device is active and would be issued a fresh certificate at its
// next check-in, so a revoked or decommissioned one can't be suspended.
TEST_F(DevicesTest, SuspendRefusesABlockedDevice) {
  for (std::string_view status : {"revoked", "decommissioned"}) {
    std::string dev = SeedDevice(org, "old");
    SetStatus(dev, status);
    std::string fp = SeedCert(dev, "revoked");
    SeedBlock(fp, status == "revoked" ? "revoked" : "decommissioned");
    int64_t gen = Gen(org), lines = AuditLines(org);
    Status st = SuspendDevice(core, ctx, org, dev, "user:u1");
    ASSERT_FALSE(st) << status;
    EXPECT_EQ(st.error().text(),
              fmt::format("refused by policy: device is {}: a revoked or decommissioned device "
                          "stays blocked (`device release` or `device forget` it)",
                          status));
    EXPECT_EQ(DevStatus(dev), status);
    ExpectUntouched(gen, lines);
  }
}

TEST_F(DevicesTest, StatusGates) {
  struct Case {
    std::string_view name;
    std::string_view from;
    std::function<korvel::Status(Core&, const Context&, std::string_view, std::string_view,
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
    std::string dev = SeedDevice(org, "d");
    SetStatus(dev, tc.from);
    int64_t gen = Gen(org), lines = AuditLines(org);
    korvel::Status st = tc.verb(core, ctx, org, dev, "user:u1");
    if (tc.want_status.empty()) {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().text(), tc.refusal) << tc.name;
      EXPECT_EQ(DevStatus(dev), tc.from) << tc.name;
      ExpectUntouched(gen, lines);
    } else {
      ASSERT_TRUE(st) << tc.name << ": " << Err(st);
      EXPECT_EQ(DevStatus(dev), tc.want_status) << tc.name;
      EXPECT_EQ(AuditLines(org), lines + 1) << tc.name;
    }
  }
}

TEST_F(DevicesTest, ApproveLeavesTheSignersApprovalRecord) {
  std::string dev = SeedDevice(org, "d");
  SetStatus(dev, "pending");
  ASSERT_TRUE(ApproveDevice(core, ctx, org, dev, "user:u7"));
  EXPECT_EQ(Value(fmt::format("SELECT kind || ' ' || state || ' ' || requested_by || ' ' || "
                              "decided_by || ' ' || (subject->>'device') || ' ' || "
                              "(id LIKE 'apr_%')::text FROM approvals WHERE org_id = '{}'",
                              org)),
            "device approved user:u7 user:u7 " + dev + " true");
}

TEST_F(DevicesTest, DenyPurgesANeverCertifiedJoin) {
  std::string dev = SeedDevice(org, "newbie");
  SetStatus(dev, "pending");
  SeedLease(dev, "fd00::b1");
  std::string kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", dev));
  ASSERT_TRUE(DenyDevice(core, ctx, org, dev, "user:u1"));
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE id = '{}'", dev)), 0);
  EXPECT_EQ(Count(fmt::format("FROM addr_leases WHERE device_id = '{}'", dev)), 0);
  EXPECT_EQ(Count(fmt::format("FROM blocklist WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(LastAudit(org),
            fmt::format(R"(device.deny {{"kid": "{}", "kind": "endpoint", "name": "newbie", )"
                        R"("hostname": ""}})",
                        kid));

  // One that has held a certificate is revoked, not denied.
  std::string held = SeedDevice(org, "held");
  SetStatus(held, "pending");
  SeedCert(held, "expired", "now() - interval '1 day'");
  int64_t gen = Gen(org), lines = AuditLines(org);
  korvel::Status st = DenyDevice(core, ctx, org, held, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            fmt::format("refused by policy: device {} has held a cert: `device revoke` it instead",
                        held));
  EXPECT_EQ(Count(fmt::format("FROM devices WHERE id = '{}'", held)), 1);
  ExpectUntouched(gen, lines);
}

TEST_F(DevicesTest, MissingDeviceIsNotFound) {
  const std::string missing = NewID("dev");
  EXPECT_TRUE(Is(GetDevice(core, ctx, org, missing).error(), kErrNotFound));
  korvel::Status st = SuspendDevice(core, ctx, org, missing, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotFound));
}

TEST_F(DevicesTest, TechLimits) {
  SeedTag(org, "desks", true);
  SeedTag(org, "servers", false);
  std::string ok = SeedDevice(org, "a");
  PlaceDevice(ok, "user", "desks");
  std::string gateway = SeedDevice(org, "gw", "gateway");
  std::string outside = SeedDevice(org, "b");
  PlaceDevice(outside, "user", "desks,servers");
  std::string system = SeedDevice(org, "c");
  PlaceDevice(system, "user", "desks,korvel:probe");
  for (const std::string& d : {ok, gateway, outside, system}) SetStatus(d, "pending");

  struct Case {
    std::string role;
    std::string dev;
    std::string refusal;  // empty: passes
  };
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
    korvel::Status st = ApproveDevice(core, WithActorRole(ctx, tc.role), org, tc.dev, "user:t1");
    if (tc.refusal.empty()) {
      EXPECT_TRUE(st) << tc.role << " " << tc.dev << ": " << Err(st);
    } else {
      ASSERT_FALSE(st) << tc.role << " " << tc.dev;
      EXPECT_EQ(st.error().text(), tc.refusal);
    }
  }
}

TEST_F(DevicesTest, HostedInstanceIsTheOperators) {
  std::string dev = SeedDevice(org, "relay1", "relay");
  HostElsewhere(dev);
  std::string plain = SeedDevice(org, "relay2", "relay");
  const std::string refusal = fmt::format(
      "refused by policy: {} is a hosted edge instance, operated by the edge host's operator: "
      "contact support (it's re-placed, not revoked or suspended, by its org)",
      dev);
  korvel::Status st = SuspendDevice(core, WithActorRole(ctx, "admin"), org, dev, "user:u1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), refusal);
  EXPECT_EQ(DevStatus(dev), "active");
  EXPECT_TRUE(SuspendDevice(core, WithActorRole(ctx, "admin"), org, plain, "user:u1"));
  EXPECT_TRUE(SuspendDevice(core, WithActorRole(ctx, "operator"), org, dev, "operator:local"));
  ASSERT_TRUE(ResumeDevice(core, ctx, org, dev, "device:x"));  // internal callers pass
  EXPECT_EQ(DevStatus(dev), "active");
}

TEST_F(DevicesTest, LiveCert) {
  const Time now = Clock(core);
  struct Case {
    std::string_view name;
    std::string_view state;
    Time not_after;
    bool live;
  };
  const std::vector<Case> cases = {
      {"expires exactly now", "live", now, false},
      {"superseded, unexpired", "superseded", now + std::chrono::hours(1), true},
      {"revoked, unexpired", "revoked", now + std::chrono::hours(1), false},
      {"expired", "live", now - std::chrono::seconds(1), false},
  };
  for (const Case& tc : cases) {
    std::string dev = SeedDevice(org, "d");
    SeedCert(dev, tc.state, fmt::format("'{}'", FormatRFC3339Nano(tc.not_after)));
    korvel::Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> korvel::Status {
      auto d = GetDevice(core, ctx, org, dev);
      if (!d) return Fail(d.error());
      return liveCert(ctx, tx, *d, now);
    });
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

TEST_F(DevicesTest, DecommissionInTheCallersTransaction) {
  std::string dev = SeedDevice(org, "old");
  std::string fp = SeedCert(dev, "live");
  SeedBlock(fp, "tags-removed");
  SeedLease(dev, "fd00::c1");
  int64_t gen = Gen(org), lines = AuditLines(org);
  const Time now = Clock(core);
  ASSERT_TRUE(
      core.DB->InOrg(ctx, org, [&](store::Tx& tx) { return Decommission(ctx, tx, dev, now); }));
  EXPECT_EQ(DevStatus(dev), "decommissioned");
  EXPECT_EQ(Reason(fp), "decommissioned");
  EXPECT_EQ(CertState(fp), "revoked");
  EXPECT_EQ(
      Count(fmt::format("FROM addr_leases WHERE device_id = '{}' AND held_until IS NOT NULL", dev)),
      1);
  ExpectUntouched(gen, lines);  // the caller bumps and audits
}

}  // namespace
}  // namespace korvel::core
