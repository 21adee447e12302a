// One device row of an org as every folder that touches devices reads and
// guards it: the reads, the guards on who may touch a device (the Tech
// limits and hosted instances), the blocklisting of its certificates, the
// frame a verb on one device runs in, the revoke and the decommission, and
// the reservation a device's end reopens. The fleet's verbs and the network
// policy's tag, egress and reservation writes both build on it, so it sits
// below both. Each verb is one org transaction holding the device row's
// update lock; functions keep no state (a Tx is its runner's thread's).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// The device kinds a Tech never acts on.
bool IsEdgeKind(std::string_view kind);

// The device, or kErrNotFound.
Result<store::db::Device> GetDevice(Core& c, const Context& ctx, const OrgID& org,
                                    const DeviceID& id);
// Every device of the org, by name, then id.
Result<std::vector<store::db::Device>> ListDevices(Core& c, const Context& ctx, const OrgID& org);

// The verb step: runs with the locked device inside the frame's transaction.
using DeviceStep = std::function<Status(store::Tx&, store::db::Device&)>;

// The frame: lock the row (kErrNotFound), roleMayAct, operatorOwned,
// V0Guard with the verb, the step, Bump, then the audit line. detail_json
// is read after the step (so the step may fill it); empty writes {}.
Status mutateDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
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
Status blocklistDevice(const Context& ctx, store::Tx& tx, const DeviceID& device_id,
                       std::string_view reason);
// A refusal when the device holds an unexpired, unrevoked certificate
// (one expiring exactly at now is not live).
Status liveCert(const Context& ctx, store::Tx& tx, const store::db::Device& d, Time now);

// Revokes the device in the frame ("device.revoke": the steps of
// Decommission with "revoked"), then, after the commit, retires its TLS
// certificates.
Status RevokeDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor);

// Inside the caller's transaction; writes no audit line and bumps nothing:
// the status, the certificates blocklisted with it as the reason, the
// address leases held and the reservation reopened.
Status Decommission(const Context& ctx, store::Tx& tx, const DeviceID& device_id, Time now);

// Reopens the reservation the device holds, if any, and gives its lease back.
Status ReopenReservation(const Context& ctx, store::Tx& tx, const DeviceID& device_id);

}  // namespace korvel::core
