// The admin verbs that change one device in place (approve, deny, suspend,
// resume, set) and the purge step other callers run inside their own
// transactions. The device reads, the guards, the frame, the revoke and the
// decommission sit below the network policy, in core/device/device.h, which
// this header brings along. Each verb is one org transaction holding the
// device row's update lock.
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
#include "base/ids.h"
#include "base/timefmt.h"
#include "core/device/device.h"  // the reads, guards, frame, revoke and decommission
#include "core/identity/actor_role.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// What a Tech's refusal over tags ends with: how an Admin makes a tag Techs
// may apply when the org has none (mintable empty), else nothing.
std::string techTagHint(const std::vector<std::string>& mintable);

Status ApproveDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor);
Status DenyDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                  std::string_view actor);
// Refuses a revoked or decommissioned device: a resume would make it active.
Status SuspendDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor);
Status ResumeDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor);

// The request of SetDevice and its audit detail: only what the caller sent
// is written out.
struct DeviceSet {
  // The caller's standing; not serialised. Anything but an Owner, an Admin
  // and the operator (no role included) is restricted as a Tech.
  CallerRole ActorRole;
  std::optional<std::vector<std::string>> groups;  // replaces the device's tags
  std::optional<std::string> zone;
  std::optional<std::string> posture;
  std::optional<std::vector<std::string>> profiles;  // empty clears them
  std::optional<std::string> name;
  std::optional<bool> tls_serving;
  std::optional<bool> allow_rekey;  // approves the device's next host key
  std::optional<std::string> site;  // a site's id or name; empty clears
  // canary, early, main, late, default (main) or follow (the org's ring)
  std::optional<std::string> ring;
  std::optional<std::string> public_;  // a site relay's address and port; empty clears

  static constexpr std::array<std::string_view, 10> kJsonOmitEmpty{
      "groups",      "zone",        "posture", "profiles", "name",
      "tls_serving", "allow_rekey", "site",    "ring",     "public_"};
};
BOOST_DESCRIBE_STRUCT(DeviceSet, (),
                      (groups, zone, posture, profiles, name, tls_serving, allow_rekey, site, ring,
                       public_))

// Changes the device's tags, zone, posture, profiles, name, flags, site,
// ring and relay address in the frame ("device.set"), then sends the
// membership notices the change collected. The ring and a relay's address
// are the Admin's; a Tech moves devices only between tags Techs may apply.
Status SetDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                 std::string_view actor, const DeviceSet& req);

// Deletes a device that never held a certificate, with its leases (no hold).
Status PurgePending(const Context& ctx, store::Tx& tx, const DeviceID& device_id);

}  // namespace korvel::core
