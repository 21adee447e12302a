// Whole-row records of the network-policy, DNS-name, zone, TLS and
// reservation tables as the queries read them: one field per column in the
// table's column order, named after the column (also its JSON key), nullable
// columns as std::optional, egress_rows' status the enum of
// base/egress_status.h. A few jsonb columns are carried as bytes (the JSON
// text's bytes, base64 in JSON). Plain values; safe to share read-only
// between threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/egress_status.h"
#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/name_state.h"
#include "base/publish_state.h"
#include "base/timefmt.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// A place of an org's network: its LAN ranges, IPv4 NAT slice and NAT64 /96.
struct Site {
  OrgID org_id;
  std::string id;
  std::string slug;
  std::vector<IPPrefix> lan_cidrs;
  std::optional<IPPrefix> nat_slice;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> lan_iface;
  std::optional<int64_t> nat64_index;
  std::optional<IPPrefix> nat64_prefix;
  bool operator==(const Site&) const = default;
};
BOOST_DESCRIBE_STRUCT(Site, (),
                      (org_id, id, slug, lan_cidrs, nat_slice, created_at, updated_at, lan_iface,
                       nat64_index, nat64_prefix))

// A LAN machine published on the overlay under a NAT address of a site.
struct NatMapping {
  OrgID org_id;
  std::string id;
  std::string site_id;
  IPAddr nat_ip;
  IPAddr lan_ip;
  std::optional<json::RawJson> ports;
  std::string zone;
  std::vector<std::string> profiles;
  std::optional<std::string> name;
  Time created_at{};
  Time updated_at{};
  std::string family;
  std::optional<Bytes> https;  // jsonb, carried as its JSON text's bytes
  std::optional<std::string> icon;
  bool operator==(const NatMapping&) const = default;
};
BOOST_DESCRIBE_STRUCT(NatMapping, (),
                      (org_id, id, site_id, nat_ip, lan_ip, ports, zone, profiles, name, created_at,
                       updated_at, family, https, icon))

// One of an org's NAT /64s; statement_hash names the registry statement
// that allocated it (absent for a locally drawn one).
struct NatAllocation {
  OrgID org_id;
  IPPrefix prefix;
  std::optional<Bytes> statement_hash;
  Time created_at{};
  bool operator==(const NatAllocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(NatAllocation, (), (org_id, prefix, statement_hash, created_at))

// An org's egress entry: prefixes reached through gateways of anchor sites.
struct EgressRow {
  OrgID org_id;
  std::string name;
  std::optional<std::string> catalog_ref;
  std::optional<std::vector<IPPrefix>> cidrs;
  EgressStatus status{};
  std::vector<std::string> anchor_sites;
  json::RawJson device_scope;
  Time created_at{};
  Time updated_at{};
  Bytes exit_addrs;  // jsonb, carried as its JSON text's bytes
  bool operator==(const EgressRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(EgressRow, (),
                      (org_id, name, catalog_ref, cidrs, status, anchor_sites, device_scope,
                       created_at, updated_at, exit_addrs))

struct FirewallRule {
  OrgID org_id;
  std::string id;
  std::string direction;
  std::string ports;
  std::string proto;
  std::string from_ca;
  std::vector<std::string> from_groups;
  std::optional<std::string> to_zone;
  std::optional<json::RawJson> to_selector;
  std::string source;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> created_by;
  bool operator==(const FirewallRule&) const = default;
};
BOOST_DESCRIBE_STRUCT(FirewallRule, (),
                      (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone,
                       to_selector, source, created_at, updated_at, created_by))

struct NetZone {
  OrgID org_id;
  std::string name;
  bool takes_profiles = false;
  bool ping = false;
  bool techs_only = false;
  bool shareable = false;
  std::string colour;
  Time created_at{};
  Time updated_at{};
  bool operator==(const NetZone&) const = default;
};
BOOST_DESCRIBE_STRUCT(NetZone, (),
                      (org_id, name, takes_profiles, ping, techs_only, shareable, colour,
                       created_at, updated_at))

// A weekly maintenance window of nodes of a kind, a site, a MAC or a host.
struct NodeWindow {
  OrgID org_id;
  std::string name;
  std::string kind;
  std::optional<std::string> site_id;
  std::string day;
  std::string start_time;
  int32_t length_minutes = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> mac;
  std::optional<std::string> host;
  bool operator==(const NodeWindow&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeWindow, (),
                      (org_id, name, kind, site_id, day, start_time, length_minutes, created_at,
                       updated_at, mac, host))

// An update ring of an org and its place in the rollout order.
struct Ring {
  OrgID org_id;
  std::string name;
  int32_t position = 0;
  Time created_at{};
  Time updated_at{};
  bool operator==(const Ring&) const = default;
};
BOOST_DESCRIBE_STRUCT(Ring, (), (org_id, name, position, created_at, updated_at))

// A DNS name of an org under its zone, with its publication state.
struct Name {
  OrgID org_id;
  std::string label;
  std::string target;
  NameState state{};
  int64_t published_gen = 0;
  PublishState publish_state{};
  bool flagged = false;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> published_value;
  bool operator==(const Name&) const = default;
};
BOOST_DESCRIBE_STRUCT(Name, (),
                      (org_id, label, target, state, published_gen, publish_state, flagged,
                       created_at, updated_at, published_value))

// An org's DNS zone with its delegation and ACME account.
struct Zone {
  OrgID org_id;
  std::string zone;
  std::string delegation_state;
  std::optional<std::string> dnssec_ds;
  std::optional<std::string> acme_account;
  Time created_at{};
  Time updated_at{};
  std::optional<std::string> acme_account_url;
  bool operator==(const Zone&) const = default;
};
BOOST_DESCRIBE_STRUCT(Zone, (),
                      (org_id, zone, delegation_state, dnssec_ds, acme_account, created_at,
                       updated_at, acme_account_url))

// A TLS certificate ordered for a device's name.
struct TlsBundle {
  OrgID org_id;
  std::string fp;
  std::string cert_pem;
  Time not_after{};
  Time created_at{};
  Time updated_at{};
  std::string zone;
  std::string device_id;
  std::string label;
  std::string spki_sha256;
  std::string order_url;
  bool renewal = false;
  bool operator==(const TlsBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(TlsBundle, (),
                      (org_id, fp, cert_pem, not_after, created_at, updated_at, zone, device_id,
                       label, spki_sha256, order_url, renewal))

// A device's certificate signing request for one zone.
struct TlsCsr {
  OrgID org_id;
  std::string device_id;
  std::string zone;
  Bytes csr;
  std::string spki_sha256;
  Time created_at{};
  Time updated_at{};
  bool operator==(const TlsCsr&) const = default;
};
BOOST_DESCRIBE_STRUCT(TlsCsr, (),
                      (org_id, device_id, zone, csr, spki_sha256, created_at, updated_at))

// A migrated machine's kept overlay IPv4 address; open while claimed_by and
// claimed_at are both absent.
struct Reservation {
  OrgID org_id;
  std::string hostname;
  IPAddr v4_addr;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
  std::optional<std::string> claimed_by;
  std::optional<Time> claimed_at;
  std::string created_by;
  Time created_at{};
  Time updated_at{};
  bool operator==(const Reservation&) const = default;
};
BOOST_DESCRIBE_STRUCT(Reservation, (),
                      (org_id, hostname, v4_addr, zone, groups, profiles, claimed_by, claimed_at,
                       created_by, created_at, updated_at))

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::FirewallRule>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::NatAllocation>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::NatMapping>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::NetZone>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Reservation>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Site>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::store::db::EgressRow>);
KORVEL_JSON_EXTERN(Unmarshal, std::vector<korvel::store::db::Site>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::EgressRow>);
KORVEL_JSON_EXTERN(Marshal, korvel::store::db::Reservation);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::Ring>);
