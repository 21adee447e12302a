// A signed-in person's own session: the account view ("me show"; the end
// of the session is core/people/session_end.h). The caller has resolved the session
// for the request already and refuses the instance operator, who has none.
// Safe from any thread; every call runs its own short transactions.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/json.h"
#include "base/role.h"
#include "base/timefmt.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// One org of the session as the account view shows it.
struct OrgSession {
  std::string org;
  std::string handle;
  std::vector<Role> roles;   // empty while a need is set
  std::string admin_device;  // "none", "pending", "approved", "revoked", "expired"
  std::string need;          // "sso", "session_expired" or empty
  std::string why;
  std::string display_name;
  std::string registry_state;
  std::string ring;
  bool named_by_owner = true;              // not confirmed by the folded registry
  std::optional<Time> session_until;       // none while a need is set
  std::optional<Time> write_window_until;  // none while a need is set or no window is open

  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"need", "why", "session_until",
                                                                  "write_window_until"};
  bool operator==(const OrgSession&) const = default;
};
BOOST_DESCRIBE_STRUCT(OrgSession, (),
                      (org, handle, roles, admin_device, need, why, display_name, registry_state,
                       ring, named_by_owner, session_until, write_window_until))

// One org the person reaches outside the session, which session add could
// open.
struct OtherOrg {
  std::string org;
  std::string handle;
  std::string display_name;
  std::vector<std::string> roles;  // sorted
  std::string via;                 // "direct" (a direct binding) or "rule"
  std::string need;                // "passkey", or "sso" when the session lacks the SSO it needs
  std::string why;

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"display_name", "why"};
  bool operator==(const OtherOrg&) const = default;
};
BOOST_DESCRIBE_STRUCT(OtherOrg, (), (org, handle, display_name, roles, via, need, why))

// One admin device of the person in their home org.
struct MyAdminDevice {
  std::string kid;
  std::string status;
  std::string name;
  std::string os;
  Time created_at{};
  std::optional<Time> expires_at;  // only for "pending" and "expired"

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"expires_at"};
  bool operator==(const MyAdminDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(MyAdminDevice, (), (kid, status, name, os, created_at, expires_at))

// The account view.
struct Me {
  std::string user;
  std::string name;
  std::string ident;
  std::string home_org;
  bool sso = false;
  std::optional<KeyID> device;  // the caller's key; "" when none
  Time expires_at{};
  Time idle_until{};
  std::vector<OrgSession> orgs;              // in the session's org order
  std::vector<MyAdminDevice> admin_devices;  // home org here only, oldest first
  std::vector<OtherOrg> others;              // orgs outside the session
  bool rules_checked = false;                // SSO rules checked against a fresh token

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"home_org"};
  bool operator==(const Me&) const = default;
};
BOOST_DESCRIBE_STRUCT(Me, (),
                      (user, name, ident, home_org, sso, device, expires_at, idle_until, orgs,
                       admin_devices, others, rules_checked))

// The view of the session of token, signed by kid. An unreadable session or
// person is "no such session"; a readable one without the caller's key is
// the key's form error; a session past its length in one org is that org's
// need, not an error. sso_token (may be empty) lets an SSO session's rules
// of the orgs outside it be checked.
Result<Me> ShowMe(Core& c, const Context& ctx, std::string_view token,
                  const std::optional<KeyID>& kid, std::string_view sso_token);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::Me);
KORVEL_JSON_EXTERN(Marshal, korvel::core::OrgSession);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::MyAdminDevice>);
