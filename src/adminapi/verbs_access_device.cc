/*
 * Fills the admin-device rows: approving and revoking share one run that differs in the status it
 * sets, recovery goes to recoverDevice, and two reads list devices. The runs keep no state of
 * their own; the core or a store query does the work on the org handed in.
 */
#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_access_rows.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_owner.h"
#include "base/admin_device_state.h"
#include "core/access/admindevice.h"
#include "core/core.h"
#include "store/db/access.h"

namespace korvel::adminapi::verbs_access {

// The shared run of approve and revoke. Its caller picks the status, so both verbs treat an
// ill-formed kid and a core error alike.
RunAnswer setAdminDevice(const Context& ctx, Server& s, const Principal& p, const Args& a,
                         const OrgID& org, AdminDeviceStatus status) {
  // A kid not of its form names a device no row holds.
  std::string kid = Str(a, "kid");
  // A kid that doesn't parse gets the core's own not-found error, built from the text as typed.
  // The caller so can't tell a badly formed id from an unknown one, and the core call below gets a
  // parsed KeyID.
  std::optional<KeyID> k = KeyID::Parse(kid);
  if (!k) return ok(Fail(core::AdminDeviceNotFound(kid)));
  return ok(core::SetAdminDevice(s.core(), ctx, org, *k, status, Actor(p)));
}

// The admin devices: approved, revoked, recovered and listed.
void adminDeviceFills(Fills& f) {
  f["admin-device approve"] =
      orgForm({str("kid", true, "the device key id")},
              [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                return setAdminDevice(ctx, s, p, a, org, AdminDeviceStatus::kApproved);
              });
  f["admin-device revoke"] =
      orgForm({str("kid", true, "the admin device key id, as admin-device list shows it")},
              [](const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
                return setAdminDevice(ctx, s, p, a, org, AdminDeviceStatus::kRevoked);
              });
  f["admin-device recover"] = orgForm(
      {str("signature", true,
           "the emergency key's Ed25519 signature over this device's approval message, base64url "
           "(the CLI makes it from two parts)")},
      recoverDevice);
  // One query read through orgRows, while the list below goes through a core function.
  f["admin-device outside"] =
      orgForm({}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return orgRows<store::db::ListOutsideDevices>(ctx, s, org);
      });
  f["admin-device list"] =
      orgForm({}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return answer(core::ListAdminDevices(s.core(), ctx, org));
      });
}

}  // namespace korvel::adminapi::verbs_access
