// The TLS issuer against pebble, whose dns-01 checks go to a real PowerDNS,
// over the control database: certificates ordered for stored requests,
// stored with their audit and generation, left alone while current, renewed
// when forced, ordered anew for a new key, revoked when the device leaves;
// the zone held after a refused wildcard; the caps and holds at their
// edges; and a silent authority that doesn't hold the pass.
#include "names/issuer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "acme/order.h"
#include "acme/test_pebble.h"
#include "base/test_ids.h"
#include "core/docs/test_tls_cert.h"
#include "core/docs/tls.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/dns_config.h"
#include "crypto/pem.h"
#include "dnsauth/powerdns.h"
#include "dnsauth/testing/pdns.h"
#include "net/server.h"
#include "protocol/tls.h"
#include "store/db/names.h"

namespace korvel::names {
namespace {

namespace db = store::db;

class IssuerTest : public core::testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core.DNS = std::make_shared<core::DNSConfig>();
    core.DNS->Suffix = "mesh.example";
    core.Now = [this] { return clock; };
    issuer.ACME.Now = [this] { return clock; };
    core::ports::testing::FakeIntegrations(core).RevokeTLS =
        [this](const Context& ctx, std::string_view org, std::string_view pem, bool compromised) {
          revokes.push_back(compromised);
          return issuer.Revoke(ctx, org, pem, compromised);
        };
  }

  // PowerDNS and pebble, with the publisher writing each challenge label's
  // values into the zone there (wrong ones at the labels in `spoil`).
  void StartAuthority() {
    auto p = dnsauth::testing::PowerDNSServer::Start();
    if (!p) {
      if (std::getenv("CI")) FAIL() << p.error().text();
      GTEST_SKIP() << p.error().text();
    }
    pdns = std::move(*p);
    backend = std::make_shared<dnsauth::PowerDNS>(
        dnsauth::PowerDNS::Options{.URL = pdns->api_url, .Key = pdns->api_key});
    pebble.Start(fmt::format("127.0.0.1:{}", pdns->dns_port));
    if (IsSkipped() || HasFatalFailure()) return;
    issuer.ACME.Directory = pebble.directory;
    issuer.ACME.HTTP = std::shared_ptr<const net::HttpClient>(std::move(pebble.http));
    core.DNS->Publisher = std::make_shared<ChallengeTXT>(*this);
  }

  // An org with its zone row and the zone in PowerDNS.
  std::string OrgWithZone() {
    OrgID org = SeedOrg();
    Sql(fmt::format("INSERT INTO zones (org_id, zone) VALUES ('{}', '{}')", org, ZoneOf(org)));
    if (backend) {
      EXPECT_TRUE(backend->EnsureZone(ctx, ZoneOf(org), {"ns1.mesh.example"}));
    }
    return org.Text();
  }
  std::string ZoneOf(std::string_view org) { return HandleOf(ParsedOrg(org)) + ".mesh.example"; }

  // A TLS-serving device whose request (with a fresh key) is stored.
  std::string Serving(const std::string& org) {
    std::string id = SeedDevice(ParsedOrg(org), "d");
    Sql(fmt::format("UPDATE devices SET tls_serving = true WHERE id = '{}'", id));
    (void)NewKey(org, id);
    return id;
  }
  protocol::TLSKey NewKey(const std::string& org, const std::string& dev) {
    protocol::TLSKey key = *protocol::NewTLSKey();
    Bytes der =
        *protocol::NewTLSCSR(key, core::tlsNames(ParsedOrg(org), ParsedDevice(dev), ZoneOf(org)));
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::UpsertTLSCSR(ctx, tx,
                              {.org_id = ParsedOrg(org),
                               .device_id = dev,
                               .zone = ZoneOf(org),
                               .csr = der,
                               .spki_sha256 = *protocol::SPKIHash(key.Public())});
    });
    EXPECT_TRUE(st) << st.error().text();
    return key;
  }
  // A bundle row made by SQL: new or renewal, created hours ago.
  void Bundle(std::string_view org, bool renewal, int hours_ago) {
    const std::string dev = SeedDevice(ParsedOrg(org), "x");
    Sql(fmt::format(
        "INSERT INTO tls_bundles (org_id, device_id, zone, label, fp, cert_pem, not_after, "
        "spki_sha256, order_url, renewal, created_at) VALUES ('{}', '{}', 'z', 'l', '{}', 'p', "
        "now() + interval '60 days', '{}', 'o', {}, now() - interval '{} hours')",
        org, dev, HexEncode(RandomBytes(32)), HexEncode(RandomBytes(32)), renewal, hours_ago));
  }
  std::string Key(std::string_view org, const std::string& dev) { return dev + " " + ZoneOf(org); }

  // Writes each challenge label's values into the zone in PowerDNS, a
  // wrong one at the labels in `spoil`.
  class ChallengeTXT final : public core::NoDNSPublisher {
   public:
    explicit ChallengeTXT(IssuerTest& t) : t_(t) {}

   private:
    Status txtAdd(const Context& ctx, const OrgID&, const core::TXTValue& txt) const override {
      return write(ctx, txt.zone, txt.label, txt.value, true);
    }
    Status txtRemove(const Context& ctx, const OrgID&, const core::TXTValue& txt) const override {
      return write(ctx, txt.zone, txt.label, txt.value, false);
    }
    Status write(const Context& ctx, std::string_view zone, std::string_view label,
                 std::string_view value, bool add) const {
      std::lock_guard l(t_.mu);
      std::set<std::string>& held = t_.txt[std::string(label)];
      std::string v(value);
      if (t_.spoil.contains(std::string(label))) v = "spoiled";
      if (add)
        held.insert(v);
      else
        held.erase(v);
      return t_.backend->SetRRSet(ctx, zone, label, "TXT", 60, {held.begin(), held.end()});
    }
    IssuerTest& t_;
  };

  Time clock = std::chrono::floor<std::chrono::seconds>(korvel::Now());
  TLSIssuer issuer{ACME{.Core = core}};
  std::unique_ptr<dnsauth::testing::PowerDNSServer> pdns;
  std::shared_ptr<dnsauth::PowerDNS> backend;
  acme::testing::Pebble pebble;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> txt;
  std::set<std::string> spoil;
  std::vector<bool> revokes;
};

TEST_F(IssuerTest, IssueKeepRenewReissueRevoke) {
  StartAuthority();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = OrgWithZone();
  const std::string dev = Serving(org);
  const std::string other_org = OrgWithZone();
  const std::string other = Serving(other_org);
  const int64_t gen = Gen(ParsedOrg(org));

  // The first pass orders both orgs' certificates.
  TLSPass first = issuer.reconcileAll(ctx, false);
  ASSERT_TRUE(first.err) << first.err.error().text();
  EXPECT_EQ(first.result.issued, (std::vector<std::string>{Key(org, dev), Key(other_org, other)}))
      << json::Marshal(first.result);
  EXPECT_TRUE(first.result.failed.empty()) << json::Marshal(first.result);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "tls.issue " + dev);
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'renewal' FROM audit WHERE org_id = '{}' AND "
                              "verb = 'tls.issue'",
                              org)),
            "false");
  // The bundle carries the request's key, the label and exactly the names.
  db::TlsBundle b;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    b = KORVEL_TRY(db::LatestTLSBundles(ctx, tx, tx.Org())).at(0);
    return Ok();
  }));
  EXPECT_TRUE(
      core::ChainNames(b.cert_pem, core::tlsNames(ParsedOrg(org), ParsedDevice(dev), ZoneOf(org))));
  EXPECT_EQ(b.label, protocol::TLSLabel(org, dev, ZoneOf(org)));
  EXPECT_TRUE(b.order_url.starts_with("https://127.0.0.1:")) << b.order_url;
  EXPECT_FALSE(b.renewal);
  // No challenge value stays served.
  for (const auto& [label, values] : txt) EXPECT_TRUE(values.empty()) << label;
  EXPECT_EQ(pdns->Dig("_acme-challenge." + ZoneOf(org), "TXT").value(), "");

  // The account: a SEC 1 key on the zone row, read back by the next use;
  // its audit subject is the URL and no audit line holds the key.
  const std::string account = Value(fmt::format(
      "SELECT acme_account || ' ' || acme_account_url FROM zones WHERE org_id = '{}'", org));
  EXPECT_TRUE(account.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << account;
  const std::string url = account.substr(account.rfind(' ') + 1);
  EXPECT_EQ(Value(fmt::format("SELECT subject FROM audit WHERE org_id = '{}' AND verb = "
                              "'zone.acme.account'",
                              org)),
            url);
  EXPECT_EQ(Count("FROM audit WHERE detail::text LIKE '%PRIVATE KEY%' OR subject LIKE "
                  "'%PRIVATE KEY%'"),
            0);
  auto again = issuer.ACME.Account(ctx, org);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->KID, url);

  // Current, with nothing due (pebble's certificates last for years and it
  // offers no ARI, so the 30-day rule decides): nothing is ordered, with or
  // without renewal checks.
  for (bool checks : {false, true}) {
    TLSPass quiet = issuer.reconcileOrg(ctx, org, "", false, checks, "system:tls-renew");
    ASSERT_TRUE(quiet.err);
    EXPECT_TRUE(quiet.result.empty()) << json::Marshal(quiet.result);
  }
  // Forced: a renewal for the same key and names.
  TLSPass forced = issuer.ReconcileOrg(ctx, org, dev, true, "operator:local");
  ASSERT_TRUE(forced.err);
  EXPECT_EQ(forced.result.renewed, std::vector<std::string>{Key(org, dev)});
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || (detail->>'renewal')"),
            "operator:local tls.issue true");
  // A new key: a new certificate, counted against the cap.
  (void)NewKey(org, dev);
  TLSPass rekeyed = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  ASSERT_TRUE(rekeyed.err);
  EXPECT_EQ(rekeyed.result.issued, std::vector<std::string>{Key(org, dev)});
  EXPECT_EQ(Count(fmt::format("FROM tls_bundles WHERE org_id = '{}' AND NOT renewal", org)), 2);

  // The device is revoked: its live certificates are revoked once in the
  // pass, with reason 1, and its requests and bundles go.
  Sql(fmt::format("UPDATE devices SET status = 'revoked' WHERE id = '{}'", dev));
  TLSPass gone = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  ASSERT_TRUE(gone.err);
  EXPECT_TRUE(gone.result.failed.empty()) << json::Marshal(gone.result);
  EXPECT_EQ(revokes, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(Count(fmt::format("FROM tls_bundles WHERE org_id = '{}'", org)), 0);
  EXPECT_EQ(Count(fmt::format("FROM tls_csrs WHERE org_id = '{}'", org)), 0);
  // A text without a certificate is refused before the account is read.
  Status no_cert = issuer.Revoke(ctx, other_org, "no certificate", false);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().text(), "acme: empty chain");

  // A device that left with reason other than revocation: reason 5.
  Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", other));
  revokes.clear();
  TLSPass left = issuer.reconcileOrg(ctx, other_org, "", false, false, "system:tls-renew");
  ASSERT_TRUE(left.err);
  EXPECT_EQ(revokes, std::vector<bool>{false});

  // A certificate issued for another key than the stored one is not kept.
  const std::string mismatch = Serving(other_org);
  Sql(fmt::format("UPDATE tls_csrs SET spki_sha256 = repeat('0', 64) WHERE device_id = '{}'",
                  mismatch));
  TLSPass wrong = issuer.reconcileOrg(ctx, other_org, "", false, false, "system:tls-renew");
  EXPECT_EQ(wrong.result.failed[Key(other_org, mismatch)],
            "acme: the issued cert isn't for the device's key")
      << json::Marshal(wrong.result);
  EXPECT_EQ(Count(fmt::format("FROM tls_bundles WHERE device_id = '{}'", mismatch)), 0);
}

// The loop: its first pass is full (a certificate due by the 30-day rule is
// ordered again, here against an authority that can't be reached), the
// pass a kick starts soon after isn't (renewals aren't considered). A
// departed device whose certificates all ended is left alone.
// Requests passed over without any record, not even a hold: a zone the
// device no longer serves, and a request for other names than the device's.
TEST_F(IssuerTest, RequestsPassedOverSilently) {
  const std::string org = OrgWithZone();
  const std::string off = Serving(org);
  (void)issuer.fail(Key(org, off));  // held, which must not show either
  Sql(fmt::format("UPDATE devices SET tls_serving = false WHERE id = '{}'", off));
  const std::string odd = Serving(org);
  protocol::TLSKey key = *protocol::NewTLSKey();
  Bytes der = *protocol::NewTLSCSR(key, {"*." + ZoneOf(org), "x.tls." + ZoneOf(org)});
  Sql(fmt::format("UPDATE tls_csrs SET csr = '\\x{}' WHERE device_id = '{}'", HexEncode(der), odd));
  const int64_t lines = AuditLines(ParsedOrg(org));
  TLSPass pass = issuer.reconcileOrg(ctx, org, "", false, true, "system:tls-renew");
  ASSERT_TRUE(pass.err) << pass.err.error().text();
  EXPECT_TRUE(pass.result.empty()) << json::Marshal(pass.result);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
}

// The splash's certificate for a gated zone: its org gets a zone row when
// it has none (the first account use then registers, here at an authority
// that can't be reached), and without the DNS authority in process the
// order is refused.
TEST_F(IssuerTest, SplashOrders) {
  issuer.ACME.Directory = "http://127.0.0.1:1/dir";
  const OrgID org = SeedOrg();
  core.SplashOrg = HandleOf(org);
  const std::string gated = "g" + HandleOf(org) + ".mesh.example";
  core::ports::testing::FakeIntegrations(core).GatedZones =
      [&](const Context&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{gated};
  };
  Sql(
      fmt::format("INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES "
                  "(sha256(convert_to('{0}', 'UTF8')), 'org_reg', 'zone', 1, "
                  "convert_to('{{\"payload\":{{\"zone\":\"{0}\"}}}}', 'UTF8'), '[]')",
                  gated));
  const std::string dev = SeedDevice(org, "splash", "splash");
  protocol::TLSKey key = *protocol::NewTLSKey();
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::UpsertTLSCSR(
        ctx, tx,
        {.org_id = org,
         .device_id = dev,
         .zone = gated,
         .csr = *protocol::NewTLSCSR(key, core::tlsNames(org, ParsedDevice(dev), gated)),
         .spki_sha256 = *protocol::SPKIHash(key.Public())});
  });
  ASSERT_TRUE(st) << st.error().text();
  const std::string k = dev + " " + gated;

  TLSPass first = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  ASSERT_TRUE(first.err) << first.err.error().text();
  EXPECT_TRUE(first.result.failed[k].starts_with("acme: register: "))
      << json::Marshal(first.result);
  EXPECT_EQ(Value(fmt::format("SELECT zone || ' ' || delegation_state FROM zones WHERE org_id = "
                              "'{}'",
                              org)),
            ZoneOf(org) + " none");

  crypto::PrivateKey account = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  Sql(
      fmt::format("UPDATE zones SET acme_account = '{}', acme_account_url = 'http://x/acct/1' "
                  "WHERE org_id = '{}'",
                  crypto::MarshalECPrivateKeyPEM(account), org));
  clock += std::chrono::minutes(9);
  TLSPass second = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_EQ(second.result.failed[k], "splash certs need Korvel DNS in process (dnsauth)")
      << json::Marshal(second.result);
}

// (A suite of its own: the loop passes over every org of its database.)
class IssuerLoopTest : public IssuerTest {};

TEST_F(IssuerLoopTest, FirstPassFullKickedPassNot) {
  issuer.ACME.Directory = "http://127.0.0.1:1/dir";
  core.DNS->Publisher = std::make_shared<core::NoDNSPublisher>();
  const OrgID org = SeedOrg();
  crypto::PrivateKey account = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  Sql(
      fmt::format("INSERT INTO zones (org_id, zone, acme_account, acme_account_url) VALUES "
                  "('{}', '{}', '{}', 'http://127.0.0.1:1/acct/1')",
                  org, ZoneOf(org), crypto::MarshalECPrivateKeyPEM(account)));
  const protocol::TLSKey ca = *protocol::NewTLSKey();
  auto store = [&](const std::string& dev, const protocol::TLSKey& key, Time end) {
    const std::vector<std::string> names = core::tlsNames(org, ParsedDevice(dev), ZoneOf(org));
    const std::string pem = core::testing::CertPEM(key, ca, names, end);
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::InsertTLSBundle(ctx, tx,
                                 {.org_id = org,
                                  .device_id = dev,
                                  .zone = ZoneOf(org.Text()),
                                  .label = protocol::TLSLabel(org.Text(), dev, ZoneOf(org.Text())),
                                  .fp = core::testing::Fingerprint(pem),
                                  .cert_pem = pem,
                                  .not_after = end,
                                  .spki_sha256 = *protocol::SPKIHash(key.Public()),
                                  .order_url = "https://ca.example/order/1"});
    });
    ASSERT_TRUE(st) << st.error().text();
  };
  const std::string dev = SeedDevice(org, "d");
  Sql(fmt::format("UPDATE devices SET tls_serving = true WHERE id = '{}'", dev));
  store(dev, NewKey(org.Text(), dev), clock + std::chrono::hours(24 * 10));
  const std::string ended = SeedDevice(org, "e");
  store(ended, NewKey(org.Text(), ended), clock - std::chrono::hours(1));
  Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", ended));

  auto [run_ctx, cancel] = ctx.WithCancel();
  int waits = 0;
  std::vector<std::string> lines;
  issuer.Run(
      run_ctx, std::chrono::minutes(10),
      [&](const Context&, std::chrono::steady_clock::time_point until) {
        EXPECT_GT(until, std::chrono::steady_clock::now() + std::chrono::minutes(9));
        if (++waits == 1) return true;  // a kick
        cancel();
        return false;
      },
      [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(waits, 2);
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format("tls: issued [] renewed [] held [] failed map[{}:acme: order: ", Key(org, dev))))
      << lines[0];
  EXPECT_TRUE(revokes.empty());
}

// A refused wildcard holds the zone: the next device of the zone is held,
// a forced pass over all devices still is, a forced pass for one device
// isn't. A refused device name holds only that device.
TEST_F(IssuerTest, RefusedWildcardHoldsTheZone) {
  StartAuthority();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string org = OrgWithZone();
  const std::string a = Serving(org);
  spoil.insert("_acme-challenge");
  TLSPass refused = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  ASSERT_TRUE(refused.err);
  ASSERT_EQ(refused.result.failed.count(Key(org, a)), 1u) << json::Marshal(refused.result);
  EXPECT_TRUE(refused.result.failed[Key(org, a)].starts_with("acme: authorization: acme: "))
      << refused.result.failed[Key(org, a)];
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "tls.fail " + a);
  const std::string held_until = Value(fmt::format(
      "SELECT (detail->>'held_until') || ' ' || (detail->>'zone_held_until') FROM audit WHERE "
      "org_id = '{}' AND verb = 'tls.fail'",
      org));
  EXPECT_EQ(held_until, fmt::format("{0} {0}", FormatRFC3339(clock + std::chrono::minutes(9))));
  for (const auto& [label, values] : txt) EXPECT_TRUE(values.empty()) << label;

  const std::string b = Serving(org);
  spoil.clear();
  TLSPass held = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_EQ(held.result.held, (std::vector<std::string>{Key(org, a), Key(org, b)}));
  TLSPass forced_all = issuer.reconcileOrg(ctx, org, "", true, true, "operator:local");
  EXPECT_EQ(forced_all.result.held, (std::vector<std::string>{Key(org, a), Key(org, b)}));
  TLSPass forced_one = issuer.ReconcileOrg(ctx, org, b, true, "operator:local");
  ASSERT_TRUE(forced_one.err);
  EXPECT_EQ(forced_one.result.issued, std::vector<std::string>{Key(org, b)})
      << json::Marshal(forced_one.result);
  // That success cleared the zone's hold; a's own hold still stands.
  TLSPass after = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_EQ(after.result.held, std::vector<std::string>{Key(org, a)});

  // A refused device name fails the device without the zone.
  const std::string c = Serving(org);
  spoil.insert("_acme-challenge." + protocol::TLSLabel(org, c, ZoneOf(org)) + ".tls");
  TLSPass one = issuer.ReconcileOrg(ctx, org, c, false, "system:tls-renew");
  ASSERT_EQ(one.result.failed.count(Key(org, c)), 1u) << json::Marshal(one.result);
  EXPECT_EQ(Value(fmt::format("SELECT coalesce(detail->>'zone_held_until', 'none') FROM audit "
                              "WHERE org_id = '{}' AND verb = 'tls.fail' ORDER BY id DESC LIMIT 1",
                              org)),
            "none");
}

// Holds: 9, 18, 36, then 60 minutes; held strictly before the hold's end;
// one success clears the count.
TEST_F(IssuerTest, Holds) {
  const Time t0 = clock;
  const std::vector<int> minutes{9, 18, 36, 60, 60};
  for (int m : minutes) {
    Time until = issuer.fail("k");
    EXPECT_EQ(until, clock + std::chrono::minutes(m));
    EXPECT_TRUE(issuer.backingOff("k"));
    clock = until - std::chrono::seconds(1);
    EXPECT_TRUE(issuer.backingOff("k"));
    clock = until;
    EXPECT_FALSE(issuer.backingOff("k"));
  }
  EXPECT_FALSE(issuer.backingOff("other"));
  issuer.succeed("k");
  EXPECT_FALSE(issuer.backingOff("k"));
  EXPECT_EQ(issuer.fail("k"), clock + std::chrono::minutes(9));
  EXPECT_GT(clock, t0);
}

// The caps count new certificates only: per org in the database (5 by
// default, renewals and rows older than a day left out), per process in
// memory (10 by default, for 24 hours).
TEST_F(IssuerTest, CapsAtTheirEdges) {
  const OrgID org = SeedOrg();
  for (int i = 0; i < 4; ++i) Bundle(org, false, 1);
  Bundle(org, true, 1);
  Bundle(org, false, 25);
  EXPECT_TRUE(issuer.allowNew(ctx, org));
  Bundle(org, false, 23);
  EXPECT_FALSE(issuer.allowNew(ctx, org));
  issuer.MaxNewPerOrgPerDay = 6;
  EXPECT_TRUE(issuer.allowNew(ctx, org));

  const OrgID fresh = SeedOrg();
  for (int i = 0; i < 9; ++i) issuer.recordNew();
  EXPECT_TRUE(issuer.allowNew(ctx, fresh));
  issuer.recordNew();
  EXPECT_FALSE(issuer.allowNew(ctx, fresh));
  clock += std::chrono::hours(24) - std::chrono::seconds(1);
  EXPECT_FALSE(issuer.allowNew(ctx, fresh));
  clock += std::chrono::seconds(1);
  EXPECT_TRUE(issuer.allowNew(ctx, fresh));
}

// An authority that never answers: the order's deadline ends the pass, the
// failure is recorded and held, and the run lock is free again.
TEST_F(IssuerTest, SilentAuthorityDoesNotHoldThePass) {
  std::atomic<bool> stop{false};
  net::HttpServer silent(net::ServerOptions{}, [&](const net::Request&) {
    for (int i = 0; i < 300 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return net::MakeResponse(503, "text/plain", "late");
  });
  const std::string base =
      fmt::format("http://127.0.0.1:{}", silent.ListenTcp("127.0.0.1:0").value());
  issuer.ACME.Directory = base + "/dir";
  issuer.OrderDeadline = std::chrono::seconds(1);
  core.DNS->Publisher = std::make_shared<core::NoDNSPublisher>();
  const std::string org = OrgWithZone();
  // A stored account: nothing is sent before the order.
  crypto::PrivateKey key = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  Sql(
      fmt::format("UPDATE zones SET acme_account = '{}', acme_account_url = '{}/acct/1' WHERE "
                  "org_id = '{}'",
                  crypto::MarshalECPrivateKeyPEM(key), base, org));
  const std::string dev = Serving(org);
  const auto start = std::chrono::steady_clock::now();
  TLSPass pass = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(pass.err);
  ASSERT_EQ(pass.result.failed.count(Key(org, dev)), 1u) << json::Marshal(pass.result);
  EXPECT_TRUE(pass.result.failed[Key(org, dev)].starts_with("acme: order: "))
      << pass.result.failed[Key(org, dev)];
  TLSPass next = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_EQ(next.result.held, std::vector<std::string>{Key(org, dev)});
  stop = true;
  silent.Close();
}

// What ends an order before the authority: no publisher; and an account
// that can't be had: no zone row, or a stored key that isn't PEM.
TEST_F(IssuerTest, RefusalsBeforeTheAuthority) {
  const OrgID org = SeedOrg();
  crypto::PrivateKey key = *crypto::PrivateKey::Generate(crypto::KeyType::kP256);
  Sql(
      fmt::format("INSERT INTO zones (org_id, zone, acme_account, acme_account_url) VALUES "
                  "('{}', '{}', '{}', 'https://ca.example/acct/1')",
                  org, ZoneOf(org), crypto::MarshalECPrivateKeyPEM(key)));
  const std::string dev = Serving(org.Text());
  TLSPass pass = issuer.reconcileOrg(ctx, org, "", false, false, "system:tls-renew");
  EXPECT_EQ(pass.result.failed[Key(org, dev)], "no Korvel DNS publish API configured");

  const OrgID bare = SeedOrg();
  auto none = issuer.ACME.Account(ctx, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "refused by policy: the org has no zone yet (korvel org register)");
  Sql(fmt::format("INSERT INTO zones (org_id, zone, acme_account) VALUES ('{}', 'z', 'junk')",
                  bare));
  auto junk = issuer.ACME.Account(ctx, bare);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "acme: stored account key is unreadable");
}

}  // namespace
}  // namespace korvel::names
