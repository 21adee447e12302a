// The people of an org beyond sign-in: the list of people with the source
// of each role, the People page with one line per SSO trust rule, the
// admin-device list, the orgs of a session, and the removal of a person
// from a set of orgs. Each call runs its own transactions; nothing is kept
// between calls.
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
#include "base/role.h"
#include "base/timefmt.h"
#include "registry/trust_name.h"

namespace korvel::core {

struct Core;

// One role of a person: source "direct" or "oidc-rule:<rule id>".
struct PersonRole {
  Role role{};
  std::string source;
  bool operator==(const PersonRole&) const = default;
};
BOOST_DESCRIBE_STRUCT(PersonRole, (), (role, source))

struct Person {
  std::string id;
  std::string name;
  std::string ident;
  std::string home_org;
  std::vector<PersonRole> roles;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
};
BOOST_DESCRIBE_STRUCT(Person, (), (id, name, ident, home_org, roles))

struct PersonLine {
  std::string id;
  std::string name;
  std::vector<PersonRole> roles;
};
BOOST_DESCRIBE_STRUCT(PersonLine, (), (id, name, roles))

// The home org of outside people held only by a rule; peer is filled by the
// admin verb from the registry.
struct RulePartner {
  std::string org;
  std::optional<registry::TrustNameView> peer;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"peer"};
  bool operator==(const RulePartner&) const = default;
};
BOOST_DESCRIBE_STRUCT(RulePartner, (), (org, peer))

struct RuleLine {
  std::string id;
  std::string issuer;
  std::string claim;
  std::string value;
  Role role{};
  int64_t people = 0;          // people listed on the page the rule gives a role
  int64_t outside_people = 0;  // outside people held here only by rules
  std::vector<RulePartner> partners;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"partners"};
};
BOOST_DESCRIBE_STRUCT(RuleLine, (),
                      (id, issuer, claim, value, role, people, outside_people, partners))

struct People {
  std::vector<PersonLine> people;
  std::vector<RuleLine> rules;
};
BOOST_DESCRIBE_STRUCT(People, (), (people, rules))

// One admin-device row under its column names, with its person.
struct AdminDeviceView {
  std::string org_id;
  std::string kid;
  std::string user_id;
  std::string status;
  std::optional<std::string> approved_by;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::string os;
  std::string ip;
  json::RawJson passkey;
  std::optional<Time> expires_at;  // only while pending (or shown expired)
  std::optional<std::string> invited_by;
  std::optional<std::string> outside_local;
  std::optional<std::string> outside_home;
  std::optional<Time> local_until;
  std::string person_name;
  std::string person_ident;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"expires_at"};
};
BOOST_DESCRIBE_STRUCT(AdminDeviceView, (),
                      (org_id, kid, user_id, status, approved_by, created_at, updated_at, name, os,
                       ip, passkey, expires_at, invited_by, outside_local, outside_home,
                       local_until, person_name, person_ident))

struct RemovedFrom {
  std::string org;
  std::vector<Role> roles;    // distinct, in binding order
  int64_t admin_devices = 0;  // set to revoked
  int64_t tech_devices = 0;   // handed to the tech revocation
};
BOOST_DESCRIBE_STRUCT(RemovedFrom, (), (org, roles, admin_devices, tech_devices))

struct RemoveResult {
  std::string user;
  std::vector<RemovedFrom> from;
  bool gone = false;  // no role anywhere any more: marked removed
};
BOOST_DESCRIBE_STRUCT(RemoveResult, (), (user, from, gone))

// The org's people ordered by display name, then identifier; a binding
// whose person can't be found gives no line.
Result<std::vector<Person>> ListPeople(Core& c, const Context& ctx, const OrgID& org);

// The People page: every person except outside people held only by SSO
// rules, and one line per rule with its counts and partner orgs.
Result<People> ListPeopleView(Core& c, const Context& ctx, const OrgID& org);

// The org's admin devices, oldest request first; a pending request past its
// expiry shows as "expired".
Result<std::vector<AdminDeviceView>> ListAdminDevices(Core& c, const Context& ctx,
                                                      const OrgID& org);

// What a removal answers: the result so far, and the error that stopped it
// (the orgs finished before it stay removed).
struct RemoveOutcome {
  RemoveResult result;
  Status status;
};

// Removes the person from the orgs (in order). An Owner binding in any of
// them refuses before anything changes. Not one transaction: after a
// failure the result holds the orgs finished, and running it again finishes
// the job (an org without bindings but with live devices is finished, a
// person left with no role anywhere is marked gone, and one removed from
// their home org loses the sessions still live).
RemoveOutcome RemovePerson(Core& c, const Context& ctx, const std::vector<OrgID>& orgs,
                           const PersonID& user_id, std::string_view actor);
// The refusal of a removal whose person no row holds ("not found: person
// %s"), for a caller holding a text not of a person id's form: the person
// as the operator typed it.
Error RemovePersonNotFound(std::string_view person_as_typed);

// The org ids stored on the session the token names; empty on any failure.
std::vector<std::string> SessionOrgs(Core& c, const Context& ctx, std::string_view token);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::AdminDeviceView>);
KORVEL_JSON_EXTERN(Marshal, korvel::core::People);
KORVEL_JSON_EXTERN(Marshal, korvel::core::RemoveResult);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::Person>);
