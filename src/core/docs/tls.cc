/*
 * Decides which zones a device serves TLS for, adds the matching TLS document to its snapshot, and
 * stores the certificate requests that devices report. Rendering and recording both take their
 * zones from TLSZones, so a request is kept just for a zone the device would get an entry for. The
 * stored request and the latest bundle meet in tlsEntries, which hands out a chain when both are
 * for the same key. An ordinary device has at most one zone; an active splash of the configured
 * splash org can have many.
 */
#include "core/docs/tls.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <regex>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/device/events.h"
#include "core/docs/names.h"
#include "core/netpolicy/publish.h"
#include "core/org/settings.h"
#include "core/ports/integrations.h"
#include "core/render/snapshot.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "crypto/cert.h"
#include "protocol/answers.h"
#include "registry/rules.h"
#include "store/db/devices.h"
#include "store/db/instance.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::core {

namespace db = store::db;

namespace tls {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// What the audit row of a stored request says: the zone and the key's hash, not the request
// itself.
struct CSRDetail {
  std::string zone;
  std::string spki_sha256;
};
BOOST_DESCRIBE_STRUCT(CSRDetail, (), (zone, spki_sha256))

bool reservedLabel(std::string_view label) {
  // Labels refused here on top of the registry's reserved handles. The xn-- prefix marks punycode
  // labels, which the plain label pattern in SplashZoneOK would otherwise let through.
  static const std::set<std::string_view> kOwn{"ns1", "ns2", "www", "mail"};
  return kOwn.contains(label) || registry::ReservedHandle(label) || label.starts_with("xn--");
}

bool hasCap(const std::vector<std::string>& caps, std::string_view cap) {
  return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// An empty SplashOrg matches no org, so without that setting no splash gets zones or a document.
bool splashOfSplashOrg(const Core& c, const db::Org& org, const db::Device& device) {
  return device.kind == DeviceKind::kSplash && !c.SplashOrg.empty() && c.SplashOrg == org.handle;
}

// The org's tls_reload_units when they decode, aren't empty and pass.
std::vector<std::string> reloadUnits(const SettingsMap& settings) {
  auto it = settings.find("tls_reload_units");
  if (it == settings.end()) return {};
  std::vector<std::string> units;
  // A setting that fails here gives an empty list, not an error, so a bad value doesn't stop the
  // device's document.
  if (!json::Unmarshal(it->second, &units) || units.empty() || !protocol::CheckReloadUnits(units))
    return {};
  return units;
}

}  // namespace tls

// The order matters: ChainNames sorts the certificate's names but not this list. The wildcard must
// stay first, as '*' sorts before letters and digits.
std::vector<std::string> tlsNames(const OrgID& org_id, const DeviceID& device_id,
                                  std::string_view zone) {
  std::string z(zone);
  return {"*." + z, protocol::TLSLabel(org_id, device_id, zone) + ".tls." + z};
}

Result<std::vector<std::string>> TLSZones(Core& c, const Context& ctx, const db::Org& org,
                                          const db::Device& device) {
  std::optional<db::Zone> row;
  // Only an active TLS-serving device other than a splash reads the row.
  if (device.status == DeviceStatus::kActive && device.kind != DeviceKind::kSplash &&
      device.tls_serving)
    KORVEL_TRY(c.DB->InOrg(ctx, org.id, [&](store::Tx& tx) -> Status {
      auto zone = db::GetZone(ctx, tx, tx.Org());
      // An org without a zone row is a normal case: row stays empty and TLSZonesOf answers with no
      // zones.
      if (!zone) return Is(zone.error(), store::kErrNoRows) ? Ok() : Fail(zone.error());
      row = std::move(*zone);
      return Ok();
    }));
  return TLSZonesOf(c, ctx, org, device, row);
}

// The decision apart from the read, for a caller that already has the org's zone row. A splash
// ignores the zone argument and takes the gated zones instead; for other devices the result is
// empty or that one zone.
Result<std::vector<std::string>> TLSZonesOf(Core& c, const Context& ctx, const db::Org& org,
                                            const db::Device& device,
                                            const std::optional<db::Zone>& zone) {
  if (device.status != DeviceStatus::kActive) return std::vector<std::string>{};
  if (device.kind == DeviceKind::kSplash) {
    if (!tls::splashOfSplashOrg(c, org, device)) return std::vector<std::string>{};
    return SplashZones(c, ctx);
  }
  if (!device.tls_serving || !zone) return std::vector<std::string>{};
  return std::vector<std::string>{zone->zone};
}

Status SplashZoneOK(const Core& c, std::string_view zone) {
  static const std::regex kLabel("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  const std::string suffix(ZoneDomain(c));
  const std::string tail = "." + suffix;
  // The strict size comparison leaves at least one character for the label. Under a domain d.test,
  // "acme.d.test" gives the label "acme" and passes, while "a.b.d.test" gives "a.b", which the
  // pattern refuses for its dot. Upper case is refused too, and a label has at most 63 characters.
  if (zone.size() > tail.size() && zone.ends_with(tail)) {
    const std::string label(zone.substr(0, zone.size() - tail.size()));
    if (std::regex_match(label, kLabel) && !tls::reservedLabel(label)) return Ok();
  }
  return Fail(Refusef("{} isn't an org zone under {}", Quote(zone), suffix));
}

Result<std::vector<std::string>> SplashZones(Core& c, const Context& ctx) {
  // Asked before the transaction opens, so the transaction isn't held during this call.
  std::vector<std::string> gated = KORVEL_TRY(c.Integrations->GatedZones(ctx));
  std::vector<std::string> out;
  KORVEL_TRY(c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
    for (const std::string& z : gated) {
      // A gated zone that is malformed or not registered is dropped silently; a failed lookup ends
      // the whole call.
      if (!SplashZoneOK(c, z)) continue;
      if (KORVEL_TRY(db::RegisteredZone(ctx, tx, z)) > 0) out.push_back(z);
    }
    return Ok();
  }));
  // std::unique removes just adjacent duplicates, so the sort has to come first. It also makes the
  // result independent of the order the integrations report.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The match is exact: a certificate with an extra, missing or repeated name fails, as does one
// that can't be read. The names must come in sorted, as tlsNames gives them.
bool ChainNames(std::string_view cert_pem, const std::vector<std::string>& names) {
  Result<crypto::CertInfo> cert = crypto::ReadCertPEM(cert_pem);
  if (!cert) return false;
  std::vector<std::string> dns = std::move(cert->dns_names);
  std::sort(dns.begin(), dns.end());
  return dns == names;
}

// Gives one entry per zone, in the order of zones. An entry without a usable bundle still goes out
// with its zone and names, leaving the certificate members unset.
Result<std::vector<protocol::TLSDoc>> tlsEntries(Core& c, const Context& ctx, const OrgID& org_id,
                                                 const DeviceID& device_id,
                                                 const std::vector<std::string>& zones) {
  std::map<std::string, db::TlsCsr> csrs;
  std::map<std::string, db::TlsBundle> bundles;
  const db::OrgAndDevice key{.org_id = org_id, .device_id = device_id.Text()};
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    for (db::TlsCsr& r : KORVEL_TRY(db::ListDeviceTLSCSRs(ctx, tx, key)))
      csrs[r.zone] = std::move(r);
    for (db::TlsBundle& b : KORVEL_TRY(db::LatestDeviceTLSBundles(ctx, tx, key)))
      bundles[b.zone] = std::move(b);
    return Ok();
  }));
  std::vector<protocol::TLSDoc> out;
  for (const std::string& zone : zones) {
    protocol::TLSDoc e{.zone = zone, .names = tlsNames(org_id, device_id, zone)};
    auto csr = csrs.find(zone);
    auto b = bundles.find(zone);
    // A bundle counts just while it fits the request on record. Once a device reports a new key,
    // the old bundle's hash differs and the entry carries no chain until a bundle for the new key
    // is there. The label and names are checked as well, so a chain issued for other names isn't
    // handed out.
    if (csr != csrs.end() && b != bundles.end() &&
        b->second.spki_sha256 == csr->second.spki_sha256 &&
        b->second.label == protocol::TLSLabel(org_id, device_id, zone) &&
        ChainNames(b->second.cert_pem, e.names)) {
      e.cert_fp = b->second.fp;
      e.chain = b->second.cert_pem;
      e.not_after = FormatRFC3339(b->second.not_after);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status renderTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                 Snapshot& snap, const std::vector<std::string>& caps) {
  if (snap.Device.kind == DeviceKind::kSplash) return Ok();
  std::vector<std::string> zones = KORVEL_TRY(TLSZones(c, ctx, snap.Org, snap.Device));
  if (zones.empty()) return Ok();
  std::vector<protocol::TLSDoc> entries = KORVEL_TRY(tlsEntries(c, ctx, org, device, zones));
  // The settings are read just for a device that reports this capability; for others reload_units
  // stays unset.
  if (tls::hasCap(caps, "tls.reload_units")) {
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // Taking front is sound because zones isn't empty here and tlsEntries returns an entry for
      // each zone.
      entries.front().reload_units = tls::reloadUnits(KORVEL_TRY(Settings(ctx, tx)));
      return Ok();
    }));
  }
  snap.Docs.push_back({.Kind = DocKind::kTls,
                       .Media = "application/json",
                       .Content = ToBytes(json::Marshal(entries.front()))});
  return Ok();
}

Status renderSplashTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                       Snapshot& snap) {
  if (snap.Device.kind != DeviceKind::kSplash) return Ok();
  std::vector<std::string> zones = KORVEL_TRY(TLSZones(c, ctx, snap.Org, snap.Device));
  // Unlike renderTLS, this doesn't stop at an empty zone list: an active splash of the splash org
  // then gets a document with no certs.
  if (!tls::splashOfSplashOrg(c, snap.Org, snap.Device) ||
      snap.Device.status != DeviceStatus::kActive)
    return Ok();
  protocol::SplashTLSDoc doc{.certs = KORVEL_TRY(tlsEntries(c, ctx, org, device, zones))};
  snap.Docs.push_back({.Kind = DocKind::kSplashTls,
                       .Media = "application/json",
                       .Content = ToBytes(json::Marshal(doc))});
  return Ok();
}

// Returns whether at least one request was stored. Refused requests don't fail the call: they
// become events, and the good ones beside them are still kept.
Result<bool> RecordTLSCSRs(Core& c, const Context& ctx, const OrgID& org_id,
                           const std::optional<std::string>& csr,
                           const std::map<std::string, std::string>& csrs,
                           const db::Device& device) {
  db::Org org;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    return Ok();
  }));
  std::map<std::string, std::string> consider;
  if (device.kind == DeviceKind::kSplash) {
    // Too many requests refuse the whole report before anything is stored.
    if (csrs.size() > kMaxTLSCSRs)
      return Fail(protocol::Errf("policy_denied", "at most {} tls_csrs", kMaxTLSCSRs));
    consider = csrs;
  } else if (csr) {
    // An ordinary device names no zone, so its request waits under the empty key until its zone is
    // known.
    consider[""] = *csr;
  }
  if (consider.empty()) return false;
  const std::vector<std::string> zones = KORVEL_TRY(TLSZones(c, ctx, org, device));
  // Moves the request to the device's one zone. With no zone the key stays empty, and the loop
  // below reports it as having no tls entry.
  if (device.kind != DeviceKind::kSplash && zones.size() == 1) {
    auto node = consider.extract("");
    node.key() = zones.front();
    consider.insert(std::move(node));
  }
  // The device row's id is of its form.
  const DeviceID dev = KORVEL_TRY(ids::Known<DeviceID>("device id", device.id));
  bool stored = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    const db::OrgAndDevice key{.org_id = org_id, .device_id = device.id};
    std::map<std::string, std::string> current;  // zone -> key hash of a request that still passes
    // A stored request that no longer passes is left out of current, so the device can replace it
    // even with the same key.
    for (const db::TlsCsr& r : KORVEL_TRY(db::ListDeviceTLSCSRs(ctx, tx, key)))
      if (protocol::CheckTLSCSR(r.csr, tlsNames(org_id, dev, r.zone)))
        current[r.zone] = r.spki_sha256;
    std::vector<std::string> problems;
    for (const auto& [zone, text] : consider) {
      if (std::find(zones.begin(), zones.end(), zone) == zones.end()) {
        // The zone is quoted here because it can be text the device sent; past this check it is
        // one of zones.
        problems.push_back(fmt::format("{}: no tls entry", Quote(zone)));
        continue;
      }
      std::optional<Bytes> der = B64UrlDecode(text);
      if (!der) {
        problems.push_back(fmt::format("{}: encoding", zone));
        continue;
      }
      auto req = protocol::CheckTLSCSR(*der, tlsNames(org_id, dev, zone));
      if (!req) {
        problems.push_back(fmt::format("{}: {}", zone, req.error().text()));
        continue;
      }
      Result<std::string> hash = protocol::SPKIHash(req->key);
      if (!hash) {
        problems.push_back(fmt::format("{}: {}", zone, hash.error().text()));
        continue;
      }
      // The same key again is skipped without a write, audit entry or kick, so a device can repeat
      // its report freely.
      if (auto it = current.find(zone); it != current.end() && it->second == *hash) continue;
      KORVEL_TRY(db::UpsertTLSCSR(ctx, tx,
                                  {.org_id = org_id,
                                   .device_id = device.id,
                                   .zone = zone,
                                   .csr = std::move(*der),
                                   .spki_sha256 = *hash}));
      // Bumps once per call, before the first store sets the flag: three stored zones make one
      // bump and three audit entries.
      if (!stored) KORVEL_TRY(Bump(ctx, tx));
      stored = true;
      Audit(ctx, tx, "device:" + device.id, "device.tls.csr", device.id,
            tls::CSRDetail{.zone = zone, .spki_sha256 = *hash});
    }
    std::sort(problems.begin(), problems.end());
    const Time now = Clock(c);
    for (const std::string& p : problems)
      KORVEL_TRY(db::InsertEvent(ctx, tx,
                                 {.org_id = org_id,
                                  .device_id = device.id,
                                  .t = now,
                                  .code = "tls_csr_refused",
                                  .detail = tlsEventDetail(p)}));
    return Ok();
  }));
  // Kicked after the transaction has ended, and just when there is a new request to act on.
  if (stored) c.Integrations->TLSKick(ctx);
  return stored;
}

}  // namespace korvel::core
