/*
 * Approves, denies, suspends and resumes devices and changes their settings. Each verb goes
 * through mutateDevice, handing it a verb name, an optional detail and a lambda that gets the
 * transaction and the device row; the lambda checks the row's state, writes, and refuses by
 * returning an error. A settings change runs its helpers in a fixed order: relay address and ring
 * rights, then the membership guard, then the column writes. The membership notices are gathered
 * inside that transaction and sent only once mutateDevice has succeeded.
 */
#include "core/fleet/devices.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/names.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/zones.h"
#include "core/org/orgring.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/device_changes.h"
#include "store/db/devices.h"
#include "store/db/pki.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::core::DeviceSet);

namespace korvel::core {

namespace db = store::db;

namespace devices_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// What a denial records about the device. The row is deleted in the same transaction, so these
// values can't be looked up afterwards.
struct denyDetail {
  std::string kid;
  std::string hostname;
  std::string name;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(denyDetail, (), (kid, hostname, name, kind))

struct approvalSubject {
  std::string device;
};
// The described members become the members of the stored JSON, here an object with the single
// member device. Renaming a field changes what is written to the approval row.
BOOST_DESCRIBE_STRUCT(approvalSubject, (), (device))

Status setStatus(const Context& ctx, store::Tx& tx, std::string_view id, std::string_view status) {
  return db::SetDeviceStatus(
      ctx, tx, {.org_id = tx.Org(), .id = std::string(id), .status = std::string(status)});
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

// The Admin's fields first (a ring, a relay's address), then the address
// itself through the edge subsystem's slot.
Status setRelayPublic(Core& c, const Context& ctx, store::Tx& tx, const db::Device& d,
                      const DeviceSet& req, bool restricted) {
  // Checked before the early return below, since a request may carry a ring and no address. The
  // ring is only refused here; writeDeviceSet stores it.
  if (restricted && req.ring) {
    return Fail(Refusef("a device's update ring is the Admin's (decision 205)"));
  }
  if (!req.public_) return Ok();
  if (restricted)
    return Fail(Refusef("a site relay's public address is the Admin's (decision 394)"));
  if (d.kind != DeviceKind::kRelay) {
    return Fail(Refusef("only a site relay declares a public address; {} is a {}", d.id, d.kind));
  }
  // A relay with a placement gets its address from its host, so one set here would compete with
  // it. The check comes after the kind check, so it is asked for relays only.
  if (KORVEL_TRY(db::DeviceHasPlacement(ctx, tx, {.org_id = tx.Org(), .id = d.id}))) {
    return Fail(
        Refusef("{} is a hosted relay: peers reach it at its edge host's declared address", d.id));
  }
  return c.Edge->SetSiteRelayPublic(ctx, tx, tx.Org(), *req.public_,
                                    KORVEL_TRY(ids::Known<DeviceID>("device id", d.id)));
}

// When tags or the zone change: the tag locks, a Tech's tag limit and the
// membership guard; the notice lines it gives.
Result<std::vector<std::string>> guardMembership(Core& c, const Context& ctx, store::Tx& tx,
                                                 const db::Device& d, const DeviceSet& req,
                                                 std::string_view actor, bool restricted) {
  // A request that touches neither tags nor zone takes no locks and has no one to notify.
  if (!req.groups && !req.zone) return std::vector<std::string>{};
  // Both the tags the device has and those it is to get are locked, because it leaves some and
  // joins others. Moving a device from desks to lab locks both.
  std::vector<std::string> involved = d.groups;
  if (req.groups) involved.insert(involved.end(), req.groups->begin(), req.groups->end());
  KORVEL_TRY(lockTags(ctx, tx, involved));
  // For a Tech, the tags the device has now count as much as the requested ones. With desks and
  // lab on the device and only desks requested, lab must be one that Techs may apply too, since
  // the device is leaving it; an empty request is checked in the same way.
  if (restricted && req.groups) {
    std::vector<std::string> mintable = KORVEL_TRY(TechMintable(ctx, tx));
    std::vector<std::string> moved = TagsOf(d.groups);
    moved.insert(moved.end(), req.groups->begin(), req.groups->end());
    for (const std::string& tag : moved) {
      if (contains(mintable, tag)) continue;
      return Fail(Refusef(
          "a Tech moves devices only between tags Techs may apply; {} isn't one (decisions 205, "
          "443){}",
          Quote(tag), techTagHint(mintable)));
    }
  }
  // The guard judges the device as it will be after the change, so a field missing from the
  // request takes the device's present value. A blank zone on one of the people kinds is resolved
  // first, so that the guard sees the zone that really applies.
  const std::vector<std::string>& tags = req.groups ? *req.groups : d.groups;
  std::string zone = req.zone ? *req.zone : d.zone;
  if (zone.empty() && PeopleKind(d.kind)) {
    zone = KORVEL_TRY(memberZone(ctx, tx, "", {}, "default_zone"));
  }
  // Read after lockTags, so that what the guard sees is read under the locks.
  tagUses uses = KORVEL_TRY(readTagUses(ctx, tx, Clock(c)));
  return mayChangeMembership(uses, actor, restricted, tags, zone, d);
}

// The new values, checked, then written: the policy and flag columns every
// time, unchanged values included.
Status writeDeviceSet(const Context& ctx, store::Tx& tx, const db::Device& d,
                      const DeviceSet& req) {
  std::vector<std::string> groups = d.groups;
  // The request replaces the ordinary tags only. It may not name a built-in group, and the system
  // names already on the device are added back after the listing check. A device in desks and
  // korvel:share:grt_01 that is set to lab ends up in lab and korvel:share:grt_01.
  if (req.groups) {
    for (const std::string& tag : *req.groups) {
      if (BuiltInGroup(tag)) return Fail(Refusef("group {} is reserved", Quote(tag)));
    }
    KORVEL_TRY(RequireListed(ctx, tx, "device.set", *req.groups));
    groups = *req.groups;
    for (const std::string& name : d.groups) {
      if (SystemName(name)) groups.push_back(name);
    }
  }
  std::string zone = req.zone.value_or(d.zone);
  std::vector<std::string> profiles = req.profiles.value_or(d.profiles);
  // New profiles alone also send the zone through memberZone, which takes the two together. For
  // other kinds the zone is stored as it was asked for.
  if ((req.zone || req.profiles) && PeopleKind(d.kind)) {
    zone = KORVEL_TRY(memberZone(ctx, tx, zone, profiles, "default_zone"));
  }
  // Fields missing from the request are written back from d, so d must be the row as it stands in
  // this transaction; a stale copy would undo another change.
  KORVEL_TRY(db::SetDevicePolicy(ctx, tx,
                                 {.org_id = tx.Org(),
                                  .id = d.id,
                                  .groups = std::move(groups),
                                  .zone = std::move(zone),
                                  .posture = req.posture.value_or(d.posture),
                                  .profiles = std::move(profiles),
                                  .name = req.name.value_or(d.name)}));

  // An absent site keeps the current one, an empty one clears it and anything else is looked up.
  // Refusals from here on come after the policy columns were written, so the caller must not
  // commit when this function returns an error.
  std::optional<std::string> site = d.site_id;
  if (req.site) {
    if (!req.site->empty() && d.kind != DeviceKind::kGateway) {
      return Fail(Refusef(
          "only a gateway is in a site: a {} is on the org's overlay wherever it is (decision 237)",
          d.kind));
    }
    site.reset();
    if (!req.site->empty()) site = KORVEL_TRY(siteByRef(ctx, tx, *req.site)).id;
    // Compared after the lookup, so naming the gateway's present site passes. Clearing it leaves
    // no value, which differs from the current site and is refused like a move.
    if (d.kind == DeviceKind::kGateway && site != d.site_id) {
      return Fail(Refusef(
          "a gateway changes site only by re-enrolling with an infra code for the new site"));
    }
  }
  // No stored ring means that the device follows, so the word follow clears the column. Any other
  // value goes through WriteRing, whose error ends the change.
  std::optional<std::string> ring = d.ring;
  if (req.ring) {
    ring.reset();
    if (*req.ring != "follow") ring = KORVEL_TRY(WriteRing(*req.ring));
  }
  return db::SetDeviceFlags(ctx, tx,
                            {.org_id = tx.Org(),
                             .id = d.id,
                             .tls_serving = req.tls_serving.value_or(d.tls_serving),
                             .allow_rekey = req.allow_rekey.value_or(d.allow_rekey),
                             .site_id = std::move(site),
                             .ring = std::move(ring)});
}

}  // namespace devices_detail

// Gives a hint only when Techs have no tag at all to choose from. The text is appended straight to
// a refusal, which is why it begins with a semicolon.
std::string techTagHint(const std::vector<std::string>& mintable) {
  if (!mintable.empty()) return "";
  return "; no tag here lets Techs apply it: an Admin runs `korvel group create --name <tag> "
         "--techs`";
}

// Besides a join request this also lets a dormant device in, the state in which a restored device
// comes back unless it was archived as revoked or decommissioned.
Status ApproveDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor) {
  return mutateDevice(
      c, ctx, org, id, actor, "device.approve", nullptr,
      [&](store::Tx& tx, db::Device& d) -> Status {
        if (d.status != DeviceStatus::kPending && d.status != DeviceStatus::kDormant) {
          return std::unexpected(Refusef("device is {}, not pending or dormant", d.status));
        }
        // The approval row and the new status are written in one transaction, so a device doesn't
        // become active here without a record of who approved it.
        KORVEL_TRY(db::InsertDeviceApproval(
            ctx, tx,
            {.id = NewID("apr"),
             .org_id = tx.OrgID,
             .subject = {json::Marshal(devices_detail::approvalSubject{.device = d.id})},
             .actor = std::string(actor),
             .decided_at = Clock(c)}));
        return devices_detail::setStatus(ctx, tx, d.id, "active");
      });
}

Status DenyDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                  std::string_view actor) {
  // Declared outside the lambda because mutateDevice gets its address before the text exists. The
  // lambda fills it first, while the row is still there to be read.
  std::string detail;
  return mutateDevice(
      c, ctx, org, id, actor, "device.deny", &detail, [&](store::Tx& tx, db::Device& d) -> Status {
        detail = json::Marshal(devices_detail::denyDetail{
            .kid = d.kid, .hostname = d.hostname, .name = d.name, .kind = Text(d.kind)});
        if (d.status != DeviceStatus::kPending) {
          return std::unexpected(Refusef(
              "device is {}, not pending: only a join request is denied (`device revoke` blocks "
              "a device for good)",
              d.status));
        }
        // Being pending doesn't prove that the device never held a certificate. One listed
        // certificate is enough to refuse, as a purge would delete the device that it belongs to.
        auto certs = KORVEL_TRY(
            db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(d.id)}));
        if (!certs.empty()) {
          return std::unexpected(
              Refusef("device {} has held a cert: `device revoke` it instead", d.id));
        }
        return PurgePending(ctx, tx, id);
      });
}

// Removes a device for good, with no archive copy to restore from. It doesn't look at the status,
// so the caller must have checked that the device is pending. The reservation and the leases are
// dealt with while the device row still exists, and the row goes last.
Status PurgePending(const Context& ctx, store::Tx& tx, const DeviceID& device_id) {
  KORVEL_TRY(ReopenReservation(ctx, tx, device_id));
  KORVEL_TRY(db::DeleteDeviceLeases(ctx, tx, {.org_id = tx.Org(), .device_id = device_id}));
  KORVEL_TRY(db::DeleteDevice(ctx, tx, {.org_id = tx.Org(), .id = device_id}));
  return Ok();
}

Status SuspendDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                     std::string_view actor) {
  return mutateDevice(
      c, ctx, org, id, actor, "device.suspend", nullptr,
      [&](store::Tx& tx, db::Device& d) -> Status {
        // A resume makes any suspended device active, and the next check-in
        // would issue it a fresh certificate: a blocked device stays blocked.
        if (d.status == DeviceStatus::kRevoked || d.status == DeviceStatus::kDecommissioned) {
          return std::unexpected(
              Refusef("device is {}: a revoked or decommissioned device stays blocked (`device "
                      "release` or `device forget` it)",
                      d.status));
        }
        // The status and the blocklist entry go into the same transaction. A device that is
        // already suspended passes the check above and goes through both steps again.
        KORVEL_TRY(devices_detail::setStatus(ctx, tx, d.id, "suspended"));
        return blocklistDevice(ctx, tx, id, "suspended");
      });
}

Status ResumeDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                    std::string_view actor) {
  return mutateDevice(c, ctx, org, id, actor, "device.resume", nullptr,
                      [&](store::Tx& tx, db::Device& d) -> Status {
                        // Only a suspended device may become active this way; a pending or dormant
                        // one has to go through ApproveDevice, which leaves an approval row. The
                        // lambda changes the status and lifts no blocklist entry.
                        if (d.status != DeviceStatus::kSuspended) {
                          return std::unexpected(Refusef("device is {}", d.status));
                        }
                        return devices_detail::setStatus(ctx, tx, d.id, "active");
                      });
}

Status SetDevice(Core& c, const Context& ctx, const OrgID& org, const DeviceID& id,
                 std::string_view actor, const DeviceSet& req) {
  // The role comes from the request itself. Anyone below Admin is restricted, and both helpers
  // that check rights are given this one answer.
  const bool restricted = !req.ActorRole.AdminOrAbove();
  const std::string detail = json::Marshal(req);
  // Filled inside the lambda but kept out here so that it outlives the transaction. A refused or
  // failed change returns from KORVEL_TRY before anyone is told.
  std::vector<std::string> notices;
  KORVEL_TRY(mutateDevice(
      c, ctx, org, id, actor, "device.set", &detail, [&](store::Tx& tx, db::Device& d) -> Status {
        // The checks on rights and membership come before writeDeviceSet, and all three steps work
        // from the same d, so the guard compares the request with the tags and zone from before
        // the change.
        KORVEL_TRY(devices_detail::setRelayPublic(c, ctx, tx, d, req, restricted));
        notices =
            KORVEL_TRY(devices_detail::guardMembership(c, ctx, tx, d, req, actor, restricted));
        return devices_detail::writeDeviceSet(ctx, tx, d, req);
      }));
  NotifyMembership(c, ctx, org, std::move(notices));
  return Ok();
}

}  // namespace korvel::core
