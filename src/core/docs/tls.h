// Devices' TLS under their org's zone: which zones a device serves, the
// certificate requests it sends at check-in (checked, stored once, refused
// ones recorded as device events), and the "tls" and "splash-tls"
// documents that hand it the certificates the TLS issuer ordered for them.
// A certificate reaches a document only while it matches the stored
// request's key, the device's current label and the zone's two names.
// Retiring a device's TLS material is RetireDeviceTLS (core/org/devicetls.h).
//
// Each operation runs its own short org or instance transactions, never
// inside the caller's; the renders run after the snapshot transaction.
// Functions keep no state and are safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "protocol/tls.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"

namespace korvel::core {

struct Core;
struct Snapshot;

// The most CSRs a splash device may send in one check-in.
inline constexpr size_t kMaxTLSCSRs = 256;

// The two certificate names of the device in the zone: "*.<zone>", then
// "<label>.tls.<zone>".
std::vector<std::string> tlsNames(const OrgID& org_id, const DeviceID& device_id,
                                  std::string_view zone);

// The device's TLS zones: none unless active; a splash device of the
// splash org serves SplashZones; another device with TLS serving on serves
// its org's zone row, when there is one.
Result<std::vector<std::string>> TLSZones(Core& c, const Context& ctx, const store::db::Org& org,
                                          const store::db::Device& device);
// The same with the org's zone row already read (none: the org has none),
// for a caller that judges many devices of one org.
Result<std::vector<std::string>> TLSZonesOf(Core& c, const Context& ctx, const store::db::Org& org,
                                            const store::db::Device& device,
                                            const std::optional<store::db::Zone>& zone);

// Ok when the splash devices may serve the zone: one label under the DNS
// suffix, not reserved. Else the refusal "<zone quoted> isn't an org zone
// under <suffix>".
Status SplashZoneOK(const Core& c, std::string_view zone);

// The gated zones that pass SplashZoneOK and that the registry holds a
// zone statement for, sorted, each once. None without the GatedZones hook.
Result<std::vector<std::string>> SplashZones(Core& c, const Context& ctx);

// True when the first certificate of the PEM text parses and its DNS
// names, sorted, are exactly names.
bool ChainNames(std::string_view cert_pem, const std::vector<std::string>& names);

// One entry per zone, in order: the zone and its names, with the newest
// live bundle's fingerprint, chain and expiry when it matches the stored
// request, the label and the names.
Result<std::vector<protocol::TLSDoc>> tlsEntries(Core& c, const Context& ctx, const OrgID& org_id,
                                                 const DeviceID& device_id,
                                                 const std::vector<std::string>& zones);

// Appends the "tls" document of a device other than a splash device that
// serves a zone; with the "tls.reload_units" capability it carries the
// org's tls_reload_units when they pass the check. org and device are the
// ids of the snapshot's rows, as its render read them.
Status renderTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                 Snapshot& snap, const std::vector<std::string>& caps);

// Appends the "splash-tls" document of an active splash device of the
// splash org ({"certs": []} with no zone); org and device as for renderTLS.
Status renderSplashTLS(Core& c, const Context& ctx, const OrgID& org, const DeviceID& device,
                       Snapshot& snap);

// Checks and stores the check-in's requests: a splash device's by zone (at
// most kMaxTLSCSRs, else "policy_denied"), any other device's single one
// under its zone. A request whose key is already stored for a zone that
// still passes is left alone; the first stored one bumps the org's
// generation, each is audited "device.tls.csr", and the TLS issuer is
// woken once after the commit. Refused requests never fail the call: each
// is a "tls_csr_refused" event. True when any was stored.
Result<bool> RecordTLSCSRs(Core& c, const Context& ctx, const OrgID& org_id,
                           const std::optional<std::string>& csr,
                           const std::map<std::string, std::string>& csrs,
                           const store::db::Device& device);

}  // namespace korvel::core
