/*
 * Runs the device TLS functions against the fixture's database, with recording hooks in place of
 * the TLS issuer and the DNS authority. A test seeds an org, its zone and a device by SQL, may
 * plant requests or bundles straight into their tables, and then renders documents into a snapshot
 * or records check-in requests. Results are read back from the snapshot, the tables, the events,
 * the audit lines and the kick count. The fixture and the installed hooks share one Hooks object,
 * so a test sets the gated zones or the error before the call that reads them. The chain name test
 * at the end needs no database.
 */
#include "core/docs/tls.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/docs/test_tls_cert.h"
#include "core/netpolicy/publish.h"
#include "core/org/test_org_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/render/snapshot.h"
#include "core/service/dns_config.h"
#include "crypto/evp.h"
#include "protocol/answers.h"
#include "protocol/zone_domain.h"
#include "store/db/devices.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace {

namespace db = store::db;
using testing::Err;

namespace tls_test {

using testing::CertPEM;
using testing::Fingerprint;

// Each call makes a new key, so a test that sends the same key twice, as RecordOnce does, has to
// keep the first one.
protocol::TLSKey Key() { return std::move(*protocol::NewTLSKey()); }

// This hash is what ties a bundle to a stored request: DocumentChain gives a bundle another key's
// hash to make it miss.
std::string Spki(const protocol::TLSKey& k) { return *protocol::SPKIHash(k.Public()); }

// The base64url text form, as a check-in carries it. StoreCSR takes the raw bytes instead, because
// it writes the table column directly.
std::string CSR(const protocol::TLSKey& k, const std::vector<std::string>& names) {
  return B64UrlEncode(*protocol::NewTLSCSR(k, names));
}

// Whole seconds, as a certificate holds them.
Time In(std::chrono::hours h) {
  // The time is cut before the hours are added: at 10:00:00.7, In(24h) is 10:00:00 the next day.
  // DocumentChain puts the same value in the certificate and in the bundle row, and a fraction
  // would make the two differ. Negative hours give an expiry in the past.
  return std::chrono::floor<std::chrono::seconds>(korvel::Now()) + h;
}

// The recording hooks of the TLS issuer and the DNS authority.
struct Hooks {
  // Atomic because the kick hook counts without taking mu.
  std::atomic<int> kicks{0};
  // Guards gated and gated_err. The GatedZones hook locks it, so a test must release it before
  // calling anything that asks for the gated zones.
  std::mutex mu;
  std::vector<std::string> gated;
  // While set, the hook returns this error and leaves gated unread.
  std::optional<Error> gated_err;
};

// GoogleTest builds a new fixture object for each test, so the kick count starts at zero and the
// gated list empty. SetUp installs both hooks and the DNS suffix again, which lets a test clear or
// replace them without putting them back.
class TLSTest : public testing::OrgFixture {
 protected:
  void SetUp() override {
    OrgFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so this one has
    // to stop by itself before it touches core.
    if (IsSkipped() || HasFatalFailure()) return;
    ports::testing::FakeIntegrations(core).TLSKick = [this] { ++hooks.kicks; };
    ports::testing::FakeIntegrations(core).GatedZones =
        [this](const Context&) -> Result<std::vector<std::string>> {
      std::lock_guard lock(hooks.mu);
      if (hooks.gated_err) return Fail(*hooks.gated_err);
      return hooks.gated;
    };
    // SplashZoneOK judges zones against this suffix, so the zone names that the tests expect to
    // pass all end in it.
    core.DNS = std::make_shared<DNSConfig>();
    core.DNS->Suffix = "mesh.example";
  }

  // An org with its zone row (handle.mesh.example); its id.
  std::string OrgWithZone() {
    OrgID org = SeedOrg();
    Sql(fmt::format("INSERT INTO zones (org_id, zone) VALUES ('{}', '{}.mesh.example')", org,
                    HandleOf(org)));
    return org.Text();
  }
  // Builds the name again from the org's handle instead of reading the row, so its format must
  // stay the same as the one OrgWithZone inserts.
  std::string ZoneOf(const std::string& org) { return HandleOf(ParsedOrg(org)) + ".mesh.example"; }
  // Serving is switched on after the seed, so a device row has to be loaded after this call to
  // show it.
  std::string ServingDevice(const std::string& org, std::string_view kind = "endpoint") {
    std::string id = SeedDevice(ParsedOrg(org), "d", kind);
    Sql(fmt::format("UPDATE devices SET tls_serving = true WHERE id = '{}'", id));
    return id;
  }
  // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. After a
  // failed read the test goes on with a default row.
  db::Org LoadOrg(const std::string& org) {
    db::Org o;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      o = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(org)));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return o;
  }
  db::Device LoadDevice(const std::string& org, const std::string& id) {
    db::Device d;
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      d = KORVEL_TRY(db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(id)}));
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
    return d;
  }
  // Reads only the org and device rows, so Docs starts empty and holds just what the test's own
  // renders append. The rows are copies: a later SQL update needs a new snapshot to be seen.
  Snapshot Snap(const std::string& org, const std::string& dev) {
    Snapshot s;
    s.Org = LoadOrg(org);
    s.Device = LoadDevice(org, dev);
    return s;
  }
  // The renders of a snapshot Snap read, with its rows' ids.
  Status TLS(Snapshot& s, const std::vector<std::string>& caps) {
    return renderTLS(core, ctx, ParsedOrg(s.Org.id), ParsedDevice(s.Device.id), s, caps);
  }
  Status SplashTLS(Snapshot& s) {
    return renderSplashTLS(core, ctx, ParsedOrg(s.Org.id), ParsedDevice(s.Device.id), s);
  }
  // Writes the row without the checks of RecordTLSCSRs, so a test can plant a request that would
  // be refused at check-in. The hash isn't derived from the request; the caller has to pass the
  // one it wants matched.
  void StoreCSR(const std::string& org, const std::string& dev, const std::string& zone,
                const Bytes& der, const std::string& spki) {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::UpsertTLSCSR(
          ctx, tx,
          {.org_id = tx.Org(), .device_id = dev, .zone = zone, .csr = der, .spki_sha256 = spki});
    });
    ASSERT_TRUE(st) << Err(st);
  }
  // Label, fingerprint, expiry and key hash are separate arguments, not read from the certificate,
  // so DocumentChain can spoil one of them at a time and leave the rest matching. The order URL is
  // a placeholder that the tests don't read back.
  void StoreBundle(const std::string& org, const std::string& dev, const std::string& zone,
                   const std::string& label, const std::string& fp, const std::string& pem,
                   Time not_after, const std::string& spki) {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      return db::InsertTLSBundle(ctx, tx,
                                 {.org_id = tx.Org(),
                                  .device_id = dev,
                                  .zone = zone,
                                  .label = label,
                                  .fp = fp,
                                  .cert_pem = pem,
                                  .not_after = not_after,
                                  .spki_sha256 = spki,
                                  .order_url = "https://acme.example/order/1"});
    });
    ASSERT_TRUE(st) << Err(st);
  }
  // A zone statement in the registry naming the zone.
  void RegisterZone(const std::string& zone) {
    // The doubled braces are format escapes: for the zone a.mesh.example the body becomes
    // {"payload":{"zone":"a.mesh.example"}}. The hash is taken over the zone name, which gives
    // different zones different hashes.
    Sql(
        fmt::format("INSERT INTO registry_statements (hash, org_id, type, oseq, body, sigs) VALUES "
                    "(sha256(convert_to('{0}', 'UTF8')), 'org_reg', 'zone', {1}, "
                    "convert_to('{{\"payload\":{{\"zone\":\"{0}\"}}}}', 'UTF8'), '[]')",
                    zone, Serial()));
  }
  // The device's documents of one kind, parsed.
  template <class T>
  std::vector<T> Docs(const Snapshot& s, std::string_view kind) {
    // A document that doesn't decode is reported but still added, so the size that a test compares
    // stays the number of documents of that kind.
    std::vector<T> out;
    for (const Rendered& r : s.Docs) {
      if (Text(r.Kind) != kind) continue;
      EXPECT_EQ(r.Media, "application/json");
      T doc;
      Status st = json::Unmarshal(AsText(r.Content), &doc);
      EXPECT_TRUE(st) << Err(st);
      out.push_back(std::move(doc));
    }
    return out;
  }
  // Returns code and detail of the device's events, oldest first. The rows arrive as one text
  // joined by newlines, so a detail that held a newline would count as two events.
  std::vector<std::string> Events(const std::string& dev) {
    std::string rows = Value(fmt::format(
        "SELECT coalesce(string_agg(code || ' ' || detail, E'\\n' ORDER BY id), '') FROM events "
        "WHERE device_id = '{}'",
        dev));
    std::vector<std::string> out;
    // For "a\nb" the first pass takes "a" and moves to offset 2; the second finds no newline,
    // takes the rest and ends the loop. The empty test keeps a device without events from yielding
    // one empty entry.
    for (size_t at = 0; !rows.empty() && at != std::string::npos;) {
      size_t nl = rows.find('\n', at);
      out.push_back(rows.substr(at, nl == std::string::npos ? nl : nl - at));
      at = nl == std::string::npos ? nl : nl + 1;
    }
    return out;
  }

  Hooks hooks;
};

// Which bundle reaches the "tls" document: only a live one that matches the
// stored request's key, the device's label and exactly the two names; of
// two live ones the later expiry.
TEST_F(TLSTest, DocumentChain) {
  const protocol::TLSKey ca = Key();
  struct BundleSpec {
    std::string name;
    bool other_key = false;
    bool other_label = false;
    bool third_name = false;
    int hours = 24 * 30;  // expiry from now
  };
  struct Case {
    std::string what;
    std::vector<BundleSpec> bundles;
    bool csr = true;
    std::string want;  // the bundle's name; empty: zone and names alone
  };
  const std::vector<Case> cases = {
      {"no request yet", {}, false, ""},
      {"a request, no bundle", {}, true, ""},
      {"a matching bundle", {{.name = "good"}}, true, "good"},
      {"a bundle without a stored request", {{.name = "good"}}, false, ""},
      {"another key", {{.name = "k", .other_key = true}}, true, ""},
      {"another label", {{.name = "l", .other_label = true}}, true, ""},
      {"a third name", {{.name = "n", .third_name = true}}, true, ""},
      {"expired", {{.name = "old", .hours = -1}}, true, ""},
      {"the later of two live ones",
       {{.name = "sooner", .hours = 24 * 10},
        {.name = "later", .hours = 24 * 40},
        {.name = "gone", .hours = -24}},
       true,
       "later"},
  };
  const std::string org = OrgWithZone();
  const std::string zone = ZoneOf(org);
  // Every case gets a device of its own, so requests and bundles planted by earlier cases can't
  // match. The org and its zone are shared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dev = ServingDevice(org);
    const std::vector<std::string> names = tlsNames(ParsedOrg(org), ParsedDevice(dev), zone);
    // Fixes the order as well as the names: the wildcard first, the label name second. The code
    // below takes the label from names[1].
    ASSERT_EQ(names, (std::vector<std::string>{
                         "*." + zone, protocol::TLSLabel(org, dev, zone) + ".tls." + zone}));
    const protocol::TLSKey key = Key();
    if (c.csr) StoreCSR(org, dev, zone, *protocol::NewTLSCSR(key, names), Spki(key));
    std::map<std::string, std::string> pems;
    for (const BundleSpec& b : c.bundles) {
      const protocol::TLSKey other = Key();
      const protocol::TLSKey& k = b.other_key ? other : key;
      std::vector<std::string> cert_names = names;
      if (b.third_name) cert_names.push_back("www." + zone);
      const Time end = In(std::chrono::hours(b.hours));
      pems[b.name] = CertPEM(k, ca, cert_names, end);
      // The first 21 characters of names[1] serve as the label, the part before ".tls.". If the
      // label's length changed, this cut would no longer match and the cases that expect a
      // certificate would fail.
      StoreBundle(org, dev, zone, b.other_label ? "t00000000000000000000" : names[1].substr(0, 21),
                  Fingerprint(pems[b.name]), pems[b.name], end, Spki(k));
    }
    Snapshot s = Snap(org, dev);
    Status st = TLS(s, {});
    ASSERT_TRUE(st) << Err(st);
    auto docs = Docs<protocol::TLSDoc>(s, "tls");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].zone, zone);
    EXPECT_EQ(docs[0].names, names);
    // A fingerprint identifies the chosen bundle. With the three bundles of the last case, one has
    // expired and the one with 40 days left must win over the one with 10.
    EXPECT_EQ(docs[0].cert_fp, c.want.empty() ? "" : Fingerprint(pems[c.want]));
    if (c.want.empty()) {
      // Compares the whole content, since the fingerprint check alone would miss a chain, an
      // expiry or reload units left in a document that should hold only the zone and names.
      EXPECT_EQ(AsText(s.Docs[0].Content),
                json::Marshal(protocol::TLSDoc{.zone = zone, .names = names}));
    } else {
      EXPECT_EQ(docs[0].chain, pems[c.want]);
      // The device's own check takes what it is handed.
      EXPECT_TRUE(protocol::VerifyTLSDoc(key.Public(), docs[0])) << docs[0].not_after;
    }
  }
}

// Who gets a "tls" document at all.
TEST_F(TLSTest, DocumentWho) {
  const OrgID bare = SeedOrg();  // no zone row
  const std::string org = OrgWithZone();
  struct Case {
    std::string what;
    std::string org;
    std::string kind = "endpoint";
    bool serving = true;
    std::string status = "active";
    bool doc = false;
  };
  const std::vector<Case> cases = {
      {.what = "serving, with a zone row", .org = org, .doc = true},
      {.what = "no zone row", .org = bare.Text()},
      {.what = "serving off", .org = org, .serving = false},
      {.what = "not active", .org = org, .status = "revoked"},
      {.what = "a gateway serving", .org = org, .kind = "gateway", .doc = true},
      {.what = "a splash device never", .org = org, .kind = "splash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dev = SeedDevice(ParsedOrg(c.org), "d", c.kind);
    // Writes both columns for every case, so each row spells out its own serving flag and status,
    // whatever the seed chose.
    Sql(fmt::format("UPDATE devices SET tls_serving = {}, status = '{}' WHERE id = '{}'", c.serving,
                    c.status, dev));
    Snapshot s = Snap(c.org, dev);
    Status st = TLS(s, {"tls.reload_units"});
    ASSERT_TRUE(st) << Err(st);
    // Getting no document is a normal outcome with an Ok status, so only the count tells the cases
    // apart. It covers documents of every kind, not just "tls".
    EXPECT_EQ(s.Docs.size(), c.doc ? 1u : 0u);
  }
}

// The reload units of the org's setting reach the document only for a
// device that reports the capability, and only when they pass the check.
TEST_F(TLSTest, ReloadUnits) {
  // Builds ["u0.service","u1.service", up to "u16.service"], with a comma before each entry but
  // the first. Every name is well formed, so only the number of units can be the reason they are
  // left out.
  std::string many = "[";
  for (int i = 0; i < 17; ++i) many += fmt::format("{}\"u{}.service\"", i ? "," : "", i);
  many += "]";
  struct Case {
    std::string what;
    std::string setting;  // empty: unset
    bool cap = true;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one unit", R"(["nginx.service"])", true, {"nginx.service"}},
      {"without the capability", R"(["nginx.service"])", false, {}},
      {"unset", "", true, {}},
      {"empty", "[]", true, {}},
      {"doesn't decode", R"({"a":1})", true, {}},
      {"seventeen units", many, true, {}},
      {"one of the system's own", R"(["korvel-agent.service"])", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The setting belongs to the org, so each case needs a new org; on a shared one, the setting
    // of an earlier case would still be there.
    const std::string org = OrgWithZone();
    const std::string dev = ServingDevice(org);
    if (!c.setting.empty())
      Sql(
          fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                      "'tls_reload_units', '{}')",
                      org, c.setting));
    Snapshot s = Snap(org, dev);
    // Another capability is always present, so the case without "tls.reload_units" tests a search
    // that misses and not just an empty list.
    std::vector<std::string> caps{"names.v1"};
    if (c.cap) caps.push_back("tls.reload_units");
    Status st = TLS(s, caps);
    ASSERT_TRUE(st) << Err(st);
    auto docs = Docs<protocol::TLSDoc>(s, "tls");
    // A setting that fails the check costs the device only the units; the document itself must
    // still be there.
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].reload_units, c.want);
  }
}

// The zones the splash devices may serve: one label under the configured
// suffix (or the built-in one), not reserved.
TEST_F(TLSTest, SplashZoneOK) {
  struct Case {
    std::string zone;
    bool ok;
  };
  // The last two cases sit on either side of the DNS limit for one label: 63 characters pass and
  // 64 don't. Upper case is refused, not folded, and the bare suffix, an empty label and two
  // labels are refused too.
  const std::vector<Case> cases = {
      {"shop.mesh.example", true},
      {"a-1.mesh.example", true},
      {"www.mesh.example", false},
      {"console.mesh.example", false},
      {"ns1.mesh.example", false},
      {"mail.mesh.example", false},
      {"xn--bcher-kva.mesh.example", false},
      {"a.b.mesh.example", false},
      {"-x.mesh.example", false},
      {"x-.mesh.example", false},
      {"_dmarc.mesh.example", false},
      {"Shop.mesh.example", false},
      {"mesh.example", false},
      {".mesh.example", false},
      {"shop.other.example", false},
      {std::string(64, 'a') + ".mesh.example", false},
      {std::string(63, 'a') + ".mesh.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    // This test neither gates nor registers any of these zones, yet the good ones pass: the
    // function judges the name alone, and SplashZones adds the registry check.
    Status st = SplashZoneOK(core, c.zone);
    if (c.ok) {
      EXPECT_TRUE(st) << Err(st);
    } else {
      EXPECT_EQ(Err(st), fmt::format("refused by policy: \"{}\" isn't an org zone under "
                                     "mesh.example",
                                     c.zone));
    }
  }
  // With no DNS configuration the built-in domain takes over as the suffix, so the name accepted
  // above is now refused, and the refusal names the built-in domain.
  core.DNS = NoDNS();
  EXPECT_TRUE(SplashZoneOK(core, std::string("shop.") + std::string(protocol::kOrgZoneDomain)));
  EXPECT_EQ(Err(SplashZoneOK(core, "shop.mesh.example")),
            fmt::format("refused by policy: \"shop.mesh.example\" isn't an org zone under {}",
                        protocol::kOrgZoneDomain));
}

// The splash devices serve the gated zones that pass and are registered,
// sorted and once each; a splash device of the splash org gets them as
// "splash-tls" (empty certs when none), any other splash device nothing.
TEST_F(TLSTest, Splash) {
  // The serial number keeps these names apart from other tests' zones. As a and b share it, they
  // differ in their first letter and a sorts before b.
  const std::string n = std::to_string(Serial());
  const std::string a = "a" + n + ".mesh.example", b = "b" + n + ".mesh.example";
  // Gated below but never registered, so only the registry check can drop it.
  const std::string unregistered = "c" + n + ".mesh.example";
  RegisterZone(a);
  RegisterZone(b);
  // Registered here and gated below, so only the reserved name rule in SplashZoneOK can drop it.
  RegisterZone("www.mesh.example");
  const OrgID splash_org = SeedOrg();
  core.SplashOrg = HandleOf(splash_org);
  const std::string splash = SeedDevice(splash_org, "splash", "splash");
  const OrgID other_org = SeedOrg();
  const std::string stray = SeedDevice(other_org, "splash", "splash");

  // No gated zone yet.
  {
    Snapshot s = Snap(splash_org.Text(), splash);
    ASSERT_TRUE(SplashTLS(s));
    // Rendered into the same snapshot on purpose: the count of one shows that renderTLS adds
    // nothing for a splash device.
    ASSERT_TRUE(TLS(s, {}));
    ASSERT_EQ(s.Docs.size(), 1u);
    EXPECT_EQ(s.Docs[0].Kind, DocKind::kSplashTls);
    EXPECT_EQ(AsText(s.Docs[0].Content), R"({"certs":[]})");
  }
  {
    // The lock ends with this block. The hook takes the same mutex, which isn't recursive, so
    // holding it during SplashZones would hang or worse.
    std::lock_guard lock(hooks.mu);
    hooks.gated = {b, unregistered, "www.mesh.example", a, b};
  }
  auto zones = SplashZones(core, ctx);
  ASSERT_TRUE(zones) << Err(zones);
  // Five gated entries come down to two: the unregistered zone and the reserved one are dropped,
  // the second b is merged, and a moves ahead of b.
  EXPECT_EQ(*zones, (std::vector<std::string>{a, b}));
  {
    Snapshot s = Snap(splash_org.Text(), splash);
    ASSERT_TRUE(SplashTLS(s));
    auto docs = Docs<protocol::SplashTLSDoc>(s, "splash-tls");
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_EQ(docs[0].certs.size(), 2u);
    EXPECT_EQ(docs[0].certs[0].zone, a);
    EXPECT_EQ(docs[0].certs[0].names, tlsNames(splash_org, ParsedDevice(splash), a));
    EXPECT_EQ(docs[0].certs[1].zone, b);
  }
  {
    // The gated zones are still set here, so the empty result comes from the device's org and not
    // from a lack of zones.
    Snapshot s = Snap(other_org.Text(), stray);
    ASSERT_TRUE(SplashTLS(s));
    EXPECT_TRUE(s.Docs.empty());
    auto none = TLSZones(core, ctx, s.Org, s.Device);
    ASSERT_TRUE(none) << Err(none);
    EXPECT_TRUE(none->empty());
  }
  {
    std::lock_guard lock(hooks.mu);
    hooks.gated_err = Error::New("dns authority down");
  }
  Snapshot s = Snap(splash_org.Text(), splash);
  // The hook's error comes out of the render with its text unchanged, so a failing authority isn't
  // mistaken for one without gated zones.
  EXPECT_EQ(Err(SplashTLS(s)), "dns authority down");
  // Empties the hook while gated_err is still set: the empty list that follows shows that a
  // missing hook means no zones, not an error.
  ports::testing::FakeIntegrations(core).GatedZones = nullptr;
  zones = SplashZones(core, ctx);
  ASSERT_TRUE(zones) << Err(zones);
  EXPECT_TRUE(zones->empty());
}

// An endpoint's single request is stored under its one zone (a by-zone map
// it sends is ignored), once: the same key again stores nothing, bumps
// nothing, audits nothing and doesn't wake the issuer; a new key replaces it.
TEST_F(TLSTest, RecordOnce) {
  const std::string org = OrgWithZone();
  const std::string zone = ZoneOf(org);
  const std::string dev = ServingDevice(org);
  const db::Device row = LoadDevice(org, dev);
  const std::vector<std::string> names = tlsNames(ParsedOrg(org), ParsedDevice(dev), zone);
  const protocol::TLSKey key = Key();
  const std::string csr = CSR(key, names);
  // Includes junk under the device's own zone. If the map were read for an endpoint, its entries
  // would leave refusal events, and the check for no events would fail.
  const std::map<std::string, std::string> ignored{
      {"x.example", csr}, {"y.example", "!!"}, {zone, "junk"}};

  const int64_t gen0 = Gen(ParsedOrg(org));
  auto stored = RecordTLSCSRs(core, ctx, ParsedOrg(org), csr, ignored, row);
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_TRUE(*stored);
  EXPECT_GT(Gen(ParsedOrg(org)), gen0);
  EXPECT_EQ(hooks.kicks, 1);
  EXPECT_EQ(Value(fmt::format("SELECT zone || ' ' || spki_sha256 FROM tls_csrs WHERE device_id = "
                              "'{}'",
                              dev)),
            zone + " " + Spki(key));
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(R"(device:{0} device.tls.csr {0} {{"zone": "{1}", "spki_sha256": "{2}"}})", dev,
                  zone, Spki(key)));
  EXPECT_TRUE(Events(dev).empty());

  const int64_t gen1 = Gen(ParsedOrg(org));
  const int64_t lines = AuditLines(ParsedOrg(org));
  for (int i = 0; i < 2; ++i) {
    stored = RecordTLSCSRs(core, ctx, ParsedOrg(org), csr, {}, row);
    ASSERT_TRUE(stored) << Err(stored);
    EXPECT_FALSE(*stored);
  }
  // The generation, the audit lines and the kicks are compared with their values after the first
  // store, so either of the two repeats would show if it changed anything.
  EXPECT_EQ(Gen(ParsedOrg(org)), gen1);
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  EXPECT_EQ(hooks.kicks, 1);

  const protocol::TLSKey next = Key();
  stored = RecordTLSCSRs(core, ctx, ParsedOrg(org), CSR(next, names), {}, row);
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_TRUE(*stored);
  // Count and hash together show a replacement: one row that holds the new key's hash, not a
  // second row beside the old one.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) || ' ' || max(spki_sha256) FROM tls_csrs WHERE "
                              "device_id = '{}'",
                              dev)),
            "1 " + Spki(next));
  EXPECT_EQ(hooks.kicks, 2);

  // Nothing sent: nothing read beyond the org, nothing stored.
  stored = RecordTLSCSRs(core, ctx, ParsedOrg(org), std::nullopt, ignored, row);
  ASSERT_TRUE(stored) << Err(stored);
  // The map is passed without a single request here, so this also shows that an endpoint's map
  // isn't used as a fallback.
  EXPECT_FALSE(*stored);
}

// A stored request counts as current only while it still passes for its
// zone's names: the same key is stored again over one that doesn't.
TEST_F(TLSTest, RecordOverStaleRequest) {
  const std::string org = OrgWithZone();
  const std::string zone = ZoneOf(org);
  const std::string dev = ServingDevice(org);
  const protocol::TLSKey key = Key();
  // A request made for other names, stored under the zone with this key's hash.
  StoreCSR(org, dev, zone, *protocol::NewTLSCSR(key, {"*." + zone, "t1.tls." + zone}), Spki(key));
  // Sends the key whose hash is already stored, now with the right names. Comparing hashes alone
  // would treat it as a repeat and keep a request that no longer fits the zone.
  auto stored = RecordTLSCSRs(core, ctx, ParsedOrg(org),
                              CSR(key, tlsNames(ParsedOrg(org), ParsedDevice(dev), zone)), {},
                              LoadDevice(org, dev));
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_TRUE(*stored);
  // StoreCSR writes no audit line, so the one counted here comes from the recording.
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'device.tls.csr'", org)),
            1);
}

// A splash device's requests by zone: problems become events, sorted, each
// cut to 512 bytes at a character boundary; the good ones are stored; more
// than 256 refuse the check-in before anything is stored.
TEST_F(TLSTest, RecordSplash) {
  const std::string n = std::to_string(Serial());
  const std::string a = "a" + n + ".mesh.example", b = "b" + n + ".mesh.example";
  RegisterZone(a);
  RegisterZone(b);
  {
    std::lock_guard lock(hooks.mu);
    hooks.gated = {a, b};
  }
  const OrgID org = SeedOrg();
  core.SplashOrg = HandleOf(org);
  const std::string dev = SeedDevice(org, "splash", "splash");
  const db::Device row = LoadDevice(org.Text(), dev);
  const protocol::TLSKey key = Key();

  std::string wide;  // 300 two-byte characters
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  // One entry for each outcome: a is good, b has a wrong second name, "zz" isn't a gated zone, and
  // the last two are an overlong name and an empty one.
  const std::map<std::string, std::string> csrs{
      {a, CSR(key, tlsNames(org, ParsedDevice(dev), a))},
      {b, CSR(key, {"*." + b, "other.tls." + b})},
      {"zz.mesh.example", CSR(key, tlsNames(org, ParsedDevice(dev), "zz.mesh.example"))},
      {wide, "x"},
      {"", "y"},
  };
  const int64_t gen0 = Gen(org);
  // The single request is text that couldn't pass as a CSR. A splash device's single request is
  // ignored, so it must add no fifth event below.
  auto stored = RecordTLSCSRs(core, ctx, org, "ignored", csrs, row);
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_TRUE(*stored);
  EXPECT_GT(Gen(org), gen0);
  EXPECT_EQ(
      Value(fmt::format("SELECT string_agg(zone, ',') FROM tls_csrs WHERE device_id = '{}'", dev)),
      a);

  // The quote and 255 characters: 511 bytes, the next character would pass 512.
  const std::string wide_cut = "\"" + wide.substr(0, 510);
  const std::vector<std::string> events = Events(dev);
  // Sorting is by bytes of the message. Three start with a quote and are ordered by what follows:
  // the closing quote, then z, then the first byte of the wide character. The message for b has no
  // quote and so comes last.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "tls_csr_refused \"\": no tls entry");
  EXPECT_EQ(events[1], "tls_csr_refused \"zz.mesh.example\": no tls entry");
  EXPECT_EQ(events[2], "tls_csr_refused " + wide_cut);
  EXPECT_TRUE(events[3].starts_with("tls_csr_refused " + b + ": protocol: tls csr names "))
      << events[3];

  std::map<std::string, std::string> too_many;
  // The loop includes the limit itself, so it makes 257 entries, z0 to z256, one more than
  // allowed.
  for (size_t i = 0; i <= kMaxTLSCSRs; ++i) too_many[fmt::format("z{}.mesh.example", i)] = "x";
  stored = RecordTLSCSRs(core, ctx, org, std::nullopt, too_many, row);
  ASSERT_FALSE(stored);
  const auto* refusal = As<protocol::ProtoError>(stored.error());
  ASSERT_NE(refusal, nullptr) << Err(stored);
  EXPECT_EQ(refusal->Text(), "policy_denied: at most 256 tls_csrs");
  // Leaves exactly 256 entries, the largest number that is accepted.
  too_many.erase(too_many.begin());
  stored = RecordTLSCSRs(core, ctx, org, std::nullopt, too_many, row);
  ASSERT_TRUE(stored) << Err(stored);
  EXPECT_FALSE(*stored);
  // None of the 256 zones is served, so each adds one event to the earlier four, 260 in all. The
  // total also shows that the check-in refused for its size recorded none.
  EXPECT_EQ(Events(dev).size(), 4u + kMaxTLSCSRs);
}

// ChainNames compares the first certificate's DNS names, sorted, with the
// list, element by element.
TEST(TLSChainNames, Compare) {
  const protocol::TLSKey k = Key(), ca = Key();
  const Time end = In(std::chrono::hours(24));
  const std::string two = CertPEM(k, ca, {"*.z.example", "t1.tls.z.example"}, end);
  // The certificate's names are sorted before the comparison, so their order in the certificate
  // doesn't matter.
  const std::string swapped = CertPEM(k, ca, {"t1.tls.z.example", "*.z.example"}, end);
  const std::string three = CertPEM(k, ca, {"*.z.example", "t1.tls.z.example", "w.z.example"}, end);
  const std::vector<std::string> want{"*.z.example", "t1.tls.z.example"};
  EXPECT_TRUE(ChainNames(two, want));
  EXPECT_TRUE(ChainNames(swapped, want));
  EXPECT_TRUE(ChainNames(two + three, want));  // the first certificate decides
  EXPECT_FALSE(ChainNames(three, want));
  EXPECT_FALSE(ChainNames(three + two, want));
  EXPECT_FALSE(ChainNames(two, {"*.z.example"}));
  // The wanted list isn't sorted, so callers must pass it in order. The list from tlsNames is,
  // since "*" sorts before the letter that starts a label.
  EXPECT_FALSE(ChainNames(two, {"t1.tls.z.example", "*.z.example"}));
  EXPECT_FALSE(ChainNames("not a certificate", want));
  EXPECT_FALSE(ChainNames("", want));
}

}  // namespace tls_test
}  // namespace
}  // namespace korvel::core
