// How a device record leaves the org's devices table and comes back:
// forget moves the whole record into the archive and holds the machine's
// addresses for 30 days, so that a restore can bring it back while they
// are held; release is forget for good (the machine's key is retired, so it
// joins again with a fresh key). Forget is also run by the reaper inside its
// own transaction. Each verb runs in org transactions of its own; nothing
// is kept between calls.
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
#include "base/timefmt.h"
#include "store/db/models_devices.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// One entry of the forgotten-device listing.
struct ForgottenDevice {
  std::string id;
  std::string name;
  std::string hostname;
  std::string kind;
  std::string status;
  Time status_at{};  // the archived status time, else the archive time
  std::string reason;
  std::optional<std::string> reap_run_id;
  Time archived_at{};
  std::optional<Time> held_until;  // the latest hold among the device's leases
  bool restorable = false;         // a lease of the device still exists

  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"reap_run_id", "held_until"};
  bool operator==(const ForgottenDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(ForgottenDevice, (),
                      (id, name, hostname, kind, status, status_at, reason, reap_run_id,
                       archived_at, held_until, restorable))

// The checks before a forget, inside the caller's transaction: the row
// locked (kErrNotFound), roleMayAct, operatorOwned, V0Guard
// "device.forget", liveCert at now. The locked device.
Result<store::db::Device> forgettable(const Context& ctx, store::Tx& tx, const DeviceID& id,
                                      Time now);

// Archives the device with the reason (and the reaper's run id, empty for
// none), flags its DNS names, holds its leases for 30 days from now (an
// earlier hold stays), reopens its reservation and deletes the row. Refuses
// a device holding a live certificate or an unexpired TLS bundle. Writes no
// audit line and bumps nothing.
Status Forget(const Context& ctx, store::Tx& tx, std::string_view reason,
              std::string_view reap_run_id, const store::db::Device& d, Time now);

// device forget: the checks, the device's TLS certificates retired outside
// any transaction (not on a dry run), then the checks again and Forget
// ("admin"), Bump and "device.forget".
Status ForgetDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor);

// device release: a suspended device is revoked first; a revoked one has its
// key retired, its live tech certificates cut and is forgotten
// ("released"). After the commit the home org hears of the key's revocation
// and outside techs of the key are swept (unless home approvals are signed).
Status ReleaseDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor);

// device restore: brings an archived device back while its address is still
// held (dormant, or revoked/decommissioned as archived), without its system
// names, site or ring; a released key is never restored.
Status RestoreDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor);

// Decodes an archived record. agent, health, last_claim and have stored as
// base64 text of JSON (older records) are read as that JSON.
Result<store::db::Device> archivedDevice(std::string_view json_text);

// The org's forgotten devices archived before the one named `before` (all
// when empty), newest first, at most limit.
Result<std::vector<ForgottenDevice>> ListForgottenDevices(Core& c, const Context& ctx,
                                                          const OrgID& org, std::string_view before,
                                                          int32_t limit);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::ForgottenDevice>);
