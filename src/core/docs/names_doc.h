// The names, nftables and NAT64 documents of a device, gathered from the
// org's rows inside the caller's (read-only) render transaction: the names
// a machine resolves (the org's own and what partners share with it), and
// a site gateway's ruleset and NAT64 translator document, whose texts the
// gateway renderers write. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "core/docs/render_grants.h"
#include "core/org/settings.h"
#include "store/db/models_orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

// The forms that take renderRows read through one render's shared rows;
// the others read their own, in the transaction given.
class renderRows;

// How long a machine and a technician's instance may cache their answers.
inline constexpr int64_t kNamesTTL = 300;     // seconds
inline constexpr int64_t kTechNamesTTL = 60;  // seconds

// The org's names whose target resolves, in label order: "aaaa:" targets
// as stored, "device:" to the device's overlay IPv6 address (with
// by_status: only an active, dormant, pending or suspended device's), and
// "nat:" to an IPv6 mapping's NAT address. Store errors are returned.
Result<std::vector<nameRecord>> ownNameRecords(const Context& ctx, store::Tx& tx, bool by_status,
                                               const store::db::Org& org);
Result<std::vector<nameRecord>> ownNameRecords(const Context& ctx, renderRows& rows,
                                               bool by_status);

// A device's names document: {ttl 300, zones: the own zone (records always
// a list), then the partner zones as given}.
Result<Bytes> renderNames(const Context& ctx, store::Tx& tx, std::string_view zone,
                          const std::vector<namesZone>& partners, const store::db::Org& org);
Result<Bytes> renderNames(const Context& ctx, renderRows& rows, std::string_view zone,
                          const std::vector<namesZone>& partners);

// A technician instance's names document: {ttl 60, zones: the own zone},
// its records filtered by device status when names are on, none when off.
Result<Bytes> renderTechNames(const Context& ctx, store::Tx& tx, std::string_view zone,
                              bool names_on, const store::db::Org& org);
Result<Bytes> renderTechNames(const Context& ctx, renderRows& rows, std::string_view zone,
                              bool names_on);

// Whether the org setting tech_names holds the JSON text "on".
bool techNamesOn(const SettingsMap& settings);

// The ruleset of a gateway of the site: kErrNoNftDoc (alone or wrapped)
// when the site gets none (no LAN interface, a mapping whose ports don't
// decode, nothing to render); other errors fail the render.
Result<std::string> renderNft(const Context& ctx, store::Tx& tx, std::string_view site_id,
                              bool nat64, std::string_view overlay_iface,
                              const store::db::Org& org);
Result<std::string> renderNft(const Context& ctx, renderRows& rows, std::string_view site_id,
                              bool nat64, std::string_view overlay_iface);

// The site's NAT64 document; empty when the site has no NAT64 prefix or no
// IPv6 mapping. "core: NAT mapping <id>'s https <text>: <why>" for a front
// that doesn't decode; the document check's error is returned.
Result<Bytes> renderNat64(const Context& ctx, store::Tx& tx, const OrgID& org_id,
                          std::string_view site_id, int64_t mtu);
Result<Bytes> renderNat64(const Context& ctx, renderRows& rows, std::string_view site_id,
                          int64_t mtu);

}  // namespace korvel::core
