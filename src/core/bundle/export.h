// The org bundle: one org's state as one JSON object ("v" 1), read by
// ExportOrg on one instance and written by ImportOrg on another as a new
// org with the same id, handle, /48 and IPv4 range. The bundle carries no
// key material and neither side calls the signer: the org's CA and anchor
// keys reach the new signer by the escrow recovery ceremony. People, role
// bindings, sessions, invites, API keys, grants and the audit chain stay
// behind.
//
// Each row is the table's row record, one member per column in column
// order. The import keeps some columns and leaves the others ("not
// carried") at the new row's defaults; export, import and export again
// gives the same bundle but for those columns. Functions keep no state:
// safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"
#include "store/db/orgs.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// A devices row in the bundle. Its dormant_after is written in the
// interval form older bundles carry, {"Microseconds", "Days", "Months",
// "Valid"}; the import doesn't carry it.
struct BundleDevice {
  store::db::Device row;
  bool operator==(const BundleDevice&) const = default;
};
void JsonWrite(json::Writer& w, const BundleDevice& d);
Status JsonRead(const boost::json::value& v, BundleDevice& d);

struct OrgBundle {
  int64_t v = 0;  // the format version: 1
  store::db::Org org;
  std::vector<store::db::ListOrgSettingsRow> settings;  // by key
  std::vector<store::db::ListPrefixesRow> prefixes;     // by prefix
  std::vector<store::db::FirewallRule> rules;           // by id
  std::vector<store::db::Site> sites;                   // by slug
  std::vector<store::db::NatMapping> nat;               // by site, then NAT address
  std::vector<store::db::Ca> cas;                       // by not_before
  std::vector<BundleDevice> devices;                    // by name, then id
  // One per device, in device order.
  std::vector<store::db::GetIdentityKeyRow> identity_keys;
  std::vector<store::db::AddrLease> leases;               // by address
  std::vector<store::db::ListTrustDocsRow> trust_docs;    // by epoch
  std::vector<store::db::NatAllocation> nat_allocations;  // by creation, then prefix
  std::vector<store::db::NetZone> zones;                  // by name
  std::vector<store::db::ListProfilesRow> profiles;       // the org's own, by name
  // The tag rows, by name. Export always writes the list; absent or null,
  // the import seeds the tags from those in use instead.
  std::optional<std::vector<store::db::Group>> groups;
  std::vector<store::db::Reservation> reservations;  // by address

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"nat_allocations", "zones",
                                                                  "profiles", "reservations"};
  bool operator==(const OrgBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgBundle, (),
                      (v, org, settings, prefixes, rules, sites, nat, cas, devices, identity_keys,
                       leases, trust_docs, nat_allocations, zones, profiles, groups, reservations))

// Reads the org into a bundle from one read-only snapshot, so the bundle is
// consistent while the org keeps changing. Any read failure is the answer,
// a device without its identity key row included.
Result<OrgBundle> ExportOrg(Core& c, const Context& ctx, const OrgID& org_id);

// Writes the bundle as a new org of this instance, all or nothing except
// the identity keys, which stay once written. In order: a version other
// than 1 fails "import: bundle version %d"; a reserved handle is refused;
// a site_node_image setting must pass the site-node pin; a kept IPv4 range
// is claimed under the IPv4-range lock, held until the import returns; the
// directory row and the identity keys go in one instance transaction (a
// directory clash is a kErrConflict); the rows go in one org transaction
// (importOrgRows), a /48 held here being a kErrConflict. When the rows
// fail, the directory row is removed again.
Status ImportOrg(Core& c, const Context& ctx, const OrgBundle& b, std::string_view actor);

// Every org-scoped row of the bundle in one org transaction on the bundle's
// org id, opened with the founding mark (the org row doesn't exist yet);
// ends with the "org.import" audit line. Any failure writes nothing.
Status importOrgRows(Core& c, const Context& ctx, const OrgBundle& b, std::string_view actor);

// The bundle's tag rows: system-reserved names are skipped, one more than
// kTagCap of the others is refused, a name outside the tag form is written
// as legacy.
Status importGroups(const Context& ctx, store::Tx& tx, const std::vector<store::db::Group>& groups);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::OrgBundle);
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgBundle);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::BundleDevice>);
