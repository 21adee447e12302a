// An org's device records and the admin verbs that change one device in
// place (approve, deny, revoke, suspend, resume, set), the decommission and
// purge steps other callers run inside their own transactions, and the
// guards on who may touch a device (the Tech limits and hosted instances).
// Each verb is one org transaction holding the device row's update lock.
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
#include "base/timefmt.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The device kinds a Tech never acts on.
bool IsEdgeKind(std::string_view kind);

// What a Tech's refusal over tags ends with: how an Admin makes a tag Techs
// may apply when the org has none (mintable empty), else nothing.
std::string techTagHint(const std::vector<std::string>& mintable);

// The device, or kErrNotFound.
Result<store::db::Device> GetDevice(Core& c, const Context& ctx, std::string_view org,
                                    std::string_view id);
// Every device of the org, by name, then id.
Result<std::vector<store::db::Device>> ListDevices(Core& c, const Context& ctx,
                                                   std::string_view org);

// The verb step: runs with the locked device inside the frame's transaction.
using DeviceStep = std::function<Status(store::Tx&, store::db::Device&)>;

// The frame: lock the row (kErrNotFound), roleMayAct, operatorOwned,
// V0Guard with the verb, the step, Bump, then the audit line. detail_json
// is read after the step (so the step may fill it); empty writes {}.
Status mutateDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view actor, std::string_view verb, const std::string* detail_json,
                    const DeviceStep& step);

// No context role, or owner/admin/operator, passes; any other role is held
// to techMayAct.
Status roleMayAct(const Context& ctx, store::Tx& tx, const store::db::Device& d);
// Refuses an edge kind, then any tag (system names too) Techs may not apply.
Status techMayAct(const Context& ctx, store::Tx& tx, const store::db::Device& d);
// Unless internal or the operator: refuses a device placed on another org's
// edge host.
Status operatorOwned(const Context& ctx, store::Tx& tx, const store::db::Device& d);
// Whether the device runs on an edge host of another org.
Result<bool> HostedInstance(const Context& ctx, store::Tx& tx, const store::db::Device& d);

// Blocklists every certificate of the device with the reason. "suspended"
// never overwrites an entry; any other reason replaces only "tags-removed"
// and marks the certificate revoked.
Status blocklistDevice(const Context& ctx, store::Tx& tx, std::string_view device_id,
                       std::string_view reason);
// A refusal when the device holds an unexpired, unrevoked certificate
// (one expiring exactly at now is not live).
Status liveCert(const Context& ctx, store::Tx& tx, const store::db::Device& d, Time now);

Status ApproveDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                     std::string_view actor);
Status DenyDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                  std::string_view actor);
// Revokes, then retires the device's TLS certificates after the commit.
Status RevokeDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view actor);
// The revoke's transaction alone.
Status revokeDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view actor);
// Refuses a revoked or decommissioned device: a resume would make it active.
Status SuspendDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                     std::string_view actor);
Status ResumeDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                    std::string_view actor);

// The request of SetDevice and its audit detail: only what the caller sent
// is written out.
struct DeviceSet {
  // The caller's highest org role, or "operator"; not serialised. Anything
  // but owner, admin and operator (empty included) is restricted as a Tech.
  std::string ActorRole;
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
Status SetDevice(Core& c, const Context& ctx, std::string_view org, std::string_view id,
                 std::string_view actor, const DeviceSet& req);

// Inside the caller's transaction; writes no audit line and bumps nothing.
Status Decommission(const Context& ctx, store::Tx& tx, std::string_view device_id, Time now);
// Deletes a device that never held a certificate, with its leases (no hold).
Status PurgePending(const Context& ctx, store::Tx& tx, std::string_view device_id);

}  // namespace korvel::core
