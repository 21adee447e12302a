/*
 * Loads devices, decides who may act on them and carries out their end. A verb goes through
 * mutateDevice, which locks the row, runs the guards and then the caller's step in one
 * transaction. RevokeDevice uses that frame, while Decommission works in a transaction its caller
 * already holds; both meet in endDevice, which sets the status, blocklists certificates, holds
 * leases and reopens the reservation. TLS certificates are retired only after the revoke has gone
 * through, outside its transaction.
 */
#include "core/device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/identity/actor_role.h"
#include "core/org/devicetls.h"
#include "core/org/tags.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/device_changes.h"
#include "store/db/devices.h"
#include "store/db/pki.h"
#include "store/db/reservations.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace device_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Added to the current time to give held_until: a device ended on 1 March keeps its address leases
// held until 31 March.
constexpr auto kLeaseHold = std::chrono::hours(24 * 30);

struct reopenDetail {
  std::string v4;
  std::string device;
};
BOOST_DESCRIBE_STRUCT(reopenDetail, (), (v4, device))

}  // namespace device_detail

bool IsEdgeKind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kEdge = {
      "lighthouse", "fedlighthouse", "relay", "gateway", "splash", "edgehost"};
  return std::ranges::find(kEdge, kind) != kEdge.end();
}

Result<db::Device> GetDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id) {
  std::optional<db::Device> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto d = db::GetDevice(ctx, tx, {.org_id = org, .id = id});
    // Only a missing row becomes kErrNotFound; other store errors pass through unchanged, so
    // callers can tell an absent device from a failed read.
    if (!d) return std::unexpected(Is(d.error(), store::kErrNoRows) ? kErrNotFound : d.error());
    out = std::move(*d);
    return Ok();
  }));
  // A failed transaction has already returned above, and the lambda's only Ok path fills out, so
  // there is a value to move.
  return std::move(*out);
}

Result<std::vector<db::Device>> ListDevices(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<db::Device> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(db::ListDevices(ctx, tx, org));
    return Ok();
  }));
  return out;
}

Status mutateDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor, std::string_view verb, const std::string* detail_json,
                    const DeviceStep& step) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The guards and the step judge this locked copy, so a concurrent update of the row can't slip
    // in between the checks and the write.
    auto d = db::GetDeviceForUpdate(ctx, tx, {.org_id = org, .id = id});
    if (!d) return std::unexpected(Is(d.error(), store::kErrNoRows) ? kErrNotFound : d.error());
    // The guards come before the step, so a refused caller triggers none of its writes. An error
    // from a guard or from the step also returns ahead of Bump and the audit line.
    KORVEL_TRY(roleMayAct(ctx, tx, *d));
    KORVEL_TRY(operatorOwned(ctx, tx, *d));
    KORVEL_TRY(V0Guard(ctx, tx, verb));
    KORVEL_TRY(step(tx, *d));
    KORVEL_TRY(Bump(ctx, tx));
    // The pointer is read only here, so a step can fill the string it points to; that string must
    // live until mutateDevice returns.
    AuditJSON(ctx, tx, actor, verb, id, detail_json ? *detail_json : std::string());
    return Ok();
  });
}

Status roleMayAct(const Context& ctx, store::Tx& tx, const db::Device& d) {
  const CallerRole* role = ActorRole(ctx);
  if (!role || role->AdminOrAbove()) return Ok();
  return techMayAct(ctx, tx, d);
}

Status techMayAct(const Context& ctx, store::Tx& tx, const db::Device& d) {
  // Tested before the groups, so an edge node is refused even when it has no tags at all.
  if (IsEdgeKind(Text(d.kind))) {
    return std::unexpected(
        Refusef("{} is an edge node ({}): the Admin's (decision 208)", d.id, d.kind));
  }
  // With no tags there is nothing to compare, and the mintable list isn't fetched.
  if (d.groups.empty()) return Ok();
  std::vector<std::string> mintable = KORVEL_TRY(TechMintable(ctx, tx));
  // Every tag has to be mintable, not just one. With groups {a, b} and a mintable list of {a}, a
  // passes and b brings the refusal.
  for (const std::string& tag : d.groups) {
    if (std::ranges::find(mintable, tag) == mintable.end()) {
      return std::unexpected(
          Refusef("{} is in group {}, which isn't on tech_mintable: the Admin's (decision 208)",
                  d.id, Quote(tag)));
    }
  }
  return Ok();
}

Result<bool> HostedInstance(const Context& ctx, store::Tx& tx, const db::Device& d) {
  return db::DeviceHostedElsewhere(ctx, tx, {.org_id = d.org_id, .id = d.id});
}

Status operatorOwned(const Context& ctx, store::Tx& tx, const db::Device& d) {
  const CallerRole* role = ActorRole(ctx);
  // Narrower than roleMayAct: an org's owner or admin passes there but is still refused here for a
  // hosted instance, as only the operator flag or a call without a role skips the check.
  if (!role || role->op) return Ok();
  if (KORVEL_TRY(HostedInstance(ctx, tx, d))) {
    return std::unexpected(
        Refusef("{} is a hosted edge instance, operated by the edge host's operator: contact "
                "support (it's re-placed, not revoked or suspended, by its org)",
                d.id));
  }
  return Ok();
}

Status blocklistDevice(const Context& ctx, store::Tx& tx, const DeviceID& device_id,
                       std::string_view reason) {
  auto certs = KORVEL_TRY(db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = device_id}));
  for (const db::IssuedCert& cert : certs) {
    // A suspension adds the blocklist entry but leaves the certificate's state alone, so liveCert
    // still counts an unexpired, unrevoked certificate of a suspended device as live.
    if (reason == "suspended") {
      KORVEL_TRY(db::InsertBlocklist(ctx, tx,
                                     {.org_id = tx.Org(),
                                      .fp = cert.fp,
                                      .reason = std::string(reason),
                                      .cert_not_after = cert.not_after}));
      continue;
    }
    KORVEL_TRY(db::InsertBlocklistOverTagsRemoved(ctx, tx,
                                                  {.org_id = tx.Org(),
                                                   .fp = cert.fp,
                                                   .reason = std::string(reason),
                                                   .cert_not_after = cert.not_after}));
    KORVEL_TRY(db::SetCertState(ctx, tx, {.org_id = tx.Org(), .fp = cert.fp, .state = "revoked"}));
  }
  return Ok();
}

Status liveCert(const Context& ctx, store::Tx& tx, const db::Device& d, Time now) {
  auto certs = KORVEL_TRY(
      db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(d.id)}));
  for (const db::IssuedCert& cert : certs) {
    // Both conditions must hold for a refusal: a certificate revoked with days left to run doesn't
    // block, and neither does an expired one that was never revoked.
    if (cert.not_after > now && cert.state != CertState::kRevoked) {
      return std::unexpected(
          Refusef("device {} holds a live cert until {}: never forget a device with a live cert",
                  d.id, FormatRFC3339(cert.not_after)));
    }
  }
  return Ok();
}

namespace device_detail {

// The end of a device, revoked or decommissioned: the status, the
// certificates blocklisted with it as the reason, the leases held and the
// reservation reopened.
Status endDevice(const Context& ctx, store::Tx& tx, const DeviceID& device_id,
                 std::string_view status, Time now) {
  KORVEL_TRY(db::SetDeviceStatus(
      ctx, tx, {.org_id = tx.Org(), .id = device_id.Text(), .status = std::string(status)}));
  // The status doubles as the blocklist reason. Neither "revoked" nor "decommissioned" equals
  // "suspended", so each certificate is also marked revoked.
  KORVEL_TRY(blocklistDevice(ctx, tx, device_id, status));
  KORVEL_TRY(db::HoldDeviceLeases(
      ctx, tx,
      {.org_id = tx.Org(),
       .device_id = device_id.Text(),
       .held_until = now + std::chrono::duration_cast<Time::duration>(kLeaseHold)}));
  return ReopenReservation(ctx, tx, device_id);
}

}  // namespace device_detail

Status RevokeDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor) {
  KORVEL_TRY(mutateDevice(c, ctx, org, id, actor, "device.revoke", nullptr,
                          [&](store::Tx& tx, db::Device&) -> Status {
                            return device_detail::endDevice(ctx, tx, id, "revoked", Clock(c));
                          }));
  // Reached only once the frame has succeeded. A failure here therefore leaves the device revoked,
  // and the returned error says so while wrapping the TLS cause.
  Status tls = RetireDeviceTLS(c, ctx, org, id, true);
  if (!tls) {
    return std::unexpected(Error::Wrapped(
        fmt::format(
            "device revoked, but its TLS cert isn't revoked yet (the tls issuer retries): {}",
            tls.error().text()),
        tls.error()));
  }
  return Ok();
}

Status Decommission(const Context& ctx, store::Tx& tx, const DeviceID& device_id, Time now) {
  return device_detail::endDevice(ctx, tx, device_id, "decommissioned", now);
}

Status ReopenReservation(const Context& ctx, store::Tx& tx, const DeviceID& device_id) {
  auto r = db::ReopenDeviceReservation(
      ctx, tx, db::ReopenDeviceReservationParams{tx.Org(), device_id.Text()});
  if (!r) {
    // Most callers can't know whether a reservation exists, so finding none counts as success and
    // writes neither a lease change nor an audit line.
    if (Is(r.error(), store::kErrNoRows)) return Ok();
    return Fail(r.error());
  }
  // In endDevice this follows HoldDeviceLeases, so the reserved address is given back after the
  // hold was placed on the device's leases.
  KORVEL_TRY(db::ReturnReservationLease(
      ctx, tx, db::ReturnReservationLeaseParams{tx.Org(), r->v4_addr, device_id.Text()}));
  // Filed under a system actor with the hostname as subject, so during a revoke it stands apart
  // from the frame's own device.revoke line.
  Audit(ctx, tx, "system:reservation", "reservation.reopen", r->hostname,
        device_detail::reopenDetail{r->v4_addr.String(), device_id.Text()});
  return Ok();
}

}  // namespace korvel::core
