// The zone verbs (fwzone list, add, set, remove) and the profile verbs that
// look at members (profile remove, profile show). Each verb runs in one org
// transaction (joining the context's shared one): the predecessor guard
// first, then the zone row locked before any target zone, and the audit line
// at commit. A change bumps the org generation only when machines see it: a
// colour alone doesn't.
//
// Functions keep no state; a Tx is its runner's thread's.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "store/db/models_net.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The arguments of fwzone add and fwzone set; also their audit detail.
struct ZoneReq {
  OrgID org;
  std::string name;
  std::optional<std::string> rename;
  std::optional<bool> takes_profiles;
  std::optional<bool> ping;
  std::optional<bool> techs_only;
  std::optional<bool> shareable;
  std::optional<std::string> colour;
  bool clear_profiles = false;
  std::string Actor;  // not serialised

  static constexpr std::array kJsonOmitEmpty{
      "rename", "takes_profiles", "ping", "techs_only", "shareable", "colour", "clear_profiles"};

  // Applies the request to the row: the given switches and colour, then the
  // techs-only rule and the colour form.
  Status settle(store::db::NetZone& row) const;
};
BOOST_DESCRIBE_STRUCT(ZoneReq, (),
                      (org, name, rename, takes_profiles, ping, techs_only, shareable, colour,
                       clear_profiles))

// One row of fwzone list.
struct ZoneInfo {
  std::string name;
  bool takes_profiles = false;
  bool ping = false;
  bool techs_only = false;
  bool shareable = false;
  std::string colour;
  bool default_ = false;
  bool default_nat = false;
  int64_t devices = 0;
  int64_t nat = 0;
  int64_t codes = 0;
  int64_t rules = 0;
  int64_t reservations = 0;

  static constexpr std::array kJsonOmitEmpty{"default_", "default_nat"};
};
BOOST_DESCRIBE_STRUCT(ZoneInfo, (),
                      (name, takes_profiles, ping, techs_only, shareable, colour, default_,
                       default_nat, devices, nat, codes, rules, reservations))

struct ZoneSetResult {
  int64_t profiles_cleared = 0;
  static constexpr std::array kJsonOmitEmpty{"profiles_cleared"};
};
BOOST_DESCRIBE_STRUCT(ZoneSetResult, (), (profiles_cleared))

struct ProfileDevice {
  std::string id;
  std::string name;
  std::string zone;
  std::string status;
};
BOOST_DESCRIBE_STRUCT(ProfileDevice, (), (id, name, zone, status))

struct ProfileNat {
  std::string id;
  std::optional<std::string> name;
  std::string site;
};
BOOST_DESCRIBE_STRUCT(ProfileNat, (), (id, name, site))

struct ProfileUsers {
  std::vector<ProfileDevice> devices;
  std::vector<ProfileNat> nat;
  int64_t join_codes = 0;
  int64_t reservations = 0;
};
BOOST_DESCRIBE_STRUCT(ProfileUsers, (), (devices, nat, join_codes, reservations))

struct ProfileInfo {
  std::string name;
  json::RawJson ports;
  std::string source;  // "org" or "catalog"
  bool overrides_catalog = false;
  ProfileUsers used_by;

  static constexpr std::array kJsonOmitEmpty{"overrides_catalog"};
};
BOOST_DESCRIBE_STRUCT(ProfileInfo, (), (name, ports, source, overrides_catalog, used_by))

Result<std::vector<ZoneInfo>> ListZones(Core& c, const Context& ctx, const OrgID& org);
Status AddZone(Core& c, const Context& ctx, const ZoneReq& req);
Result<ZoneSetResult> SetZone(Core& c, const Context& ctx, const ZoneReq& req);
// move_to empty: none given.
Status RemoveZone(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                  std::string_view move_to, std::string_view actor);
Status RemoveProfile(Core& c, const Context& ctx, const OrgID& org, std::string_view name,
                     std::string_view actor);
Result<ProfileInfo> ShowProfile(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view name);

// The zone's members (any kind, status or state) that carry profiles.
Result<int64_t> carriesProfiles(const Context& ctx, store::Tx& tx, std::string_view zone);

// Brings back the zone-governed base rules of the switches the new row turns
// on (ping: default-icmp, takes_profiles: default-profiles); refuses where
// the org edited such a rule. old is null for a new zone.
Status baseRulesFor(const Context& ctx, store::Tx& tx, const store::db::NetZone* old,
                    std::string_view actor, const store::db::NetZone& next);

// Renames the zone and every row that names it.
Status renameZone(const Context& ctx, store::Tx& tx, std::string_view old_name,
                  std::string_view new_name);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::ProfileInfo);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ZoneSetResult);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::ZoneInfo>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::ZoneReq);
