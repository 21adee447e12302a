// Whole-row records of the org, join-code, address-lease, drift, device
// archive and group tables as the queries read them: one field
// per column in the table's column order, named after the column (also its
// JSON key), nullable columns as std::optional (a join code's kind is the
// enum of base/join_code_kind.h and an org's status that of base/org_status.h,
// read and written as their stored texts). Plain
// values; safe to share read-only between threads.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/org_status.h"
#include "base/registry_state.h"
#include "base/timefmt.h"
#include "base/verb_role.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/value.h"

namespace korvel::store::db {

// An org's own row.
struct Org {
  std::string id;
  std::string handle;
  std::string display_name;
  OrgStatus status{};
  IPPrefix v6_prefix;
  std::optional<IPPrefix> v4_prefix;
  std::optional<std::string> anchor_kid;
  RegistryState registry_state{};
  std::string render_profile;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> handle_released_at;
  std::optional<Time> handle_release_after;
  bool owner_less = false;
  std::string ring;
  bool operator==(const Org&) const = default;
};
BOOST_DESCRIBE_STRUCT(Org, (),
                      (id, handle, display_name, status, v6_prefix, v4_prefix, anchor_kid,
                       registry_state, render_profile, created_at, updated_at, handle_released_at,
                       handle_release_after, owner_less, ring))

// A join code, kept only as the SHA-256 of its normalised text.
struct JoinCode {
  Bytes hash;
  OrgID org_id;
  JoinCodeKind kind{};
  std::string created_by;
  std::vector<std::string> groups;
  std::string zone;
  std::string posture;
  std::vector<std::string> profiles;
  int32_t cap = 0;
  int32_t used = 0;
  Time expires_at{};
  bool require_approval = false;
  std::optional<std::string> bound_kind;
  std::optional<std::string> bound_name;
  bool revoked = false;
  Time created_at{};
  Time updated_at{};
  std::optional<VerbRole> creator_role;
  std::optional<std::string> bound_host;
  std::optional<std::string> placement_id;
  std::optional<Bytes> host_sig;
  std::optional<std::string> bound_site;
  bool operator==(const JoinCode&) const = default;
};
BOOST_DESCRIBE_STRUCT(JoinCode, (),
                      (hash, org_id, kind, created_by, groups, zone, posture, profiles, cap, used,
                       expires_at, require_approval, bound_kind, bound_name, revoked, created_at,
                       updated_at, creator_role, bound_host, placement_id, host_sig, bound_site))

// One document of a device whose applied fingerprint differs from the
// desired one, and since when.
struct DeviceDrift {
  OrgID org_id;
  std::string device_id;
  std::string kind;
  std::string desired_fp;
  std::string observed_fp;
  Time drift_since{};
  std::optional<Time> offered_at;
  Time created_at{};
  Time updated_at{};
  bool operator==(const DeviceDrift&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeviceDrift, (),
                      (org_id, device_id, kind, desired_fp, observed_fp, drift_since, offered_at,
                       created_at, updated_at))

// An overlay address the org's allocator must not hand out again: held by
// a device, by a reservation (no device), or until held_until has passed.
struct AddrLease {
  OrgID org_id;
  IPAddr addr;
  std::optional<std::string> device_id;
  std::string purpose;
  std::optional<Time> held_until;
  Time created_at{};
  Time updated_at{};
  bool operator==(const AddrLease&) const = default;
};
BOOST_DESCRIBE_STRUCT(AddrLease, (),
                      (org_id, addr, device_id, purpose, held_until, created_at, updated_at))

// A forgotten device: its whole row as JSON (jsonb, carried as bytes).
struct DevicesArchive {
  std::string id;
  OrgID org_id;
  Bytes row;
  std::string reason;
  std::optional<std::string> reap_run_id;
  Time archived_at{};
  Time created_at{};
  Time updated_at{};
  bool operator==(const DevicesArchive&) const = default;
};
BOOST_DESCRIBE_STRUCT(DevicesArchive, (),
                      (id, org_id, row, reason, reap_run_id, archived_at, created_at, updated_at))

// A listed group tag of an org.
struct Group {
  OrgID org_id;
  std::string name;
  std::string description;
  bool techs_may_apply = false;
  bool legacy = false;
  std::vector<std::string> seeded_from;
  std::string created_by;
  Time created_at{};
  Time updated_at{};
  bool operator==(const Group&) const = default;
};
BOOST_DESCRIBE_STRUCT(Group, (),
                      (org_id, name, description, techs_may_apply, legacy, seeded_from, created_by,
                       created_at, updated_at))

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::store::db::Org);
KORVEL_JSON_EXTERN(Marshal, std::optional<std::vector<korvel::store::db::Group>>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::AddrLease>);
